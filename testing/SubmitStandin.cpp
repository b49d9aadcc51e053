/*
 * Plays the submitting side of a job arrival against the daemon, well-formed or broken on request.
 * A transaction asks for a job number, builds a job for that number in memory, sends it as one
 * record, waits for an acknowledgement, then sends executables, a flag and the job command file,
 * and waits for a final answer before the credentials go out. Both sides take turns on one stream,
 * so it is switched between encoding and decoding at each turn and the order of the records
 * matters. A session owns its connection and drops it when an expected answer cannot be read.
 */
#include "testing/SubmitStandin.h"

#include <arpa/inet.h>
#include <rpc/xdr.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Task.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/net/Socket.h"
#include "runtime/security/Credential.h"

namespace standin {

namespace {
// Shared by all sessions of the process, hence atomic. It goes up just before a read, so a wait
// that ends without an answer counts too. A complete submitOnce adds 3: the job number, the
// acknowledgement and the final answer.
std::atomic<long> awaited{0};

constexpr int kGetJobid = 30;
constexpr int kJobArrived = 34;
constexpr int kEndOfTransmission = 0;
// Bytes the wrong-size faults are off by.
constexpr int64_t kSizeError = 512;
// Where a garbled job record is overwritten, and with what: past the
// header (two ints) and the job's type code; 0x7f words are neither a
// known field, a type code, the end tag nor a bounded length.
constexpr size_t kGarbleFrom = 12;
// With the start at 12, bytes 12 to 75 of the payload are overwritten, fewer when the payload is
// shorter.
constexpr size_t kGarbleBytes = 64;
constexpr char kGarbleByte = 0x7f;

// A claimed owner: the local user's identity when there is one of that
// name, else the name alone (the daemon proves the user itself).
Credential *claimedCredential(const std::string &owner) {
    auto *c = new Credential;
    if (c->getCredentials(string(owner.c_str())) != 0)
        c->insert(ZQ_CredentialUserName, Element::allocate_string(string(owner.c_str())));
    return c;
}

// index counts the steps from 0 and number is the job's. The step is returned unattached; buildJob
// adds it to the job.
Step *buildStep(const JobShape &shape, int index, int number) {
    Step *step = Step::createStep();
    step->setNumber(index);
    step->setJobType(shape.jobType);
    if (!shape.reservationId.empty()) step->setReservationId(string(shape.reservationId.c_str()));
    StepVars &vars = step->stepVars();
    vars.className = "small";
    vars.iwd = "/tmp";
    vars.shell = "/bin/sh";
    vars.input = shape.input.empty() ? "/dev/null" : shape.input.c_str();
    // The prefix ends in a dot or a slash so that the job number can follow directly. Job 12, step
    // 0 gives /tmp/standin.12.0.out by default and /tmp/out/12.0.out for the directory /tmp/out.
    const std::string out = shape.outputDir.empty() ? std::string("/tmp/standin.")
                                                    : shape.outputDir + "/";
    vars.output = string::format("%s%d.%d.out", out.c_str(), number, index);
    vars.error = string::format("%s%d.%d.err", out.c_str(), number, index);
    vars.umask = "022";
    vars.notification = 1;
    vars.environment = {"PATH=/usr/bin:/bin", string::format("STANDIN_STEP=%d", index)};
    auto *node = new Node;
    auto *task = new Task;
    task->type = Task::MASTER;
    // Steps beyond the last executable share it: with two sizes, steps 0, 1, 2 and 3 use
    // executables 0, 1, 1 and 1. An empty list makes the minimum -1, which the next line lifts to
    // 0. The size is cast before the subtraction because an unsigned 0 - 1 would wrap.
    int executable = std::min<int>(index, static_cast<int>(shape.executableSizes.size()) - 1);
    task->executableIndex = std::max(executable, 0);
    if (shape.program.empty()) {
        task->executable = string::format("/tmp/standin_program%d", task->executableIndex);
        task->arguments = {string::format("%d", number)};
    } else {
        task->executable = shape.program.c_str();
        for (const std::string &a : shape.arguments) task->arguments.push_back(a.c_str());
    }
    node->tasks.append(task);
    // The worker copies the master's executable and arguments, so this has to come after the
    // branch that sets them.
    if (shape.tasksPerMachine > 0) {
        auto *worker = new Task;
        worker->initiators = shape.tasksPerMachine;
        worker->executableIndex = task->executableIndex;
        worker->executable = task->executable;
        worker->arguments = task->arguments;
        node->tasks.append(worker);
    }
    step->nodes().append(node);
    return step;
}

// The bytes of one record written to a memory stream (its record marks
// taken off).
std::vector<char> recordPayload(const std::vector<char> &framed) {
    // Each fragment starts with a 4-byte big-endian mark: the top bit flags the last fragment and
    // the other 31 bits give its length. For example 0x80000010 is a final fragment of 16 bytes.
    // Copying stops after the final fragment, so only the first record in the buffer is returned.
    std::vector<char> out;
    size_t at = 0;
    while (at + 4 <= framed.size()) {
        uint32_t mark = 0;
        memcpy(&mark, framed.data() + at, sizeof mark);
        mark = ntohl(mark);
        size_t length = mark & 0x7fffffffu;
        at += 4;
        // Clamped so that a mark announcing more than the buffer holds cannot lead the copy past
        // its end.
        size_t end = std::min(framed.size(), at + length);
        out.insert(out.end(), framed.begin() + static_cast<long>(at),
                   framed.begin() + static_cast<long>(end));
        at = end;
        if (mark & 0x80000000u) break;
    }
    return out;
}

// Bytes put into the current record as they stand (XDR pads them to a
// multiple of 4).
bool writeRaw(ZqStream &s, const char *bytes, size_t n) {
    // Needs a stream that is already encoding; xdr_opaque then only reads from the buffer, which
    // is why the const can be cast away. An empty block succeeds without touching the stream.
    return n == 0 || xdr_opaque(s.xdrs(), const_cast<char *>(bytes), static_cast<u_int>(n));
}

// A file in the runtime's file-transfer form, a record of its own: the
// announced length (XDR hyper), then the bytes.
bool sendFileRecord(ZqStream &s, const char *bytes, size_t n, int64_t announced) {
    s.encode();
    // The announced length is independent of n, which lets a caller send a length that does not
    // match the bytes.
    return s.route(announced) && writeRaw(s, bytes, n) && s.endofrecord(1);
}
}  // namespace

bool fileBytes(const std::string &path, std::vector<char> &bytes) {
    std::ifstream in(path, std::ios::binary);
    // When the file cannot be opened the caller's vector keeps its old content; otherwise that
    // content is replaced, and an empty file gives an empty vector and true.
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

std::vector<char> executableBytes(int number, int index, size_t size) {
    std::vector<char> bytes(size);
    // The seed depends only on the job number and the index, and unsigned arithmetic wraps, so the
    // same arguments give the same bytes on each run. The top byte of x is used because the low
    // bits of such a generator repeat after short periods. Number 0 and index 0 start at x = 1,
    // and the first byte is 60.
    uint32_t x = static_cast<uint32_t>(number) * 2654435761u + static_cast<uint32_t>(index) + 1;
    for (char &b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<char>(x >> 24);
    }
    return bytes;
}

std::string jobCommandFileText(int number, size_t size) {
    std::string text = "#!/bin/sh\n# stand-in job " + std::to_string(number) + "\n";
    for (int line = 0; text.size() < size; ++line)
        text += "echo step line " + std::to_string(line) + "\n";
    // The loop overshoots to the end of a line, and this cuts the text to exactly size bytes,
    // possibly in mid-line. A size smaller than the heading cuts the heading too.
    text.resize(size);
    return text;
}

Job *buildJob(const JobShape &shape, const std::string &host, int number) {
    Job *job = Job::createNew("standin job");
    job->setScheddHost(string(host.c_str()));
    job->setNumber(number);
    job->setName(string::format("standin.%d", number));
    job->setSubmitHost(Socket::localHostName());
    job->setSubmitTime(static_cast<int64_t>(time(nullptr)));
    job->setKind(Job::BATCH);
    job->setJobType(Job::TYPE_BATCH);
    if (!shape.schedulerId.empty()) job->setSchedulerId(string(shape.schedulerId.c_str()));
    job->setExecutables(static_cast<int>(shape.executableSizes.size()));
    // The two lists run in parallel: entry i of one belongs to entry i of the other, so both must
    // be appended to together.
    for (const auto &[remote, local] : shape.clusterOutput) {
        job->clusterOutputRemote.push_back(string(remote.c_str()));
        job->clusterOutputLocal.push_back(string(local.c_str()));
    }
    job->credential(*claimedCredential(shape.owner));
    job->submittingCredential(*claimedCredential(shape.owner));
    for (int i = 0; i < shape.steps; ++i) job->addStep(buildStep(shape, i, number));
    return job;
}

// A failed connect gives a null session, so a session returned from here starts with a live
// connection.
std::unique_ptr<Session> Session::overUnix(const std::string &path, int *error) {
    auto c = Connection::openUnix(path.c_str(), SOCK_STREAM, error);
    return c ? std::make_unique<Session>(std::move(c)) : nullptr;
}

std::unique_ptr<Session> Session::overTcp(const std::string &host, int port, int *error) {
    auto c = Connection::open(host.c_str(), port, SOCK_STREAM, error);
    return c ? std::make_unique<Session>(std::move(c)) : nullptr;
}

Session::Session(std::unique_ptr<ConnectionStream> connection)
    : connection_(std::move(connection)) {}

Session::~Session() {
    // After close() there is no connection left and nothing is sent.
    if (connection_ && header(kEndOfTransmission)) connection_->endofrecord(1);
}

// Switches the stream to encoding and leaves the record open. The caller adds the body, if there
// is one, and must end the record.
bool Session::header(int number) {
    if (!connection_) return false;
    connection_->encode();
    return Connection::writeHeader(*connection_,
                                   RouteFlag::make(ZQ_ROUTE_API, ZQ_ROUTE_SCHEDD, number),
                                   Machine::kProtocolVersion) != 0;
}

void Session::close() {
    connection_.reset();
}

void Session::finishSending() {
    // Only the sending direction is shut, so the daemon sees the end of input while its answer can
    // still be read here.
    if (connection_) ::shutdown(connection_->get_fd(), SHUT_WR);
}

long answersAwaited() {
    return awaited.load();
}

// On failure the connection is closed as well, so callers can return without cleaning up.
int Session::readInt() {
    if (!connection_) return kNoAnswer;
    int v = 0;
    ++awaited;
    connection_->decode();
    if (connection_->skiprecord() && connection_->route(v)) return v;
    close();
    return kNoAnswer;
}

// The request is a header without a body. The answer is the host followed by the number and has to
// be read in that order. The number's range is not checked here; submitOnce rejects values below
// 1.
JobNumber Session::getJobid() {
    JobNumber out;
    if (!header(kGetJobid) || !connection_->endofrecord(1)) {
        out.failure = "cannot send the request";
        close();
        return out;
    }
    string host;
    int number = -1;
    ++awaited;
    connection_->decode();
    if (!connection_->skiprecord() || !connection_->route(host) || !connection_->route(number)) {
        out.failure = "no answer";
        close();
        return out;
    }
    out.host = host.c_str();
    out.number = number;
    return out;
}

bool Session::sendJob(Job &job, Fault fault) {
    if (fault != Fault::TruncatedJob && fault != Fault::GarbledJob) {
        Element *element = &job;
        return header(kJobArrived) && connection_->route(element) && connection_->endofrecord(1);
    }
    // The record is made in memory first, then spoiled and sent whole.
    auto memory = NetRecordStream::overMemory();
    // The marks of the memory stream must come off before the payload is sent, because the
    // connection's stream adds its own and the old ones would otherwise arrive as data.
    memory->encode();
    Element *element = &job;
    if (!Connection::writeHeader(*memory,
                                 RouteFlag::make(ZQ_ROUTE_API, ZQ_ROUTE_SCHEDD, kJobArrived),
                                 Machine::kProtocolVersion) ||
        !memory->route(element) || !memory->endofrecord(1))
        return false;
    std::vector<char> payload = recordPayload(memory->buffer());
    if (fault == Fault::TruncatedJob) {
        // Half the payload, rounded down to a multiple of 4 so that XDR adds no padding: 1004
        // bytes become 500.
        payload.resize(payload.size() / 2 / 4 * 4);
    } else {
        size_t end = std::min(payload.size(), kGarbleFrom + kGarbleBytes);
        for (size_t i = kGarbleFrom; i < end; ++i) payload[i] = kGarbleByte;
    }
    connection_->encode();
    return writeRaw(*connection_, payload.data(), payload.size()) && connection_->endofrecord(1);
}

bool Session::sendExecutables(const Job &job, const JobShape &shape, Fault fault) {
    for (size_t i = 0; i < shape.executableSizes.size(); ++i) {
        std::vector<char> bytes;
        // Only the first executable can come from the program file, and its entry in
        // executableSizes then serves just as a count. An unreadable program ends the loop before
        // its record is started.
        if (i > 0 || shape.program.empty())
            bytes = executableBytes(job.number(), static_cast<int>(i), shape.executableSizes[i]);
        else if (!fileBytes(shape.program, bytes))
            return false;
        // Taken before the faults change anything. With 4096 bytes, ExecutableShorter announces
        // 4608 and carries 4096, while ExecutableLonger announces 4096 and carries 4608.
        int64_t announced = static_cast<int64_t>(bytes.size());
        if (i == 0 && fault == Fault::ExecutableShorter) announced += kSizeError;
        if (i == 0 && fault == Fault::ExecutableLonger)
            bytes.resize(bytes.size() + static_cast<size_t>(kSizeError), 'x');
        if (!sendFileRecord(*connection_, bytes.data(), bytes.size(), announced)) return false;
    }
    return true;
}

bool Session::sendJobCommandFile(int number, const JobShape &shape) {
    // The flag travels in a record of its own, and the file record follows only when it is 1.
    int flag = shape.jcfSize > 0 ? 1 : 0;
    connection_->encode();
    if (!connection_->route(flag) || !connection_->endofrecord(1)) return false;
    if (!flag) return true;
    std::string text = jobCommandFileText(number, shape.jcfSize);
    return sendFileRecord(*connection_, text.data(), text.size(),
                          static_cast<int64_t>(text.size()));
}

bool Session::sendCredentials(const JobShape &shape) {
    std::vector<char> bytes(shape.delegatedCredentialBytes, 'c');
    // With 0 bytes offered, the record is still sent, holding an empty block.
    connection_->encode();
    return connection_->routeBytes(bytes) && connection_->endofrecord(1);
}

// Ids the job was not given: the steps of the next job numbers, or the
// job's number under another daemon's host.
static void claimForeignIds(Job &job, Fault fault) {
    const string host = fault == Fault::ForeignScheddHost ? string(kForeignScheddHost)
                                                          : job.scheddHost();
    if (fault == Fault::ForeignScheddHost) {
        job.setScheddHost(host);
        job.setId(string::format("%s.%d", host.c_str(), job.number()));
    }
    int next = job.number();
    JobStep::Cursor cursor = nullptr;
    for (Step *step = job.getFirstJobStep(cursor); step; step = job.getNextJobStep(cursor)) {
        // Raised before use, so the job's own number is skipped: job 12 with three steps claims
        // 13.0, 14.0 and 15.0 under its real host. With ForeignScheddHost the number stays 12 and
        // each step keeps its own number.
        if (fault == Fault::ForeignStepIds) ++next;
        step->setId(string::format("%s.%d.%d", host.c_str(), next,
                                   fault == Fault::ForeignStepIds ? 0 : step->number()));
    }
}

ArrivalAnswer Session::submit(const JobShape &shape, const JobNumber &number, Fault fault) {
    Job *job = buildJob(shape, number.host, number.number);
    if (fault == Fault::ForeignStepIds || fault == Fault::ForeignScheddHost)
        claimForeignIds(*job, fault);
    ArrivalAnswer answer = exchange(*job, shape, fault);
    // Gives back the one reference that buildJob handed out, under the same label. The job has to
    // live until the exchange is over, since its number is needed for the file contents.
    job->rel_ref("standin job");
    return answer;
}

ArrivalAnswer Session::exchange(Job &job, const JobShape &shape, Fault fault) {
    ArrivalAnswer answer;
    if (!sendJob(job, fault)) {
        answer.failure = "cannot send the job";
        close();
        return answer;
    }
    if (fault == Fault::TruncatedJob || fault == Fault::GarbledJob) finishSending();
    answer.accepted = readInt();
    // A refusal (0) leaves failure empty and the connection open; failure is set here only when no
    // answer came.
    if (answer.accepted != 1) {
        if (answer.accepted == kNoAnswer) answer.failure = "no acknowledgement of the job";
        return answer;
    }
    if (fault == Fault::StopAfterAccept) {
        answer.failure = "stopped after the acknowledgement";
        close();
        return answer;
    }
    // A daemon that refuses a file answers at once and stops reading, so a
    // failed send is not the end: its answer is read all the same.
    bool sent = sendExecutables(job, shape, fault) && sendJobCommandFile(job.number(), shape);
    if (!sent) answer.failure = "cannot send the files";
    if (!connection_) return answer;
    ++awaited;
    connection_->decode();
    if (!connection_->skiprecord() || !connection_->route(answer.done)) {
        // Reset so that a failed read cannot leave a partial value in done. An earlier send
        // failure is kept as the reason, because it came first.
        answer.done = kNoAnswer;
        if (answer.failure.empty()) answer.failure = "no final answer";
        close();
        return answer;
    }
    // The text follows the code in the same record, so it is read without moving to the next one.
    // If it cannot be read, done stays 2 and message stays empty.
    if (answer.done == 2) {
        string message;
        if (connection_->route(message)) answer.message = message.c_str();
    }
    if (answer.done == 1 && shape.beforeCredentials) shape.beforeCredentials();
    // done keeps the daemon's answer even when this send fails; only failure tells of it.
    if (answer.done == 1 && !sendCredentials(shape)) answer.failure = "cannot send the credentials";
    return answer;
}

ArrivalAnswer submitOnce(const std::string &unixPath, const JobShape &shape, JobNumber *number,
                         Fault fault) {
    ArrivalAnswer answer;
    int error = 0;
    auto session = Session::overUnix(unixPath, &error);
    if (!session) {
        answer.failure = "cannot connect: errno " + std::to_string(-error);
        return answer;
    }
    JobNumber given = session->getJobid();
    // Stored before the check, so a caller that passed a pointer also sees why no number came.
    if (number) *number = given;
    if (!given.failure.empty() || given.number < 1) {
        answer.failure = given.failure.empty() ? "no job number" : given.failure;
        return answer;
    }
    // The session is destroyed on return, which sends the end-of-transmission header if the
    // connection is still there.
    return session->submit(shape, given, fault);
}

}  // namespace standin
