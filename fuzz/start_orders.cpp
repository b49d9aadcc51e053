// Start orders as the execution daemon reads them: one hierarchical
// message record (103, after its header) decoded with the daemon's own
// step, machine and start-order classes, and the job of a start order cut
// down to this machine and read back, as the local start does.
#include "fuzz/FuzzSupport.h"
#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/net/HierarchicalCommunique.h"
#include "runtime/stream/ZqStream.h"
#include "runtime/sync/Semaphore.h"
#include "runtime/sync/Thread.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "startd/commands/StartOrders.h"
#include "tests/model/ModelSample.h"

namespace {
bool setUp() {
    fuzz::quietLog();
    Step::_allocFcn = &StartdStep::createStartdStep;
    Machine::_allocFcn = &StartdMachine::allocate;
    JobStartOrder::_allocFcn = &StartdJobStartOrder::allocStartdJobStartOrder;
    Machine::add_machine("node1");
    // The machines of the seeds' sample job: a job naming a machine this
    // daemon does not know is not read.
    model_sample::registerMachines();
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    auto in = NetRecordStream::overMemory(std::vector<char>(data, data + size));
    in->decode();
    if (!in->skiprecord()) return 0;
    HierarchicalCommunique *c = HierarchicalCommunique::decode(*in);
    if (!c) return 0;
    auto *order = dynamic_cast<StartdJobStartOrder *>(c->data());
    if (order && order->job()) {
        Semaphore done(0, 0);
        int completion = 0;
        auto *local = new LocalJobStartTransaction(order->job(), &done, completion, *c);
        Thread *self = Thread::origin_thread();
        TransAction *previous = self->currentTransaction();
        self->setCurrentTransaction(local);
        if (Job *job = local->trimmed()) job->rel_ref("fuzz start order");
        self->setCurrentTransaction(previous);
        delete local;
    }
    delete c;
    return 0;
}
