// The submit client as tests and benchmarks need it: builds a job the way a
// submit command would (steps, an owner, executables and a job command file
// of given sizes), asks the job-queue daemon for a job number (GetJobid, 30)
// and sends the job (JobArrived, 34) with its files and the credential
// exchange. It can also misbehave on purpose: break off after the first
// acknowledgement, announce a wrong executable size, send a truncated or
// garbled job record, claim ids that are not its job's. The daemon's
// answers come back as values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/net/ConnectionStream.h"

class Job;

namespace standin {

// What the job looks like.
struct JobShape {
    int steps = 1;
    // The user name the client claims as the job's owner.
    std::string owner;
    // One size (bytes) per executable; the job's executable count.
    std::vector<size_t> executableSizes = {4096};
    // The job command file's size; 0 sends the flag 0 and no file.
    size_t jcfSize = 2048;
    // A program to run: its bytes are the first executable (in place of
    // made-up bytes of executableSizes[0]) and its path the master task's
    // executable, with these arguments. Empty: a made-up program whose
    // argument is the job number.
    std::string program;
    std::vector<std::string> arguments;
    // The steps' standard files: input, and the directory of output and
    // error (<dir>/<job>.<step>.out and .err); /dev/null and /tmp/standin.*
    // when empty.
    std::string input;
    std::string outputDir;
    // Bytes offered in the credential exchange; 0 is the normal case.
    size_t delegatedCredentialBytes = 0;
    // Runs once the final answer came, before the credentials are sent (a
    // test's fault between the two).
    std::function<void()> beforeCredentials;
    // The job's scheduler; empty for the built-in one.
    std::string schedulerId;
    // The steps' job type (Step::SERIAL, Step::PARALLEL).
    int jobType = 0;
    // When set, each step's node also has a task (not the master) that
    // starts this many instances per machine.
    int tasksPerMachine = 0;
    // The reservation every step is bound to; empty for none.
    std::string reservationId;
    // Cluster output-file statements: {remote path, local path}.
    std::vector<std::pair<std::string, std::string>> clusterOutput;
};

// Ways to break the exchange.
enum class Fault {
    None,
    // Closes the connection once the job was accepted.
    StopAfterAccept,
    // The first executable announces more bytes than it carries.
    ExecutableShorter,
    // The first executable carries more bytes than it announces.
    ExecutableLonger,
    // The job record ends halfway through the job.
    TruncatedJob,
    // The job record's bytes after its type code are overwritten.
    GarbledJob,
    // The steps claim the ids of the steps of the next job numbers.
    ForeignStepIds,
    // The job and its steps name another job-queue daemon's host.
    ForeignScheddHost,
};

// The host the ForeignScheddHost fault names.
inline constexpr const char *kForeignScheddHost = "other-schedd.example";

// An answer that did not come (the daemon closed, or the client stopped).
inline constexpr int kNoAnswer = -1000;

struct JobNumber {
    std::string host;
    int number = -1;
    // Empty when the daemon answered; else what went wrong.
    std::string failure;
};

struct ArrivalAnswer {
    int accepted = kNoAnswer;  // 1 accepted, 0 refused
    int done = kNoAnswer;      // 1 done, 0 failed, 2 with message
    std::string message;
    // Empty when the exchange ran to its end; else where the client stopped.
    std::string failure;
    bool stored() const { return accepted == 1 && done == 1; }
};

// Times any session of this process turned to wait for an answer of the
// daemon (its round trips, connections not counted).
long answersAwaited();

// The bytes of a file; false when it cannot be read.
bool fileBytes(const std::string &path, std::vector<char> &bytes);

// The bytes of executable index of job number (deterministic, so a test
// can compare the spooled file with what was sent).
std::vector<char> executableBytes(int number, int index, size_t size);
// The text of the job command file of job number.
std::string jobCommandFileText(int number, size_t size);

// A new job of that shape for host and number, with one reference for the
// caller (label "standin job").
Job *buildJob(const JobShape &shape, const std::string &host, int number);

// One connection to the daemon that may carry several transactions.
class Session {
  public:
    // The daemon's Unix stream socket; null with the errno in *error.
    static std::unique_ptr<Session> overUnix(const std::string &path, int *error = nullptr);
    // The daemon's stream port on host.
    static std::unique_ptr<Session> overTcp(const std::string &host, int port,
                                            int *error = nullptr);
    explicit Session(std::unique_ptr<ConnectionStream> connection);
    // Ends the connection with the end-of-transmission header.
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    JobNumber getJobid();
    // Builds the job of shape for the number and sends it.
    ArrivalAnswer submit(const JobShape &shape, const JobNumber &number, Fault fault = Fault::None);

  private:
    ArrivalAnswer exchange(Job &job, const JobShape &shape, Fault fault);
    bool header(int number);
    bool sendJob(Job &job, Fault fault);
    bool sendExecutables(const Job &job, const JobShape &shape, Fault fault);
    bool sendJobCommandFile(int number, const JobShape &shape);
    bool sendCredentials(const JobShape &shape);
    // Reads [int] from the next record; kNoAnswer when none came.
    int readInt();
    // Closes the connection; the session is unusable afterwards.
    void close();
    // Half-closes, so that a daemon that answers nothing ends the
    // connection instead of waiting for the next request.
    void finishSending();

    std::unique_ptr<ConnectionStream> connection_;
};

// GetJobid and JobArrived on one connection of its own, ended afterwards.
ArrivalAnswer submitOnce(const std::string &unixPath, const JobShape &shape,
                         JobNumber *number = nullptr, Fault fault = Fault::None);

}  // namespace standin
