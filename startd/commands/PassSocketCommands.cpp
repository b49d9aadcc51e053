/*
 * Takes a task's request to have its connection handed to the starter of its step. The three
 * command classes differ only in the code and log texts they give the shared base, whose
 * do_command() reads the step id, finishes the request, answers where the code calls for it and
 * passes the connection to the starter table.
 */
#include "startd/commands/PassSocketCommands.h"

#include <cerrno>

#include "runtime/base/Log.h"
#include "runtime/net/ConnectionStream.h"
#include "startd/Startd.h"
#include "startd/StarterTable.h"

namespace {
constexpr uint64_t kTrace = 0x20000000000ULL;
constexpr uint64_t kJobFlow = 0x100000;
}  // namespace

PassSocketInbound::PassSocketInbound(ZqStream &stream, Machine *peer, int code,
                                     const char *received, const char *traced)
    : InboundUserCmd(stream, peer), code_(code), received_(received), traced_(traced) {}

void PassSocketInbound::do_command() {
    stream_->decode();
    if (!stream_->route(stepId_)) {
        dprintfx(D::ALWAYS, "PASS_SOCKET: Can't read step id. errno = %d\n", errno);
        setStatus(0);
        return;
    }
    // Null for request 167, which has no trace line.
    if (traced_) dprintfx(kTrace, traced_, stepId_.c_str());
    auto *connection = dynamic_cast<ConnectionStream *>(stream_);
    if (connection) connection->skipRequest();
    dprintfx(kJobFlow, received_, stepId_.c_str());
    // The answer has to leave before the connection is passed on below. A failed send does not
    // stop the hand-over.
    if (code_ == 76) {
        stream_->encode();
        int one = 1;
        if (stream_->route(one)) stream_->endofrecord(1);
    }
    Startd *d = Startd::theStartd;
    // Only a ConnectionStream can be handed over; on another kind of stream the request ends with
    // status 0.
    if (!d || !connection) {
        setStatus(0);
        return;
    }
    d->starterTable().pass_open_socket(*connection, stepId_, code_);
}

PassOpenSocketCommand::PassOpenSocketCommand(ZqStream &stream, Machine *peer)
    : PassSocketInbound(stream, peer, 76, "PASS_SOCKET: received PASS_OPEN_SOCKET for job step %s.\n",
                        "@@@ PassOpenSocketStartd stepid %s\n") {}

SpawnParallelTaskManagerInboundTransaction::SpawnParallelTaskManagerInboundTransaction(
    ZqStream &stream, Machine *peer)
    : PassSocketInbound(stream, peer, 130,
                        "PASS_SOCKET: received SPAWN_PARALLEL_TASKMANAGER for job step %s.\n",
                        "@@@ SpawnParallelTaskManager stepid %s\n") {}

SpawnMpichParallelTaskInboundTransaction::SpawnMpichParallelTaskInboundTransaction(
    ZqStream &stream, Machine *peer)
    : PassSocketInbound(stream, peer, 167,
                        "PASS_SOCKET: received SPAWN_MPICH_TASK for job step %s.\n", nullptr) {}
