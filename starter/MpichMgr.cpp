/*
 * Gives the step's tasks their environment and starts them one by one, each on a connection of its
 * own. setupComplete adds the host file, task count and communication directory to the user's
 * variables. After that runSlaveTask takes each connection through a fixed exchange: opening
 * answer, request, acknowledgement, spawn. What it records on the way, the manager pid and the
 * kept connection, lasts beyond the call for the end of the step.
 */
#include "starter/MpichMgr.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "runtime/base/Log.h"
#include "runtime/model/Status.h"
#include "runtime/model/Step.h"
#include "runtime/model/Task.h"
#include "runtime/net/ConnectionStream.h"
#include "runtime/store/FileDesc.h"
#include "starter/Starter.h"
#include "starter/StarterConfig.h"
#include "starter/StarterProcess.h"

namespace {
constexpr int kSpawnMpichTask = 167;
}  // namespace

MpichMgr::~MpichMgr() {
    if (keptConnection_ >= 0) close(keptConnection_);
}

void MpichMgr::setupComplete() {
    ParallelMgr::setupComplete();
    // The base stage can leave the step ended, and then no variables are added.
    if (statusMgr_.terminated()) return;
    // Only the master starter has a host list: the others name no file
    // and no tasks.
    env_.addUserVar("TARV_HOSTFILE=" + (hostList_.empty() ? string() : machineFilePath()),
                    statusFile_.get());
    // The list has one entry fewer than the step has task instances, but at least one: 5 instances
    // give TARV_TOTAL_TASKS=4.
    env_.addUserVar(string::format("TARV_TOTAL_TASKS=%d", static_cast<int>(hostList_.size())),
                    statusFile_.get());
    env_.addUserVar("TARV_COMM_DIR=" + StarterConfig::text(Kw::COMM), statusFile_.get());
}

void MpichMgr::runSlaveTask(int fd, int command) {
    FileDesc connection(fd);
    if (command != kSpawnMpichTask) {
        dprintfx(D::ALWAYS, "%s invalid command code is received .\n", Starter::step_id);
        return;
    }
    if (statusMgr_.isPreempted()) {
        dprintfx(D::ALWAYS, "MpichMgr::runSlaveTask() state is PREEMPTED.\n");
        return;
    }
    // The stream works on a duplicate, numbered 3 or higher to keep clear of the standard streams,
    // so connection can still be handed to the task or detached.
    ConnectionStream s(std::make_unique<SocketTransport>(fcntl(fd, F_DUPFD_CLOEXEC, 3)));
    const bool master = masterHere();
    if (!answer(s, master ? 1 : 0)) return;
    s.decode();
    int pid = -1, io = 0;
    string text;
    // Only the master machine's spawner sends a pid; reading one elsewhere would take the next
    // field for it.
    if (!s.skiprecord() || (master && !s.route(pid))) {
        dprintfx(D::ALWAYS, "%s Cannot receive the Manager Pid .\n", Starter::step_id);
        return;
    }
    if (!s.route(text)) {
        dprintfx(D::ALWAYS, "%s Cannot receive command to start parallel task.\n",
                 Starter::step_id);
        return;
    }
    if (!s.route(io)) {
        dprintfx(D::ALWAYS, "%s Cannot receive IO flag to start parallel task.\n",
                 Starter::step_id);
        return;
    }
    s.skiprecord();
    if (master) managerPid_ = pid;
    TaskInstance *instance = firstReady();
    int ack = 0;
    // Tested after the whole request is read, and an ended step (-9) goes before a missing
    // instance (-7).
    if (statusMgr_.terminated()) {
        ack = -9;
    } else if (!instance) {
        dprintfx(D::ALWAYS, "%s Request to start all tasks failed, no tasks are in ready state.\n",
                 Starter::step_id);
        ack = -7;
    }
    if (!answer(s, ack) || ack != 0) return;
    int stdio = connection.fd();
    if (io == 0) {
        unforwardedStart_ = true;
        stdio = -1;
        // Detached so that it outlives this call; later connections of this kind are not kept.
        if (master && keptConnection_ < 0) keptConnection_ = connection.detach_fd();
    }
    int rc = 0;
    StarterProcess *p = spawnTask(instance, text, stdio, rc);
    if (!p) {
        // The spawner has already been told 0, so a failed spawn can only be reported as the
        // step's own error. rc holds a negated errno, hence the sign.
        stepError(forkMessage("parallel task", -rc), Status::STATUS_REJECTED);
        return;
    }
    if (master)
        dprintfx(D::ALWAYS, "%s Mpich  parallel manager process Id = %d.\n", Starter::step_id,
                 managerPid_);
    instance->setPid(static_cast<int>(p->pid()));
    dprintfx(D::ALWAYS, "%s Mpich  parallel task started, command = %s (pid=%d process count=%d).\n",
             Starter::step_id, text.c_str(), static_cast<int>(p->pid()), processCount());
    statusMgr_.mpichTaskStarted(instance);
    p->listed();
}
