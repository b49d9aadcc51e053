// Kbdd: the keyboard idle daemon's process object. It has no listener and
// no command of its own: every polling period its timer asks the platform
// whether the display was used, and when it was, the execution daemon is
// sent XEvent on its Unix datagram socket.
#pragma once

#include <atomic>

#include "kbdd/KbddGeneric.h"
#include "runtime/process/Timer.h"
#include "runtime/process/ZqNetProcess.h"

class MachineQueue;

// The poll, on the timer thread, without the global thread control so
// that a slow X server holds nothing else up.
class KeyboardTimer : public IntervalTimer {
  public:
    KeyboardTimer() : IntervalTimer(1) {}
    ~KeyboardTimer() override { stop(); }

  protected:
    void do_action() override;
};

class Kbdd : public ZqNetProcess {
  public:
    Kbdd();
    ~Kbdd() override;

    static Kbdd *theKbdd;

    int initialize(int argc, char **argv) override;
    void config() override;
    void init_params() override;
    void set_sigs() override;
    void init_queues() override {}

    const char *netprocessService() override { return nullptr; }
    int netprocessStreamPort() override { return -1; }
    int netprocessDgramPort() override { return -1; }
    const char *myName() override { return "Tarv_kbdd"; }
    const char *myDebugName() override { return "kbdd_debug"; }
    const char *myDCEName() override { return "Tarv_kbdd_DCE"; }
    void form_logfilename(string &name) override;
    uint64_t get_debugflags() override;
    long get_max_log_size() override;
    int get_max_logbuffer_size() override;
    int get_trunc_on_open() override;

    void handleSighup() override;
    void handleSigint() override;
    void handleSigquit() override;
    void handleSigterm() override;

    // The polling period (POLLING_FREQUENCY seconds, 5 when 0) on the
    // timer; it is also the idleness threshold.
    void init_wakeup_timers();
    int pollingInterval() const { return pollingInterval_.load(); }
    // Queues XEvent to the execution daemon.
    void update_startd();
    // The daemon ends when the process that started it has gone.
    void check_orphan();
    KbddGeneric *platform() { return platform_; }

  private:
    void init_platform();

    MachineQueue *queue_ = nullptr;
    // Never deleted: the timer thread may still be polling through it
    // when the process ends.
    KbddGeneric *platform_ = nullptr;
    KeyboardTimer timer_;
    std::atomic<int> pollingInterval_{5000};
    pid_t startParent_ = -1;
};
