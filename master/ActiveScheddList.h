// The machines whose job-queue daemon the resource manager reported up, in
// its order, and the rotating hand-out of the public ones: each hand-out
// starts one public daemon further on, so that requesters spread over them.
#pragma once

#include <shared_mutex>
#include <vector>

#include "runtime/base/String.h"

class ZqMachine;

class ActiveScheddList {
  public:
    ActiveScheddList() = default;
    ~ActiveScheddList();
    ActiveScheddList(const ActiveScheddList &) = delete;
    ActiveScheddList &operator=(const ActiveScheddList &) = delete;

    // Replaces the list; the list holds a reference to each machine.
    void set(const std::vector<ZqMachine *> &machines);
    // Every name, in list order.
    std::vector<string> all();
    // The public ones from the next public position on, wrapping round;
    // empty (and the rotation starts afresh) when none is public.
    std::vector<string> publicInTurn();

  private:
    void release();

    // "active schedd list": shared to read, exclusive to replace or rotate.
    std::shared_mutex lock_;
    std::vector<ZqMachine *> machines_;
    int start_ = -1;
};
