// The sending side of the model's cross-process round trip: connects to the
// port given on the command line, builds the sample job and sends it, one
// record each: in the element form, in the untagged form, and inside a start
// order. With "trimmed" it sends the job once, routed for machine
// node-b.example and the job's second step without the credentials; with
// "truncate" it sends half of the first record and closes the connection.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/base/Log.h"
#include "runtime/model/HierarchicalData.h"
#include "runtime/sync/Thread.h"
#include "testing/Loopback.h"
#include "tests/model/ModelRoutes.h"
#include "tests/model/ModelSample.h"

namespace {

int sendRecord(NetRecordStream &s, const std::function<int(ZqStream &)> &write) {
    return write(s) && s.endofrecord(1);
}

int sendAll(int fd, Job &job) {
    auto s = NetRecordStream::overDescriptor(fd);
    s->encode();
    JobStartOrder *order = JobStartOrder::createJobStartOrder(0);
    order->get_ref("writer");
    order->stepId = "sched.example.42.1";
    order->setJob(&job);
    int ok = sendRecord(*s, [&](ZqStream &z) { return job.route(z); }) &&
             sendRecord(*s, [&](ZqStream &z) { return job.routeFastPath(z); }) &&
             sendRecord(*s, [&](ZqStream &z) { return order->route(z); });
    order->rel_ref("writer");
    return ok ? 0 : 1;
}

int sendTrimmed(int fd, Job &job) {
    model_sample::TrimmingTransaction routing("node-b.example", "sched.example.42.1",
                                              model_sample::trimmedJobFields());
    Thread::origin_thread()->setCurrentTransaction(&routing);
    auto s = NetRecordStream::overDescriptor(fd);
    s->encode();
    int ok = sendRecord(*s, [&](ZqStream &z) { return job.route(z); });
    Thread::origin_thread()->setCurrentTransaction(nullptr);
    return ok ? 0 : 1;
}

int sendHalfARecord(int fd, Job &job) {
    auto memory = NetRecordStream::overMemory();
    memory->encode();
    if (!job.route(*memory) || !memory->endofrecord(1)) return 1;
    size_t half = memory->buffer().size() / 2;
    return write(fd, memory->buffer().data(), half) == static_cast<ssize_t>(half) ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    setProgramName(argv[0]);
    if (argc < 2) {
        fprintf(stderr, "usage: %s port [trimmed|truncate]\n", argv[0]);
        return 2;
    }
    int fd = connectToLoopback(atoi(argv[1]));
    if (fd < 0) {
        perror("connect");
        return 1;
    }
    model_sample::registerMachines();
    model_sample::fillMachines();
    Job *job = model_sample::buildJob();
    const char *mode = argc > 2 ? argv[2] : "";
    int rc = strcmp(mode, "trimmed") == 0    ? sendTrimmed(fd, *job)
             : strcmp(mode, "truncate") == 0 ? sendHalfARecord(fd, *job)
                                             : sendAll(fd, *job);
    close(fd);
    job->rel_ref("model sample");
    for (const char *name : model_sample::kMachines) Machine::remove_machine(name);
    return rc;
}
