// The daemon's side of the user proxy child (zquserproxy): the program that
// reads and writes a job's files of another cluster as the job's user. The
// daemon starts it with three pipes, gives it the user's credential, reads
// its ready flag, acknowledgements and error texts over record streams,
// and ends it. The object counts its references and deletes itself at the
// last; a thread holds one until the child has really exited.
#pragma once

#include <memory>

#include "runtime/base/String.h"
#include "runtime/process/Process.h"
#include "runtime/sync/Semaphore.h"

class ConnectionStream;
class LmJob;
class ZqStream;

class UserProxyProcess : public Process {
  public:
    // The form for operations without a peer stream (copy within the
    // cluster, delete).
    UserProxyProcess(const char *mode, LmJob *job, string &errorText);
    // The form for operations that pass files or the job between this
    // daemon and a peer; kind is 100 or 140 for a re-parse, -1 otherwise.
    UserProxyProcess(ZqStream *transaction, const char *mode, LmJob *job, string &errorText,
                     int kind);
    ~UserProxyProcess() override;

    // Starts the child: 0 when it runs and both streams exist, -2 (the
    // reason in the error text) otherwise.
    int spawnChild();
    // Sends the job's credential and waits for the ready flag: 0 or -2.
    int giveChildIdentity();
    // The ready flag: 1 ready, 0 not (the reason in the error text).
    int childIsReady();
    // An acknowledgement after what ("copy", "delete" or another word): -1
    // the child declined, 0 taken, -2 a failure (in the error text).
    int receiveAck(const char *what);
    // Ends the child and leaves one reference to a thread that drops it
    // once the child has exited.
    void childTermination();
    static void waitAndDeRef(void *proxy);

    int get_ref(const char *label);
    int rel_ref(const char *label);
    int display_ref();

    const string &proxyPath() const { return program_; }
    const string &mode() const { return mode_; }
    LmJob *job() const { return job_; }
    int reparseKind() const { return kind_; }
    ZqStream *transactionStream() const { return transaction_; }
    ConnectionStream *toChild() const { return toChild_.get(); }
    ConnectionStream *fromChild() const { return fromChild_.get(); }
    string &errorText() { return errorText_; }

    // How long a read from or write to the child, its standard error at
    // the end, and its exit after SIGTERM may take (seconds; the cluster's
    // scale-across time-out).
    static int timeoutSeconds();

  protected:
    int initialize() override;
    void exec_failure() override;

  private:
    // The text of number in catalog set 56, its first conversion empty.
    void appendMessage(int number, const char *fallback, ...) __attribute__((format(printf, 3, 4)));
    void logError(const char *operation);
    // The child's own explanation (a string after its flag), or 7628-888.
    void appendExplanation();

    string &errorText_;
    Semaphore refLock_{1};
    int refCount_ = 0;
    string machineName_;  // this daemon's machine, as the messages name it
    std::unique_ptr<Event> exitEvent_;
    string program_;
    string mode_;
    LmJob *job_;
    int kind_ = -1;
    ZqStream *transaction_ = nullptr;
    std::unique_ptr<ConnectionStream> toChild_;
    std::unique_ptr<ConnectionStream> fromChild_;
    int stderrFd_ = -1;
};
