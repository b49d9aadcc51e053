/*
 * Serves a step's executable to its starter. do_command reads the step id, checks the machine,
 * builds the spool path and calls sendExecutable with the executable lock held; sendExecutable
 * then answers a found flag and streams the file over the same connection. A missing file is an
 * ordinary answer and leaves status_ alone, whereas a stream failure sets it to 0.
 */
#include "schedd/commands/SendExecutableInbound.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Task.h"
#include "runtime/store/FileDesc.h"
#include "runtime/store/NetFile.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"
#include "schedd/ScheddStep.h"
#include "schedd/commands/StepMachinePeer.h"

namespace {
constexpr const char *kLockLabel = "SendExecutableInboundTransaction::do_command";
constexpr const char *kFindLabel = "SendExCmd::do_command->findStep";

}  // namespace

// Looks only at the first node when there is no master task. A step without nodes, or whose first
// node has no tasks, gives null, which executablePath takes as index 0.
const Task *SendExecutableInboundTransaction::programTask(Step *step) {
    if (const Task *master = step->masterTask()) return master;
    const Node *first = step->nodes().first();
    return first ? first->tasks.first() : nullptr;
}

// With spool /spool, queue key 42 and executable index 1 the result is /spool/job000042.ickpt.1; a
// key of more than six digits is written in full. A missing job or task counts as 0, so a path
// comes back in either case and opening it decides whether the file is there.
string SendExecutableInboundTransaction::executablePath(const string &spool, Step *step) {
    const int key = step->job() ? step->job()->jobQueueKey() : 0;
    const Task *task = programTask(step);
    return string::format("%s/job%06d.ickpt.%d", spool.c_str(), key,
                          task ? task->executableIndex : 0);
}

void SendExecutableInboundTransaction::do_command() {
    ZqStream &s = stream();
    s.decode();
    if (!s.route(stepId_)) {
        dprintfx(D::ALWAYS, "SEND_EXECUTABLE: Cannot receive step id.\n");
        status_ = 0;
        return;
    }
    LmDaemon *daemon = LmDaemon::theLmDaemon;
    ScheddStep *record = daemon ? daemon->registry().findStep(stepId_, kFindLabel) : nullptr;
    if (!record) {
        dprintfx(D::ALWAYS, "SEND_EXECUTABLE: Invalid step %s.\n", stepId_.c_str());
        status_ = 0;
        return;
    }
    dprintfx(D::COMMAND, "@@@  SEND_EXECUTABLE to starter stepid %s\n", stepId_.c_str());
    Step *step = record->step();
    string why;
    // A refused machine gets no status word, unlike a missing file, which is answered with 0.
    if (!StepMachinePeer::isAssigned(step, peer(), why)) {
        dprintfx(D::ALWAYS, "SEND_EXECUTABLE: Step %s refused: %s.\n", stepId_.c_str(),
                 why.c_str());
        status_ = 0;
    } else {
        Semaphore &lock = step->executableLock();
        dprintfx(D::LOCKS, "%s: Getting share of executable lock, value = %d\n", kLockLabel,
                 lock.value());
        // Taken here, around the whole call, so that none of the returns inside sendExecutable can
        // leave it held, and before the file is looked up, so that lookup and transfer fall under
        // the same hold.
        lock.pr();
        dprintfx(D::LOCKS, "%s: Got share of executable lock, value = %d\n", kLockLabel,
                 lock.value());
        sendExecutable(executablePath(daemon->spoolDirectory(), step));
        dprintfx(D::LOCKS, "%s: Releasing executable lock, value = %d\n", kLockLabel, lock.value());
        lock.v();
    }
    record->rel_stepRef(kFindLabel);
}

void SendExecutableInboundTransaction::sendExecutable(const string &path) {
    const char *id = stepId_.c_str();
    std::unique_ptr<FileDesc> file;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        dprintfx(D::ALWAYS, "SEND_EXECUTABLE: Step %s cannot find executable.\n", id);
    else
        file = FileDesc::open(path.c_str(), O_RDONLY);
    // Taken from the descriptor and not from stat, so a file that exists but cannot be opened also
    // answers 0.
    int found = file ? 1 : 0;

    ZqStream &s = stream();
    // Drops what is left of the request record before the stream changes direction.
    if (!s.skiprecord()) {
        status_ = 0;
        return;
    }
    s.encode();
    if (!s.route(found) || !s.endofrecord(1)) {
        dprintfx(D::ALWAYS, "SEND_EXECUTABLE: Step %s cannot send status code to Starter.\n", id);
        status_ = 0;
        return;
    }
    dprintfx(D::ALWAYS, "SEND_EXECUTABLE: Step %s sent status code to Starter ok.\n", id);
    // The starter already has its 0, so the exchange is complete and status_ stays as it was.
    if (!found) {
        dprintfx(D::ALWAYS, "SEND_EXECUTABLE: Step %s cannot find exec %s nor ckpt file %s.\n", id,
                 path.c_str(), "");
        return;
    }
    NetFile transfer(path, *file, s);
    const int64_t sent = transfer.sendFile();
    // Zero is a good result, an empty file. The starter was told 1 before the transfer began, so
    // an error here shows only in the log and in status_.
    if (sent < 0) {
        dprintfx(D::ALWAYS, "SEND_EXECUTABLE: Step %s error sending file %s. errno = %d\n", id,
                 path.c_str(), errno);
        status_ = 0;
    } else {
        dprintfx(D::JOBFLOW, "SEND_EXECUTABLE: Step %s sent exectuable file (%llu bytes).\n", id,
                 static_cast<unsigned long long>(sent));
    }
    file->close();
}
