// The children the job-queue daemon runs for others: a step's tracker
// program as the job's owner, and administrator programs (the checkpoint
// clean-up) as the administrator. A child whose ids cannot be found is
// not started: it would otherwise run with the daemon's own, root's, ids.
#pragma once

#include <sys/types.h>

#include <functional>
#include <vector>

#include "runtime/base/String.h"
#include "runtime/process/Process.h"

class TrackerProcess : public Process {
  public:
    // The owner's ids from the user database; -1 and -1 when unknown.
    explicit TrackerProcess(const string &owner);
    bool idsKnown() const { return uid_ != static_cast<uid_t>(-1); }
    const string &owner() const { return owner_; }

  protected:
    void exec_failure() override;

  private:
    string owner_;
    uid_t uid_ = static_cast<uid_t>(-1);
};

class TarvProcess : public Process {
  public:
    // Runs as the administrator, or as the given user when one is named.
    explicit TarvProcess(const string &user = string());
    bool idsKnown() const { return uid_ != static_cast<uid_t>(-1); }

  private:
    uid_t uid_ = static_cast<uid_t>(-1);
};

// An administrator program given as its path and arguments, started from
// that vector itself, never through a shell: no argument is read as shell
// syntax (blanks, quotes, ";", "$(...)" reach the program as they are).
class VarnokTarvProcess : public TarvProcess {
  public:
    VarnokTarvProcess(const string &program, const std::vector<string> &arguments,
                      const string &user = string());
    // Spawns the program with three pipes (Process::open); the pid or
    // -errno.
    int run(SynchronizationEvent *exitEvent);

  private:
    string program_;
    std::vector<string> argv_;
};

// Reads what a child writes on its standard output and error until both
// end, handing each piece (at most pieceBytes) to piece in the order it
// comes; the child's standard input is closed first.
void readChildOutput(Process &child, int pieceBytes, const std::function<void(const char *)> &piece);
// The same with the stream each piece came from (1 output, 2 error) and
// its length, so that neither pipe fills while the other is read.
void readChildStreams(Process &child, int pieceBytes,
                      const std::function<void(int, const char *, size_t)> &piece);
