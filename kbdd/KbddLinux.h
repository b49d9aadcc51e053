// KbddLinux: the X display of a Linux machine, asked through the
// screen-saver extension how long its keyboard and pointer have been idle.
// The display is always ":0". It starts unusable; the first poll connects,
// and after a failure the connection is tried again once every
// polls-per-update polls.
#pragma once

#include <atomic>

#include "kbdd/KbddGeneric.h"

struct _XDisplay;

class KbddLinux : public KbddGeneric {
  public:
    static KbddLinux *allocKbddLinux() { return new KbddLinux; }
    ~KbddLinux() override;

    // Polls-per-update from the configuration (24 when 0).
    void init_x_kbdd() override;
    // One poll: connects when due, and tells the execution daemon when the
    // display was used within the last polling interval.
    void checkKeyboard() override;
    // Whether the display was used within the polling interval (the idle
    // time equal to the interval counts as idle).
    bool active();
    void init_x_screen_saver_ext();

  private:
    KbddLinux() = default;
    bool open_display();

    _XDisplay *display_ = nullptr;
    int screen_ = 0;
    unsigned long root_ = 0;
    int usable_ = 0;
    int idleMs_ = 2147483647;
    int retries_ = 0;
    std::atomic<int> pollsPerUpdate_{24};
    // The extension library's information record (its type is anonymous).
    void *info_ = nullptr;
};
