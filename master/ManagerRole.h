// One manager role's failover state on this master: the role's ordered
// machine list (the first the primary, the later ones alternates), who this
// master expects to hold the role, and whether it holds it itself. The
// holder's master sends heartbeats to the masters listed after it; a
// stand-by that stops hearing the holder it expects moves down the list and
// takes the role over on its turn; a higher holder heard again takes the
// role back.
#pragma once

#include <ctime>
#include <vector>

#include "runtime/base/String.h"
#include "runtime/process/Timer.h"

struct RoleEntry {
    string host;
    time_t heard = 0;
    int alive = 1;
};

struct ManagerRole {
    enum { NONE = 0, STANDBY = 1, ACTIVE = 2 };
    std::vector<RoleEntry> list;
    int own = -1;  // this machine's entry, -1 when not listed
    int expected = 0;
    int state = NONE;
    time_t changed = 0;
    bool primary = false, alternate = false;
    int interval = 300, timeout = 1800;
    time_t lastCheck = 0, lastSent = 0;
    // Where the role's record names the holder: the log directory.
    string recordDir;

    // The first entry of that name, or -1.
    int find(const string &host) const;
    // Makes entry i the expected holder, alive, heard now.
    void expect(int i, time_t now);
};

// Ticks one role: the stand-by check once per time-out, heartbeats once
// per interval while active.
class RoleTimer : public IntervalTimer {
  public:
    explicit RoleTimer(int role) : role_(role) {}
    ~RoleTimer() override { stop(); }

  protected:
    void do_action() override;

  private:
    int role_;
};
