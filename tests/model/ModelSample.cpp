/*
 * Builds the sample job and machine values that tests compare against. The values set here are
 * constants or follow from a small index, so two processes, or two calls, get equal content, and
 * the index offsets make mixed-up machines or steps show as differences. registerMachines must
 * come before buildJob, whose steps look their machines up by name in the shared Machine registry.
 * Machine values are supplied separately, so a registered machine can stay without them until a
 * record brings them.
 */
#include "tests/model/ModelSample.h"

#include "runtime/config/ConfigValue.h"

namespace model_sample {

const char *const kMachines[3] = {"node-a.example", "node-b.example", "node-c.example"};

namespace {
const char *const kLabel = "model sample";

// The index must be 0 to 2. The object is the registry's, so parts of the sample that use the same
// index refer to the same registered machine.
ZqMachine *machine(int i) {
    return Machine::get_machine(kMachines[i]);
}

}  // namespace

// Works on a registered machine as well as on a standalone one, which the tests use as the
// expected value.
void fillMachine(ZqMachine &m, int i) {
    m.set_architecture("x86_64");
    m.set_custom_metric(10 + i);
    m.set_disk(1000000LL * (i + 1));
    m.set_keyboard_idle(600 + i);
    // Gives 0.25, 0.5 and 0.75, which binary floating point holds exactly, so the comparison can
    // do without a tolerance.
    m.set_load_average(0.25 * (i + 1));
    // Lies above 4294967295, so a transfer through 32 bits would not bring it back unchanged.
    m.set_tmp(5000000000LL + i);
    m.set_master_node_exclusive(i == 0);
    m.set_opsys("Linux");
    m.set_startd_configtime(1700000000 + i);
    m.set_startd_running(i);
    m.set_startd_enteredstate(1700000100 + i);
    m.set_startd_state(i == 2 ? "Idle" : "Running");
    m.set_pages_paged_in(11 + i);
    m.set_pages_paged_out(12 + i);
    m.set_free_real_memory(4096 + i);
    m.set_hierarchical_level_delay(0.5 + i);
    m.set_large_page_free(3 + i);
    m.set_startd_microsec_time(250000 + i);
    m.set_aliases({string::format("alias%d", i), string::format("n%d", i)});
    m.set_address(string::format("10.1.0.%d", i + 1));
    m.set_cpus(8 * (i + 1));
    std::vector<Element *> features = {Element::allocate_string("fast"),
                                       Element::allocate_string(string::format("rack%d", i))};
    ElementHolder list(Element::allocate_array(std::move(features)));
    m.set_feature_list(list.get());
    m.set_machine_group("mg1");
    m.set_schedd_state(i);
    m.set_all_resources(1);
    m.set_machine_speed(1.5);
    m.set_real_memory(16384);
    m.set_subnet("10.1.0");
    m.set_swap_space(2048);
    m.set_large_page_size(2097152);
    m.set_large_page_real_memory(512);
    m.set_total_real_memory(16896);
    m.set_large_page_count(256);
    m.set_rdma_count(i);
    m.initAdapters();
    auto *adapter = new ZqAdapter(ConfigType::SWITCH_ADAPTER, string::format("ib%d", i));
    ConfigValue address(ValueKind::String);
    address.setText(string::format("192.168.7.%d", i + 1));
    adapter->setValue(Kw::INTERFACE_ADDRESS, address);
    m.adapters().append(adapter);
    // Emptied first, so that filling the same machine twice does not list its resources twice.
    m.resources().clear();
    m.resources().append(new ZqResource("ConsumableCpus", 8 * (i + 1)));
    auto *memory = new ZqResource("ConsumableMemory", 16384);
    // Differs from the constructor's 16384, so that a current amount confused with the initial one
    // shows: machine 1 has 8191.
    memory->current = 8192 - i;
    memory->flags = ZqResource::CHANGED;
    m.resources().append(memory);
}

namespace {

Credential *credential(const char *name, int uid) {
    auto *c = new Credential;
    Element *groups =
        Element::allocate_array({Element::allocate_int64(100), Element::allocate_int64(uid + 1)});
    c->insert(ZQ_CredentialUserName, Element::allocate_string(name));
    c->insert(ZQ_CredentialUid, Element::allocate_int64(uid));
    c->insert(ZQ_CredentialGid, Element::allocate_int64(100));
    c->insert(ZQ_CredentialGroups, groups);
    c->insert(ZQ_CredentialHomeDir, Element::allocate_string(string::format("/home/%s", name)));
    c->setFlags(3);
    return c;
}

Status *addMachine(Step &step, int i, int state) {
    Step::MachineStatusList::cursor_t c = nullptr;
    step.machineList().insert_last(machine(i), c);
    // insert_last leaves the cursor at the new link, and the link's attribute is the status that
    // belongs to this pairing of step and machine.
    Status *status = c->elem->attribute;
    status->state(Status::STATUS_PENDING);
    status->state(state);
    status->setMessage(string::format("started on %s", kMachines[i]), 1);
    status->setMessage("second message", 2);
    status->setStartTime(1700001000 + i);
    status->setCompletionCode(i);
    status->setSmtState(1);
    status->setPendingUpdate(i % 2);
    status->jobUsage().ru.ru_utime.tv_sec = 40 + i;
    status->starterUsage().ru.ru_maxrss = 2048 + i;
    auto *usage = new DispatchUsage;
    Rusage starter, job;
    starter.ru.ru_stime.tv_sec = 2;
    job.ru.ru_utime.tv_sec = 30 + i;
    job.ru.ru_utime.tv_usec = 500000;
    usage->starterUsage = starter;
    usage->jobUsage = job;
    // Fixed times, so that both sides build the same sample.
    usage->update_event(1, "started", 1700001000 + i);
    usage->update_event(1, "preempt_start", 1700002000);
    status->dispatchUsage(usage);
    return status;
}

// index counts within one task, while taskId runs through the whole step, so the pids derived from
// it stay distinct: task id 3 gives 4003.
TaskInstance *instance(int index, int taskId, int i) {
    auto *t = new TaskInstance;
    t->index = index;
    t->taskId = taskId;
    t->state = Status::STATUS_RUNNING;
    t->setPid(4000 + taskId);
    t->setMachine(machine(i));
    return t;
}

// The count and address are stored on the link between node and machine, not on the machine.
// Callers choose count to match the task instances they place there.
void assign(Node &node, int i, int count) {
    Node::MachineUsages::cursor_t c = nullptr;
    node.machineUsages().insert_last(machine(i), c);
    c->elem->attribute->count = count;
    c->elem->attribute->virtualAddress = string::format("172.16.0.%d", i + 1);
}

// n is 0 for the serial and 1 for the parallel step. It picks the flags and class and shifts the
// soft wall clock limit, giving 3600 and 3601.
void fillVars(StepVars &vars, int n) {
    vars.flags = n ? StepVars::MPICH | StepVars::CHECKPOINTABLE : StepVars::RESTARTABLE;
    vars.className = n ? "parallel" : "short";
    vars.wallClockHard = 7200;
    vars.wallClockSoft = 3600 + n;
    vars.holdType = StepVars::NO_HOLD;
    vars.notification = 3;
    vars.setAccount("acct-7");
    vars.group = "physics";
    vars.setNotifyUser("ann@example");
    vars.startDate = 1700000500;
    vars.checkpoint = StepVars::CKPT_INTERVAL;
    vars.setCkptDir("/ckpt");
    vars.setCkptFile(string::format("step%d.ckpt", n));
    vars.setCkptExecDir("/ckpt/exec");
    // The last entry has a name but no value, an edge case that must survive the transfer too.
    vars.environment = {"HOME=/home/ann", string::format("STEP=%d", n), "EMPTY="};
    vars.iwd = "/home/ann/work";
    vars.shell = "/bin/sh";
    vars.input = "/dev/null";
    vars.output = "out.txt";
    vars.error = "err.txt";
    vars.umask = "022";
    vars.setClusterOption("none");
    vars.taskCpuHard = 600;
    vars.taskCpuSoft = 590;
    vars.setLimit(0, 1000, 900);
    vars.setLimit(7, 1024, 512);
}

Step *serialStep() {
    Step *step = Step::createStep();
    step->setNumber(0);
    step->state(Step::STATE_RUNNING);
    // Follows the state() call so that this fixed time is the last one written; a clock reading
    // here would differ between two builds of the sample.
    step->insert(ZQ_StepStateChangeTime, Element::allocate_int64(1700000901));
    step->setFlags(Step::USER_HOLD);
    step->setDispatchTime(1700000900);
    step->setStartTime(1700001000);
    step->setRunCount(1);
    step->setJobKey(77);
    step->setAccountingKey(78);
    step->setTracker("/usr/bin/track");
    step->messages("serial step.");
    fillVars(step->stepVars(), 0);
    addMachine(*step, 0, Status::STATUS_RUNNING);
    auto *node = new Node;
    auto *task = new Task;
    task->executable = "/bin/serial";
    task->arguments = {"-x", "1"};
    task->instances.append(instance(0, 0, 0));
    task->resourceReqs.append(new ZqResourceReq("ConsumableMemory", 512));
    node->tasks.append(task);
    assign(*node, 0, 1);
    step->nodes().append(node);
    // Comes after addMachine, because the total is worked out from usage that has to be in place
    // by then.
    step->recalcUsageTotal();
    return step;
}

// Spreads four task instances over two nodes and three machines: ids 0 and 1 run on machine 0, id
// 2 on machine 1 and id 3 on machine 2. The second node has machine 2 alone, which lets a
// selection by machine drop a whole node.
Step *parallelStep() {
    Step *step = Step::createStep();
    step->setNumber(1);
    step->setJobType(Step::PARALLEL);
    step->state(Step::STATE_PENDING);
    step->insert(ZQ_StepStateChangeTime, Element::allocate_int64(1700000951));
    step->setDispatchTime(1700000950);
    step->setCompletionTime(1700009000);
    step->setCompletionCode(256);
    step->set_number_of_networks(2);
    step->setPreemptedSeconds(30);
    step->setPreemptTime(1700003000);
    step->setReservationId("resv.4");
    step->setHistoryWritten(1);
    fillVars(step->stepVars(), 1);
    addMachine(*step, 0, Status::STATUS_STARTING);
    addMachine(*step, 1, Status::STATUS_PENDING);
    addMachine(*step, 2, Status::STATUS_PENDING);
    auto *first = new Node;
    first->resourceReqs.append(new ZqResourceReq("RDMA", 1));
    auto *master = new Task;
    master->type = Task::MASTER;
    master->executable = "/bin/master";
    master->instances.append(instance(0, 0, 0));
    auto *worker = new Task;
    worker->initiators = 2;
    worker->executable = "/bin/worker";
    worker->executableIndex = 1;
    worker->arguments = {"--rank"};
    worker->instances.append(instance(0, 1, 0));
    worker->instances.append(instance(1, 2, 1));
    worker->resourceReqs.append(new ZqResourceReq("ConsumableCpus", 4));
    first->tasks.append(master);
    first->tasks.append(worker);
    assign(*first, 0, 2);
    assign(*first, 1, 1);
    auto *second = new Node;
    auto *far = new Task;
    far->executable = "/bin/worker";
    far->instances.append(instance(0, 3, 2));
    second->tasks.append(far);
    assign(*second, 2, 1);
    step->nodes().append(first);
    step->nodes().append(second);
    step->recalcUsageTotal();
    return step;
}
}  // namespace

// Only the names are registered; the machines get their values from fillMachines or from a
// received record.
void registerMachines() {
    for (const char *name : kMachines) Machine::add_machine(name);
}

void fillMachines() {
    for (int i = 0; i < 3; ++i)
        if (ZqMachine *m = machine(i)) fillMachine(*m, i);
}

// The caller holds the reference taken here under kLabel and releases it with rel_ref and the same
// text.
Job *buildJob() {
    Job *job = Job::createNew(kLabel);
    job->setScheddHost("sched.example");
    job->setNumber(42);
    job->setId("sched.example.42");
    job->setName("sample job");
    job->setJobQueueKey(4042);
    job->setKind(Job::INTERACTIVE);
    job->setJobType(Job::TYPE_PARALLEL);
    job->setSchedulerId("ext-sched");
    job->setSubmitHost("submit.example");
    job->setApiPort(9999);
    job->setSubmitTime(1700000000);
    job->setRequeue(1);
    job->setJobManager("sched.example");
    job->setExecutables(2);
    job->credential(*credential("ann", 1001));
    job->submittingCredential(*credential("ann", 1001));
    auto *info = new ClusterInfo;
    info->schedulingCluster = "east";
    info->submittingCluster = "west";
    info->submittingUser = "ann";
    info->metricRequest = 1;
    info->appendScheddHistory("sched.west");
    info->requestedClusters.insert(string("east"));
    job->setClusterInfo(info);
    job->addStep(serialStep());
    job->addStep(parallelStep());
    return job;
}

}  // namespace model_sample
