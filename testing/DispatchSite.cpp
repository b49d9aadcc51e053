#include "testing/DispatchSite.h"

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/model/HierarchicalData.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Node.h"
#include "runtime/model/Status.h"
#include "runtime/model/Step.h"
#include "runtime/model/Task.h"
#include "runtime/net/Connection.h"
#include "runtime/net/HierarchicalCommunique.h"
#include "runtime/net/RouteFlag.h"
#include "testing/Loopback.h"
#include "testing/ManagerStandin.h"
#include "testing/SubmitStandin.h"

namespace standin {
namespace {
constexpr long kWaitMs = 20000;
constexpr int kJobStart = 3;
}  // namespace

DispatchSite::DispatchSite(const DispatchPrograms &programs, const std::string &debugFlags,
                           const std::vector<std::string> &nodes)
    : site("dispatch"), programs_(programs), nodes_(nodes) {
    if (nodes_.empty()) nodes_.assign(std::begin(kStartdNodes), std::end(kStartdNodes));
    std::string admin = std::string("localhost: type = machine\n    alias = $(HOST)\n") +
                        kSiteCmAddress + ": type = machine\n127.0.0.1: type = machine\n";
    for (const std::string &n : nodes_) admin += n + ": type = machine\n";
    site.write("Tarv_admin", admin);
    // node() gives this same port to every node it makes, so the configuration and the nodes agree
    // on it.
    site.configure("STARTD_STREAM_PORT = " + std::to_string(startdPort.port()) + "\n", debugFlags);
    cm = std::make_unique<SiteProgram>(
        programs_.cmStandin,
        std::vector<string>{"cm_standin", kSiteCmAddress,
                            std::to_string(site.negotiatorPort()).c_str(),
                            std::to_string(site.collectorPort()).c_str(), cmEvents().c_str()});
    ok = site.ready() && startdPort.port() > 0 && waitForLines(cmEvents(), "ready") && start();
}

bool DispatchSite::start() {
    daemon = startScheddOn(programs_.schedd, site);
    return waitUntilAnswering(site, kWaitMs);
}

std::unique_ptr<StartdNode> DispatchSite::node(const char *address, const std::string &mode) {
    StartdNodeShape shape;
    shape.address = address;
    shape.port = startdPort.port();
    shape.scheddPort = site.streamPort();
    shape.mode = mode;
    shape.machines = nodes_;
    return std::make_unique<StartdNode>(programs_.startdStandin, shape);
}

// Returns the id of the new job's step 0, for example "localhost.7.0" for job 7 of host localhost,
// or an empty string when the job was not stored.
std::string DispatchSite::submitStep() {
    JobShape shape;
    passwd *pw = getpwuid(geteuid());
    shape.owner = pw ? pw->pw_name : "root";
    shape.executableSizes = {256};
    shape.jcfSize = 0;
    JobNumber number;
    if (!submitOnce(site.unixPath(), shape, &number).stored()) return "";
    return number.host + "." + std::to_string(number.number) + ".0";
}

// Takes a new step all the way to running: submit, order its start, wait until the node has seen
// the order, then report starting and running in the machine's name. Any step that fails gives an
// empty string.
std::string DispatchSite::runningStep(StartdNode &node, const char *machine) {
    const std::string id = submitStep();
    Dispatch d;
    d.machines = {machine};
    d.restartable = true;
    if (id.empty() || jobStart(id, d) != 1 || !node.waitFor("order " + id)) return "";
    // The daemon's first report asks for the number of networks (99).
    const int starting = sendJobStatus(machine, site.streamPort(), id, Status::STATUS_STARTING);
    // Both answers let the step go on; sendJobStatus has already replied to a 99 by the time it
    // returns.
    if (starting != 99 && starting != 1) return "";
    if (sendJobStatus(machine, site.streamPort(), id, Status::STATUS_RUNNING) != 1) return "";
    return waitForLines(cmEvents(), "report 9 " + id) ? id : "";
}

int DispatchSite::jobStart(const std::string &stepId, const Dispatch &d, const char *from,
                           bool cutShort) {
    return sendJobStart(from, site.streamPort(), stepId, d, cutShort);
}

int sendJobStart(const char *from, int port, const std::string &stepId, const Dispatch &d,
                 bool cutShort) {
    auto c = connectFrom(from, "127.0.0.1", port);
    if (!c) return kNoDispatchAnswer;
    Step *step = Step::createStep();
    // This reference is given back on both paths below, the cut one and the full one; a new early
    // return has to release it as well.
    step->get_ref("test");
    step->setId(string(stepId.c_str()));
    step->setDispatchTime(d.dispatchTime);
    step->setFlags(d.flags);
    step->setJobType(d.jobType);
    if (!d.reservationId.empty()) step->setReservationId(string(d.reservationId.c_str()));
    step->stepVars().iwd = "/tmp";
    step->stepVars().notification = d.notification;
    if (d.restartable) step->stepVars().flags |= StepVars::RESTARTABLE;
    if (d.mpich) step->stepVars().flags |= StepVars::MPICH;
    auto *node = new Node;
    auto *task = new Task;
    task->type = Task::MASTER;
    task->executable = "/bin/true";
    for (const std::string &m : d.machines) {
        Step::MachineStatusList::cursor_t at = nullptr;
        step->machineList().insert_last(Machine::add_machine(string(m.c_str())), at);
    }
    // Without a named master the first machine gets the task instance: machines a and b give a. A
    // named master need not be in the machine list, and with neither there is no instance at all.
    std::string master = d.master.empty() && !d.machines.empty() ? d.machines[0] : d.master;
    if (!master.empty()) {
        auto *instance = new TaskInstance;
        instance->setMachine(Machine::add_machine(string(master.c_str())));
        task->instances.append(instance);
    }
    node->tasks.append(task);
    step->nodes().append(node);
    string id(stepId.c_str());
    Element *element = step;
    bool sent = Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_CM, ZQ_ROUTE_SCHEDD,
                                                            kJobStart),
                                        Machine::kProtocolVersion);
    // The record ends right after the announced length, and closing only the sending side tells
    // the daemon that nothing follows while its answer can still be read.
    if (sent && cutShort) {
        int length = 40;  // a string of 40 bytes announced, none follows
        c->route(length);
        c->endofrecord(1);
        ::shutdown(c->get_fd(), SHUT_WR);
        step->rel_ref("test");
        int answer = 0;
        c->decode();
        return c->skiprecord() && c->route(answer) ? answer : kNoDispatchAnswer;
    }
    sent = sent && c->route(id);
    // The id and the record's framing stay valid here; only the element is replaced, by two
    // integers, 12345 and 7.
    if (sent && d.garbled) {
        int type = 12345, junk = 7;  // no element of that type
        sent = c->route(type) && c->route(junk);
    } else if (sent) {
        sent = c->route(element);
    }
    sent = sent && c->endofrecord(1);
    step->rel_ref("test");
    if (!sent) return kNoDispatchAnswer;
    int answer = 0;
    // The connection is turned round to read, and skiprecord moves to the start of the reply
    // before the answer is taken.
    c->decode();
    if (!c->skiprecord() || !c->route(answer)) return kNoDispatchAnswer;
    return answer;
}

// Reports a state of the step as the execution daemon at from would. The status object lives on
// the stack and is only lent to the connection for the sending.
int sendJobStatus(const char *from, int port, const std::string &stepId, int code,
                  int completionCode, int dispatchTime) {
    constexpr int kJobStatus = 63;
    auto c = connectFrom(from, "127.0.0.1", port);
    if (!c) return kNoDispatchAnswer;
    Status status;
    status.state(code);
    status.setCompletionCode(completionCode);
    string id(stepId.c_str());
    Element *element = &status;
    bool sent = Connection::writeHeader(
                    *c, RouteFlag::make(ZQ_ROUTE_STARTD, ZQ_ROUTE_SCHEDD, kJobStatus),
                    Machine::kProtocolVersion) &&
                c->route(id) && c->route(dispatchTime) && c->route(element) && c->endofrecord(1);
    int answer = kNoDispatchAnswer;
    c->decode();
    if (!sent || !c->skiprecord() || !c->route(answer)) return kNoDispatchAnswer;
    // An answer of 99 asks for the number of networks, so the exchange goes on with a second
    // record holding 1. The caller still gets 99 back.
    if (answer == 99) {
        int networks = 1;
        c->encode();
        if (!c->route(networks) || !c->endofrecord(1)) return kNoDispatchAnswer;
        const int fd = c->get_fd();
        if (::shutdown(fd, SHUT_WR) != 0 || limitReadWait(fd, 30) != 0) return kNoDispatchAnswer;
        char byte;
        // Reads and drops whatever comes until the daemon closes its side or recv fails, so the
        // connection is not closed right behind the reply.
        while (::recv(fd, &byte, 1, 0) > 0) {
        }
    }
    return answer;
}

// Sends one order listing the machines that failed, each with its code, and returns the daemon's
// answer to it.
int DispatchSite::failureReport(const char *from, const std::string &stepId,
                                const std::vector<std::pair<std::string, int>> &failed) {
    int error = 0;
    auto c = connectFrom(from, "127.0.0.1", site.streamPort(), &error);
    if (!c) return kNoDispatchAnswer;
    JobStartOrder *order = JobStartOrder::createJobStartOrder(1);
    order->get_ref("test");
    order->stepId = string(stepId.c_str());
    for (const auto &[name, code] : failed) order->addErrorMachine(string(name.c_str()), code);
    Element *element = order;
    bool sent = Connection::writeHeader(
                    *c, RouteFlag::make(ZQ_ROUTE_STARTD, ZQ_ROUTE_SCHEDD,
                                        HierarchicalCommunique::kFailure),
                    Machine::kProtocolVersion) &&
                c->route(element) && c->endofrecord(1);
    // The order is needed only for sending, so it is released before the reply is read, whether or
    // not the sending worked.
    order->rel_ref("test");
    int answer = 0;
    c->decode();
    if (!sent || !c->skiprecord() || !c->route(answer)) return kNoDispatchAnswer;
    return answer;
}

}  // namespace standin
