// The switch adapters whose switch table could not be handled, and the
// switch-table error path: the first error (until the daemon is resumed)
// mails the administrators, runs ACTION_ON_SWITCH_TABLE_ERROR and, with
// DRAIN_ON_SWITCH_TABLE_ERROR, drains the daemon for it. The mail, the
// command and the drain run on a thread of their own, so the transaction
// that met the error waits for none of them.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/base/String.h"

class ZqAdapter;

class BadAdapters {
  public:
    BadAdapters() = default;
    ~BadAdapters();
    BadAdapters(const BadAdapters &) = delete;
    BadAdapters &operator=(const BadAdapters &) = delete;

    // A starter could not handle the switch table of these windows: a
    // switch adapter of this machine's configuration by that name becomes
    // bad; any other name changes nothing. Whether it was one.
    bool windowFailure(const string &adapterName, const std::vector<int> &windows);
    // The adapter is listed (once) and the error path is entered.
    void adapterFailure(ZqAdapter *adapter);
    // After a reconfiguration: adapters the machine no longer has leave
    // the list; with none left a daemon drained for them resumes,
    // otherwise the error path is entered again.
    void reviewWindows();
    // The daemon was resumed: the next error is handled again.
    void errorCleared() { handled_.store(0); }
    std::vector<std::string> names() const;

    // The action command's words as its argument vector (no shell).
    static std::vector<std::string> actionArguments(const string &command);

  private:
    void handleSWTBLerror(ZqAdapter *adapter);

    // The "bad adapters lock".
    mutable std::mutex lock_;
    std::vector<ZqAdapter *> bad_;
    std::atomic<int> handled_{0};
};
