/*
 * Turns a plain MachineShape into the runtime's own objects and sends them as requests over one
 * connection. The request methods go through send(), which writes a header, an optional body and
 * the end of the record; those that expect an answer then call replyInt(). Both set the stream's
 * direction first, so requests and replies can alternate on the connection. RegistrationTaker
 * works the other way round: it listens, decodes the registration lists sent to it and writes a
 * line about them to a file.
 */
#include "testing/ReportClient.h"

#include "lib/ContextList.h"
#include "runtime/config/ConfigTypes.h"
#include "runtime/config/ZqAdapter.h"
#include "runtime/model/SchedulerRegistration.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/model/ZqMachineGroupInstance.h"
#include "runtime/model/ZqResource.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"

namespace standin {

ZqMachine *machineOf(const MachineShape &shape) {
    auto *m = new ZqMachine(string(shape.name.c_str()));
    m->set_schedd_state(shape.scheddState);
    m->set_cpus(shape.cpus);
    m->set_startd_configtime(shape.configTime);
    m->set_swap_space(shape.swapSpace);
    m->set_real_memory(shape.realMemory);
    m->set_total_real_memory(shape.totalRealMemory);
    m->set_large_page_size(shape.largePageSize);
    m->set_large_page_count(shape.largePageCount);
    m->set_fenced(shape.fenced);
    m->set_all_resources(shape.allCpus ? 1 : 0);
    // An amount of 0 still adds the resource; only a negative one leaves it out. ALL is marked
    // both on the machine and on the resource, so with allCpus set and the amount at -1 only the
    // machine carries it.
    if (shape.consumableCpus >= 0) {
        auto *r = new ZqResource(string("ConsumableCpus"), shape.consumableCpus);
        if (shape.allCpus) r->flags |= ZqResource::ALL;
        m->resources().append(r);
    }
    for (const std::string &a : shape.adapters)
        m->adapters().append(new ZqAdapter(ConfigType::ADAPTER, string(a.c_str())));
    for (const auto &[name, amount] : shape.resources)
        m->resources().append(new ZqResource(string(name.c_str()), amount));
    return m;
}

// The instance goes first and the machine second, and the machine is not sent when the instance
// failed. The machine object lives only for this call.
bool routeStartdInfo(ZqStream &s, const MachineShape &shape) {
    ZqMachineGroupInstance instance;
    instance.level = "1";
    instance.cpus = shape.cpus;
    instance.realMemory = shape.realMemory;
    std::unique_ptr<ZqMachine> m(machineOf(shape));
    return s.route(static_cast<Element *>(&instance)) && s.route(static_cast<Element *>(m.get()));
}

// When no connection is made c_ stays null, and the requests then report failure instead of using
// it.
ReportClient::ReportClient(const std::string &fromAddress, const std::string &host, int port)
    : c_(connectFrom(fromAddress.c_str(), host.c_str(), port)) {}

bool ReportClient::send(int number, const std::function<bool(ConnectionStream &)> &body) {
    if (!c_) return false;
    c_->encode();
    // The header names the daemon that speaks: 20, 27 and 120 come from the execution daemon,
    // other numbers from the job-queue daemon. A new request of the execution daemon has to be
    // added here.
    int source = number == 20 || number == 27 || number == 120 ? ZQ_ROUTE_STARTD : ZQ_ROUTE_SCHEDD;
    if (!Connection::writeHeader(*c_, RouteFlag::make(source, ZQ_ROUTE_RESMGR, number), 210))
        return false;
    // An empty body is allowed and sends the header alone, as the shutdown requests do. After a
    // failed body the record is not ended.
    if (body && !body(*c_)) return false;
    return c_->endofrecord(1);
}

std::optional<int> ReportClient::replyInt() {
    if (!c_) return std::nullopt;
    c_->decode();
    int v = 0;
    // skiprecord moves to the start of the next record, which must come before the first read of a
    // reply.
    if (!c_->skiprecord() || !c_->route(v)) return std::nullopt;
    return v;
}

namespace {
std::function<bool(ConnectionStream &)> machineBody(const MachineShape &shape) {
    // The shape is captured by value, so the function does not depend on the caller's object. The
    // machine is built when the body runs and deleted once it has been routed.
    return [shape](ConnectionStream &c) {
        std::unique_ptr<ZqMachine> m(machineOf(shape));
        return c.route(static_cast<Element *>(m.get())) != 0;
    };
}
}  // namespace

bool ReportClient::scheddInfo(const MachineShape &shape) { return send(19, machineBody(shape)); }
bool ReportClient::startdInfo(const MachineShape &shape) {
    return send(20, [shape](ConnectionStream &c) { return routeStartdInfo(c, shape); });
}
bool ReportClient::sendAllAdapters(const MachineShape &shape) {
    return send(120, machineBody(shape));
}
bool ReportClient::scheddShutdown() { return send(24, nullptr); }
bool ReportClient::startdShutdown() { return send(27, nullptr); }

std::optional<int> ReportClient::scheddReset() {
    // A request that could not be sent has no reply to wait for.
    if (!send(22, nullptr)) return std::nullopt;
    return replyInt();
}

std::optional<int> ReportClient::moveSpoolJobs(const std::string &job, const std::string &source,
                                               const std::string &target, int strings) {
    bool sent = send(156, [&](ConnectionStream &c) {
        string texts[] = {string(job.c_str()), string(source.c_str()), string(target.c_str())};
        // Stops after the number of strings asked for, so a test can send a short request: 2 sends
        // job and source but no target. Values above 3 count as 3, and 0 or less sends none.
        for (int i = 0; i < strings && i < 3; ++i)
            if (!c.route(texts[i])) return false;
        return true;
    });
    if (!sent) return std::nullopt;
    return replyInt();
}

RegistrationTaker::RegistrationTaker(const std::string &address, int port,
                                     const std::string &eventsPath) {
    // The path is captured by value because the listener calls this after the constructor has
    // returned.
    Answer answer = [eventsPath](ConnectionStream &c, int number) {
        if (number != 210) return readToEnd(c);
        ContextList<SchedulerRegistration> list;
        list.ownsElements = 1;
        c.decode();
        int action = -1;
        // The list comes before the action in the record. If either cannot be read nothing is
        // written, so a line in the file means that both were decoded.
        if (!list.routeFastPath(c) || !c.route(action)) return false;
        // An empty list has no first link: with action 0 it is recorded as "registrations 0 action
        // 0 first none".
        SchedulerRegistration *first =
            list.elements.firstLink() ? list.elements.firstLink()->elem : nullptr;
        record(eventsPath, "registrations " + std::to_string(list.elements.count()) + " action " +
                               std::to_string(action) + " first " +
                               (first ? first->hostname.c_str() : "none"));
        return true;
    };
    listener_ = std::make_unique<BackgroundListener>(address, Listener{"schedd", port, answer},
                                                     eventsPath);
}

}  // namespace standin
