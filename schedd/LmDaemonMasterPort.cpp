// The master port of a parallel step: once every machine has taken the
// step, the port the master task listens on and the master's machine go
// to all of them down the tree.
#include "runtime/base/Log.h"
#include "runtime/model/Status.h"
#include "runtime/net/HierarchicalCommunique.h"
#include "runtime/net/Socket.h"
#include "runtime/sync/Thread.h"
#include "schedd/LmDaemon.h"
#include "schedd/LmStep.h"
#include "schedd/ScheddMasterPort.h"
#include "schedd/ScheddStep.h"

// Sends only when each machine of the step has a status and that status is STATUS_STARTING, and
// when the job type is 1; a call made earlier does no more than log. It then collects the machine
// names as destinations, fills a HierMasterPort with the step id, the port and the master's host,
// and hands both to a new thread that runs rootSend. Once that thread has started, the communique
// is no longer touched here.
void LmDaemon::tryToSendMasterPort(ScheddStep *record) {
    static const char *const fn = "void LmDaemon::tryToSendMasterPort(ScheddStep*)";
    LmStep *step = record->step();
    const char *id = record->stepId().c_str();
    dprintfx(D::JOBFLOW | D::GENERAL, "%s: Trying to send Master Port for step %s.\n", fn, id);
    if (!step || record->machineCount() == 0) return;
    for (int i = 0; i < record->machineCount(); ++i) {
        ZqMachine *m = record->machine(i);
        Status *s = m ? step->machineStatus(m) : nullptr;
        // One machine that is null, has no status or is in another state stops the whole send:
        // with two of three machines starting, nothing goes out.
        if (!s || s->state() != Status::STATUS_STARTING) return;
    }
    if (step->jobType() != 1) return;
    auto *communique = new HierarchicalCommunique(ZQ_ROUTE_SCHEDD, ZQ_ROUTE_STARTD, 1);
    dprintfx(D::HIERARCHICAL, "H_SENDPORT: %s: Instantiated Hierachical Communique for step %s.\n",
             fn, id);
    Vector<string> destinations;
    for (int i = 0; i < record->machineCount(); ++i) {
        ZqMachine *m = record->machine(i);
        if (!m) continue;
        destinations.insert(m->name());
        dprintfx(D::HIERARCHICAL, "H_SENDPORT: %s: Added destination machine %s for step %s.\n", fn,
                 m->name().c_str(), id);
    }
    communique->destination(destinations);
    dprintfx(D::HIERARCHICAL, "H_SENDPORT: %s: Instantiating Job Start Order for step %s.\n", fn,
             id);
    HierMasterPort *port = HierMasterPort::createHierMasterPort();
    // Held until the rel_ref at the end, so the port stays valid here whatever becomes of the
    // communique that is given the same pointer.
    port->get_ref(fn);
    port->stepId = record->stepId();
    port->masterPort = record->mpichMasterPort;
    // The host sent is the name of machine 0, so the order of the record's machine list decides
    // which machine the tasks take for the master's.
    port->masterHost = record->machine(0) ? record->machine(0)->name() : string();
    dprintfx(D::HIERARCHICAL, "H_SENDPORT: %s: The step task instance count is %d.\n", id,
             step->taskInstanceCount());
    dprintfx(D::HIERARCHICAL,
             "H_SENDPORT:%s:Set ScheddMasterPort as data for HierarchicalCommunique for step %s.\n",
             fn, id);
    communique->data(port);
    communique->originator(Socket::localHostName());
    dprintfx(D::HIERARCHICAL, "H_SENDPORT: %s: HC originator is %s for step %s.\n", fn,
             communique->originator().c_str(), id);
    const int rc = Thread::start(HierarchicalCommunique::rootSend, communique,
                                 "HierarchicalCommunique::rootSend");
    // A negative code means that no thread took the communique, so it is deleted here. A kRefused
    // start is cleaned up in the same way but leaves no log line.
    if (rc < 0) {
        if (rc != Thread::kRefused)
            dprintfx(D::ALWAYS,
                     "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                     fn, Thread::active_thread_count(), Thread::errorText(rc).c_str());
        delete communique;
    }
    port->rel_ref(fn);
}
