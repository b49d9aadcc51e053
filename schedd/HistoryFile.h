// The job-queue daemon's history files: the job history file (one record
// per finished step: the step's job, routed with that step only) and the
// reservation history file (one text block per occurrence of a removed
// reservation). Every append, and a transfer from init to complete, holds
// the file's lock, so a transfer never interleaves with an append. A job
// record's sync is waited for after the lock is released and is shared by
// the records appended meanwhile (one sync for many finished steps). Every
// append looks whether the path still names the open file, so a file an
// administrator has moved away or replaced is let go and the path opened
// again.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <vector>

#include "runtime/base/String.h"
#include "runtime/net/TransAction.h"
#include "runtime/store/FileDesc.h"
#include "runtime/store/GroupCommit.h"
#include "runtime/store/HistoryStream.h"
#include "runtime/sync/Semaphore.h"

class Element;
class Reservation;
class Step;

// What the history files ask of the daemon: its accounting bits (bit 0
// jobs, bit 3 reservations), whether it shuts down, and mail to its
// administrators.
class HistoryOwner {
  public:
    static constexpr unsigned kJobAccounting = 0x1;
    static constexpr unsigned kReservationAccounting = 0x8;
    virtual ~HistoryOwner() = default;
    virtual bool accountingOn(unsigned bit) = 0;
    virtual void accountingOff(unsigned bit) = 0;
    virtual bool shuttingDown() = 0;
    virtual void mailAdministrators(const string &subject, const string &body) = 0;
};

class HistoryFile {
  public:
    // lockName names the lock in the set-up and shutdown traces.
    HistoryFile(HistoryOwner &owner, const string &path, const char *lockName);
    virtual ~HistoryFile();
    HistoryFile(const HistoryFile &) = delete;
    HistoryFile &operator=(const HistoryFile &) = delete;

    // Opens (or reopens) the file for reading and appending with the
    // configured mode; nothing while the daemon shuts down. 1 when open.
    virtual int open();
    virtual void close();
    // For a transfer: takes the lock and keeps it; -2 the file cannot be
    // opened, -1 it is empty, 1 positioned at its start.
    virtual int init();
    // Ends a transfer: truncates when asked, closes the file when this
    // kind of accounting is off, releases the lock.
    virtual void complete(int truncate);
    virtual bool acctEnabled() = 0;

    const string &path() const { return path_; }
    // The descriptor of the open file, -1 while closed.
    virtual int fd() const = 0;
    // Takes and releases the lock with the traces of the set-up and
    // shutdown.
    void lockForSetup(const char *label);
    void unlockForSetup(const char *label);

    // The mode new and existing files get (HISTORY_PERMISSION, else 0660).
    static mode_t configuredMode();
    // "<program>: Re-enable with ..." and the other lines name this host.
    static string hostName();

  protected:
    void lock(const char *function);
    void unlock(const char *function);
    // Opens the file with mode; 1 when open.
    virtual int reopen(mode_t mode) = 0;
    // Mails the administrators the two lines and the line that says how
    // accounting is switched on again.
    void reportFailure(const string &firstLine, const string &secondLine);

    HistoryOwner &owner_;
    string path_;
    const char *lockName_;
    Semaphore lock_{1, 0};
};

class JobHistoryFile : public HistoryFile {
  public:
    JobHistoryFile(HistoryOwner &owner, const string &path)
        : HistoryFile(owner, path, "Job History File Lock") {}
    ~JobHistoryFile() override;

    void close() override;
    bool acctEnabled() override;
    int fd() const override { return stream_ ? stream_->fd() : -1; }

    // Appends the job of step with that step only, synced; marks the step
    // as written. 1 written, 0 failed (errno in *error; accounting is then
    // off and the administrators have been mailed).
    int append(Step *step, int *error = nullptr);
    void display_step_usage(Step *step);
    // Syncs run for the records so far.
    uint64_t syncCount();

  protected:
    int reopen(mode_t mode) override;

  private:
    // Waits until record seq is on stable storage: true, or false with
    // errno.
    bool waitDurable(uint64_t seq);
    // The open file is let go: its records are synced first (the file's
    // lock is held, and no shared sync runs meanwhile).
    void retireSyncFile();

    std::unique_ptr<HistoryStream> stream_;
    // The shared syncs; syncFile_ (the open file, for the syncs) and the
    // failure of a let-go file's last sync are under commitLock_.
    std::mutex commitLock_;
    GroupCommit commit_;
    std::shared_ptr<FileDesc> syncFile_;
    uint64_t lostUpTo_ = 0;
    int lostErrno_ = 0;
    // A failure was mailed and no record has been written since.
    bool failureMailed_ = false;
};

class ReservationHistoryFile : public HistoryFile {
  public:
    ReservationHistoryFile(HistoryOwner &owner, const string &path)
        : HistoryFile(owner, path, "Reservation History File Lock") {}
    ~ReservationHistoryFile() override;

    void close() override;
    bool acctEnabled() override;
    int fd() const override { return file_ ? file_->fd() : -1; }

    // Appends the text of each of the reservation's occurrences, in order,
    // each synced. 1 written, 0 failed (accounting of reservations is then
    // off and the administrators have been mailed).
    int append(Reservation *reservation, const std::vector<string> &occurrenceTexts);

  protected:
    int reopen(mode_t mode) override;

  private:
    std::unique_ptr<FileDesc> file_;
};

// The routing filter of a history record: of a job, only the step with
// the held id goes out. Never sent.
class HistoryFileTransaction : public TransAction {
  public:
    explicit HistoryFileTransaction(const string &stepId) : stepId_(stepId) {}
    void do_command() override {}
    int enableRoute(Element *element) override;

  private:
    string stepId_;
};
