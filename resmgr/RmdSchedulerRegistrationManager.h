// rmdSchedulerRegistrationManager: the resource manager's registrations
// and the file "scheduler_registrations" in the spool directory that keeps
// them across restarts. The file is the master copy: every change reads it
// first, changes the list and writes it again, so that a second resource
// manager on the same spool sees the other's changes.
//
// The file holds one XDR record: the version 210, then the registrations
// as a context list in its untagged form. It is replaced whole, as the keys
// file is: written to "scheduler_registrations.tmp", synced, renamed over
// the file and the directory synced, so that a crash leaves the old list or
// the new one. While it is used the process holds a whole-file fcntl write
// lock on "scheduler_registrations.lock" (five attempts a second apart). A
// file cut short yields the registrations read whole before the cut.
//
// The caller holds the "scheduler_registrations" lock for write around
// loadSchedulerRegistrations, addSchedulerRegistration and
// removeSchedulerRegistration.
#pragma once

#include <vector>

#include "runtime/model/SchedulerRegistrationManager.h"

class rmdSchedulerRegistrationManager : public SchedulerRegistrationManager {
  public:
    static constexpr int kLockAttempts = 5;

    rmdSchedulerRegistrationManager() = default;
    ~rmdSchedulerRegistrationManager() override;

    string path() const { return spoolDirectory() + "/" + fileName_; }
    string lockPath() const { return path() + ".lock"; }

    // Makes the file's contents the list (start-up); a file that cannot be
    // opened or locked leaves the list as it was.
    void loadSchedulerRegistrations();
    void addSchedulerRegistration(SchedulerRegistration *reg) override;
    bool removeSchedulerRegistration(const string &id) override;

  private:
    // Locks the file; a missing file is written holding no registration.
    bool openFile();
    void closeFile();
    void doLoadSchedulerRegistrations(ContextList<SchedulerRegistration> &list);
    bool doSaveSchedulerRegistrations(ContextList<SchedulerRegistration> &list);
    // openFile, then the file's list becomes the manager's; false, with
    // the operation's line logged, when the file cannot be used.
    bool reload(const char *unavailable);

    string fileName_{"scheduler_registrations"};
    int lockFd_ = -1;
};

// One trace line per registration.
void printSchedulerRegistrations(ContextList<SchedulerRegistration> &list);
