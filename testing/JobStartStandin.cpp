/*
 * Builds a job from a StartOrder and sends it to an execution daemon, either directly as a
 * JobStart or inside a JobStartOrder that travels as a hierarchical message. buildOrderJob and
 * addOrderStep make the job for both ways; sendStartOrder and sendStartOrderTo differ in how they
 * connect and meet in startOrderOn. The sender holds its objects under kLabel until they are
 * routed, then ends its sending side and reads one integer. kNoAnswer stands for a failed
 * connection, a failed send and a missing answer alike.
 */
#include "testing/JobStartStandin.h"

#include <sys/socket.h>

#include "runtime/model/HierarchicalData.h"
#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Node.h"
#include "runtime/model/Status.h"
#include "runtime/model/Step.h"
#include "runtime/model/Task.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/model/ZqNetworkUsage.h"
#include "runtime/net/Connection.h"
#include "runtime/net/ConnectionStream.h"
#include "runtime/net/HierarchicalCommunique.h"
#include "runtime/net/RouteFlag.h"
#include "testing/ManagerStandin.h"
#include "runtime/net/Socket.h"

namespace standin {
namespace {
constexpr int kJobStart = 3;
constexpr const char *kLabel = "standin start order";

void addOrderStep(Job &job, const StartOrder &order);
}  // namespace

// The job comes with a reference held under kLabel, which the caller has to drop with
// rel_ref(kLabel).
Job *buildOrderJob(const StartOrder &order) {
    Job *job = Job::createNew(kLabel);
    job->setScheddHost(string(order.scheddHost.c_str()));
    job->setNumber(order.jobNumber);
    job->setName(string::format("standin.%d", order.jobNumber));
    job->setSubmitHost(Socket::localHostName());
    if (!order.user.empty()) {
        auto *cred = new Credential;
        // When the lookup of the user fails, the credential still carries the bare name, so an
        // order for a user unknown here can be built.
        if (cred->getCredentials(string(order.user.c_str())) != 0)
            cred->insert(ZQ_CredentialUserName,
                         Element::allocate_string(string(order.user.c_str())));
        job->credential(*cred);
    }
    if (order.noStep) return job;
    // Puts earlier steps in front, numbered up to the ordered one: stepNumber 5 with stepsBefore 2
    // gives steps 3, 4 and 5. An explicit stepId is cleared from the copies, or several steps
    // would share it.
    for (int i = order.stepsBefore; i > 0; --i) {
        StartOrder earlier = order;
        earlier.stepsBefore = 0;
        earlier.stepNumber = order.stepNumber - i;
        earlier.stepId.clear();
        addOrderStep(*job, earlier);
    }
    addOrderStep(*job, order);
    return job;
}

namespace {
// Fills one step with its limits and variables, a single node holding the master task and the
// parallel tasks asked for, the networks and the machine list. The step joins the job last, when
// it is complete.
void addOrderStep(Job &job, const StartOrder &order) {
    Step *step = Step::createStep();
    step->setNumber(order.stepNumber);
    if (!order.stepId.empty()) step->setId(string(order.stepId.c_str()));
    step->setDispatchTime(order.dispatchTime);
    step->setJobKey(order.jobKey);
    step->setJobType(order.jobType);
    step->setWallClockEnforcement(order.wallClockEnforced);
    StepVars &vars = step->stepVars();
    vars.className = order.className.c_str();
    vars.iwd = order.iwd.c_str();
    vars.shell = "/bin/sh";
    if (!order.user.empty()) {
        vars.input = "/dev/null";
        vars.output = "/dev/null";
        vars.error = "/dev/null";
        vars.notification = 3;  // no mail
    }
    if (order.checkpointable) vars.checkpoint = 0;
    vars.taskCpuSoft = order.taskCpuSoft;
    vars.taskCpuHard = order.taskCpuHard;
    vars.wallClockSoft = order.wallClockSoft;
    vars.wallClockHard = order.wallClockHard;
    vars.smt = order.smt;
    vars.nodeUsage = order.nodeUsage;
    auto *node = new Node;
    auto *task = new Task;
    task->type = Task::MASTER;
    task->executable = order.executable.c_str();
    for (const std::string &a : order.arguments) task->arguments.push_back(a.c_str());
    std::string name = order.machine == "." ? std::string("localhost") : order.machine;
    // The master task gets an instance only when a user is named. With parallelInstances its task
    // id is -1, which leaves the ids from 0 up to the parallel instances.
    if (!order.user.empty()) {
        auto *master = new TaskInstance;
        if (!order.masterMachine.empty())
            master->setMachine(Machine::add_machine(string(order.masterMachine.c_str())));
        if (order.parallelInstances > 0) master->taskId = -1;
        task->instances.append(master);
    }
    node->tasks.append(task);
    // parallelInstances 3 gives one task with three instances, ids 0, 1 and 2, all on the order's
    // machine.
    if (order.parallelInstances > 0) {
        auto *tasks = new Task;
        tasks->executable = order.executable.c_str();
        for (int id = 0; id < order.parallelInstances; ++id) {
            auto *instance = new TaskInstance;
            instance->taskId = id;
            instance->setMachine(Machine::add_machine(string(name.c_str())));
            tasks->instances.append(instance);
        }
        node->tasks.append(tasks);
    }
    // Here each entry becomes a task of its own, with one instance per id on the entry's machine.
    for (const auto &[machine, ids] : order.parallelTasks) {
        ZqMachine *m = Machine::add_machine(string(machine.c_str()));
        // A machine that has a status in this step is already in its list; the test keeps one
        // named by two entries from being listed twice.
        if (!step->machineStatus(m)) {
            Step::MachineStatusList::cursor_t cursor = nullptr;
            step->machineList().insert_last(m, cursor);
        }
        auto *parallel = new Task;
        for (int id : ids) {
            auto *instance = new TaskInstance;
            instance->taskId = id;
            instance->setMachine(Machine::add_machine(string(machine.c_str())));
            parallel->instances.append(instance);
        }
        node->tasks.append(parallel);
    }
    for (const StartOrder::Network &n : order.networks) {
        auto *usage = new ZqNetworkUsage;
        usage->name = n.name.c_str();
        usage->networkId = n.networkId;
        usage->key = n.key;
        usage->instances = n.instances;
        usage->adapterKind = n.adapterKind;
        step->networkUsages().append(usage);
    }
    if (order.mpich) vars.flags |= StepVars::MPICH;
    step->nodes().append(node);
    // The order's own machine goes in after those of parallelTasks, and only if it is not there
    // yet; an empty name adds none.
    if (!name.empty()) {
        ZqMachine *machine = Machine::add_machine(string(name.c_str()));
        Step::MachineStatusList::cursor_t cursor = nullptr;
        if (!step->machineStatus(machine)) step->machineList().insert_last(machine, cursor);
    }
    job.addStep(step);
}
}  // namespace

// Tells a test which id to expect: the order's own when set, else host, job and step number joined
// by dots, as in hostA.12.0.
std::string stepIdOf(const StartOrder &order) {
    if (!order.stepId.empty()) return order.stepId;
    return order.scheddHost + "." + std::to_string(order.jobNumber) + "." +
           std::to_string(order.stepNumber);
}

int sendJobStart(int port, const StartOrder &order) {
    int error = 0;
    auto c = Connection::open("127.0.0.1", port, SOCK_STREAM, &error);
    if (!c) return kNoAnswer;
    Job *job = buildOrderJob(order);
    Element *element = job;
    c->encode();
    bool sent = Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_SCHEDD, ZQ_ROUTE_STARTD,
                                                            kJobStart),
                                        Machine::kProtocolVersion) &&
                c->route(element) && c->endofrecord(1);
    // The reference is dropped before the result of the send is looked at, so a failed send
    // releases the job too.
    job->rel_ref(kLabel);
    if (!sent) return kNoAnswer;
    // Nothing more comes: a daemon that answers nothing (a refused order)
    // ends the connection instead of waiting for the next request.
    ::shutdown(c->get_fd(), SHUT_WR);
    int answer = 0;
    c->decode();
    if (!c->skiprecord() || !c->route(answer)) return kNoAnswer;
    return answer;
}
namespace {
int startOrderOn(ConnectionStream &c, const StartOrder &order, const TreeOrder &tree) {
    auto *payload = JobStartOrder::createJobStartOrder(0);
    payload->get_ref(kLabel);
    Job *job = buildOrderJob(order);
    payload->setJob(job);
    // job is still walked below, so this relies on the payload holding a reference of its own
    // since setJob.
    job->rel_ref(kLabel);
    // The order names the job's last step: the one built from the order.
    JobStep::Cursor cursor = nullptr;
    // Each round overwrites stepId, so the last one remains: with steps 3, 4 and 5, the id of step
    // 5.
    for (Step *step = job->getFirstJobStep(cursor); step; step = job->getNextJobStep(cursor))
        payload->stepId = step->id();
    string originator(tree.originator.c_str());
    int from = ZQ_ROUTE_SCHEDD, to = ZQ_ROUTE_STARTD, flag = 1, fanout = tree.fanout,
        node = tree.node, count = static_cast<int>(tree.destinations.size());
    c.encode();
    bool sent = Connection::writeHeader(c, RouteFlag::make(ZQ_ROUTE_SCHEDD, ZQ_ROUTE_STARTD,
                                                           HierarchicalCommunique::kMessage),
                                        Machine::kProtocolVersion) &&
                c.route(originator) && c.route(from) && c.route(to) && c.route(flag) &&
                c.route(fanout) && c.route(node) && c.route(count);
    // The names have to follow their count and come before the payload; once a route has failed,
    // nothing more is written.
    for (const std::string &d : tree.destinations) {
        string name(d.c_str());
        sent = sent && c.route(name);
    }
    Element *element = payload;
    sent = sent && c.route(element) && c.endofrecord(1);
    payload->rel_ref(kLabel);
    if (!sent) return kNoAnswer;
    ::shutdown(c.get_fd(), SHUT_WR);
    int answer = 0;
    c.decode();
    if (!c.skiprecord() || !c.route(answer)) return kNoAnswer;
    return answer;
}
}  // namespace

// The connection is made from tree.from, so the daemon sees that address as the sender's.
int sendStartOrder(int port, const StartOrder &order, const TreeOrder &tree) {
    auto c = connectFrom(tree.from.c_str(), "127.0.0.1", port);
    return c ? startOrderOn(*c, order, tree) : kNoAnswer;
}

// tree.from is not used here: the connection is opened to host without choosing a source address.
int sendStartOrderTo(const std::string &host, int port, const StartOrder &order,
                     const TreeOrder &tree) {
    int error = 0;
    auto c = Connection::open(host.c_str(), port, SOCK_STREAM, &error);
    return c ? startOrderOn(*c, order, tree) : kNoAnswer;
}
}  // namespace standin
