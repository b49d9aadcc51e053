#include "testing/StatusSinkStandin.h"

#include <sys/socket.h>

#include <deque>

#include "runtime/model/Job.h"
#include "runtime/model/DispatchUsage.h"
#include "runtime/model/Element.h"
#include "runtime/model/HierarchicalData.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Step.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/model/Status.h"
#include "runtime/net/Connection.h"
#include "runtime/net/HierarchicalCommunique.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/stream/ZqStream.h"

namespace standin {
// Shared by the StatusSink methods, which fill it, and the answer function, which reads it while
// requests come in; the lock covers both the answers and the job.
struct StatusSink::Script {
    std::mutex lock;
    // The key is the step id, a space and a state name, a request number, "usage" or "*", as
    // answer() joins them. The queue holds the acknowledgements in the order they were given.
    std::map<std::string, std::deque<int>> answers;
    // Null until serveJob() is called; until then a request 88 is dropped without an answer.
    std::unique_ptr<StartOrder> job;

    // Looks under the exact key first and under the wildcard only when the exact key has no
    // answers. The last answer of a queue is not removed, so it repeats: with 0 and then 1 queued,
    // the calls return 0, 1, 1 and so on. It follows that a key with its own answers does not fall
    // back to the wildcard later.
    int next(const std::string &key, const std::string &any) {
        std::lock_guard<std::mutex> guard(lock);
        for (const std::string *k : {&key, &any}) {
            auto it = answers.find(*k);
            if (it == answers.end() || it->second.empty()) continue;
            int ack = it->second.front();
            if (it->second.size() > 1) it->second.pop_front();
            return ack;
        }
        // Nothing was scripted for this report, so it is acknowledged as taken.
        return 1;
    }
};

namespace {
constexpr int kJobStatus = 63;
constexpr int kAcctUpdate = 60;
constexpr int kSendJobStep = 88;
constexpr int kMpichTerminateStep = 166;
constexpr int kTreeStatus = 158;
constexpr int kTreeAcct = 160;

// " <machine>=<state>" per pair (158), or " <machine>=<events>" with the
// number of usage events (160).
std::string pairsText(Step::MachineStatusList &list, bool usage) {
    std::string text;
    for (auto *link = list.associations.firstLink(); link && link->elem && link->elem->object;
         link = link->next) {
        Status *s = link->elem->attribute;
        text += std::string(" ") + link->elem->object->name().c_str() + "=";
        if (!s)
            text += "none";
        else if (usage)
            text += std::to_string(s->dispatchUsage() ? s->dispatchUsage()->events().count() : -1);
        else
            text += Status::stateName(s->state());
    }
    return text;
}

// A communique's failed destinations, one line each, acknowledged.
bool recordFailure(ConnectionStream &c, const std::string &eventsPath) {
    c.decode();
    Element *element = nullptr;
    if (!Element::route_decode(c, element)) return false;
    // The decoded element belongs to this function; the holder gives it back on each way out, also
    // when it turns out to be of another type.
    std::unique_ptr<Element, void (*)(Element *)> held(element,
                                                       [](Element *e) { e->deallocate(); });
    auto *command = dynamic_cast<HierJobCmd *>(element);
    if (!command || !c.skipRequest()) return false;
    string machine;
    int code = 0;
    // Indexes run from 0 until getErrorMachine() returns false, so a command without failed
    // machines records nothing and is still acknowledged with 1.
    for (int i = 0; command->getErrorMachine(i, machine, code); ++i)
        record(eventsPath, "102 " + std::string(command->stepId.c_str()) + " " + machine.c_str() +
                               " " + std::to_string(code));
    return answerInts(c, {1});
}

// Writes the answer unless the script says otherwise; false drops the
// connection.
bool reply(ConnectionStream &c, int ack) {
    if (ack == StatusSink::kClose) return false;
    return answerInts(c, {ack});
}
}  // namespace

StatusSink::StatusSink(int port, const std::string &eventsPath)
    : script_(std::make_shared<Script>()) {
    std::shared_ptr<Script> script = script_;
    // The script is captured by shared pointer and the path by copy, not the sink itself, so the
    // function stays usable for as long as the listener holds it.
    Answer answer = [script, eventsPath](ConnectionStream &c, int number) {
        // Has to come before the step id is read: the body of this request starts with an encoded
        // element, not with a string.
        if (number == HierarchicalCommunique::kFailure) return recordFailure(c, eventsPath);
        string stepId;
        c.decode();
        if (!c.route(stepId)) return false;
        const std::string id = stepId.c_str();
        if (number == kJobStatus) {
            int dispatched = 0;
            Element *element = nullptr;
            if (!c.route(dispatched) || !Element::route_decode(c, element)) return false;
            std::unique_ptr<Element, void (*)(Element *)> held(element,
                                                               [](Element *e) { e->deallocate(); });
            auto *status = dynamic_cast<Status *>(element);
            if (!status || !c.skipEmptyRecord()) return false;
            const std::string name = Status::stateName(status->state());
            // A step's answer for one state wins over its "*" answer. The answer is taken before
            // the event is written because the line names it.
            int ack = script->next(id + " " + name, id + " *");
            std::string line = "63 " + id + " " + name + " ack " + std::to_string(ack);
            UiLink<string> *cursor = nullptr;
            // Only the first message of the status goes into the line; further ones are not
            // recorded.
            if (string *text = status->messages().next(cursor))
                line += std::string(" message ") + text->c_str();
            // A node that counts SMT says so (2: not supported).
            if (status->smtState() != 2) line += " smt " + std::to_string(status->smtState());
            record(eventsPath, line);
            if (!reply(c, ack)) return false;
            // After an acknowledgement of 99 the exchange goes on: the peer sends one more integer
            // on the same connection, which has to be read here before the next request.
            if (ack == 99) {
                int networks = -1;
                c.decode();
                if (!c.route(networks)) return false;
                record(eventsPath, "networks " + std::to_string(networks));
            }
            return true;
        }
        if (number == kTreeStatus || number == kTreeAcct) {
            // The pairs name the cluster's machines.
            Machine::RegisterUnknownMachines names;
            Step::MachineStatusList list;
            int dispatched = 0;
            Element *into = &list;
            // Only 158 has an integer between the step id and the list; reading one for 160 would
            // take it out of the list's own data. sendTreeReport() writes the same layout.
            if ((number == kTreeStatus && !c.route(dispatched)) ||
                !Element::route_decode(c, into) || !c.skipRequest())
                return false;
            // Tree reports are scripted by request number, not by state, as one report can hold
            // several states: answer(id, "158", 0) sets the reply to 158.
            int ack = script->next(id + " " + std::to_string(number), id + " *");
            record(eventsPath, std::to_string(number) + " " + id +
                                   pairsText(list, number == kTreeAcct) + " ack " +
                                   std::to_string(ack));
            if (!reply(c, ack)) return false;
            if (ack == 99) {
                int networks = -1;
                c.decode();
                if (!c.route(networks)) return false;
                record(eventsPath, "networks " + std::to_string(networks));
            }
            return true;
        }
        if (number == kMpichTerminateStep) {
            string message;
            if (!c.route(message) || !c.skipRequest()) return false;
            std::string text = message.c_str();
            // The newline that ends the message is cut off so that the event stays on one line.
            if (!text.empty() && text.back() == '\n') text.pop_back();
            record(eventsPath, "166 " + id + " " + text);
            // This request gets no reply; true keeps the connection.
            return true;
        }
        if (number == kSendJobStep) {
            std::unique_ptr<StartOrder> order;
            {
                // The order is copied under the lock and the job is built and sent from the copy,
                // so a slow peer does not block the other users of the script, and a later
                // serveJob() does not change a job on its way.
                std::lock_guard<std::mutex> guard(script->lock);
                if (script->job) order = std::make_unique<StartOrder>(*script->job);
            }
            if (!order || !c.skipRequest()) return false;
            // Recorded before the job is sent, so the event shows that the request came in, not
            // that the job reached the peer.
            record(eventsPath, "88 " + id);
            Job *job = buildOrderJob(*order);
            Element *element = job;
            int one = 1, ack = 0;
            c.encode();
            // Two records go out, the integer 1 and then the job. The peer's reply must arrive for
            // the exchange to count, but its value is not looked at.
            const bool sent = c.route(one) && c.endofrecord(1) && c.route(element) &&
                              c.endofrecord(1);
            // Drops this function's reference once the job is written; neither job nor element may
            // be used below.
            job->rel_ref("standin start order");
            c.decode();
            return sent && c.skiprecord() && c.route(ack);
        }
        if (number == kAcctUpdate) {
            Element *element = nullptr;
            if (!Element::route_decode(c, element)) return false;
            std::unique_ptr<Element, void (*)(Element *)> held(element,
                                                               [](Element *e) { e->deallocate(); });
            auto *status = dynamic_cast<Status *>(element);
            if (!status || !c.skipRequest()) return false;
            DispatchUsage *usage = status->dispatchUsage();
            // A status without dispatch usage is recorded with -1 for both the time and the
            // events.
            long utime = usage ? static_cast<long>(usage->jobUsage.ru.ru_utime.tv_sec) : -1;
            int events = usage ? usage->events().count() : -1;
            // Both keys are the same, so a "*" answer does not apply to usage updates;
            // answerUsage() is the way to script them.
            int ack = script->next(id + " usage", id + " usage");
            record(eventsPath, "60 " + id + " " + Status::stateName(status->state()) + " utime " +
                                   std::to_string(utime) + " events " + std::to_string(events) +
                                   " ack " + std::to_string(ack));
            return reply(c, ack);
        }
        return readToEnd(c);
    };
    listener_ = std::make_unique<BackgroundListener>("127.0.0.1", Listener{"schedd", port, answer},
                                                     eventsPath);
}

// Adds to the end of the queue and does not replace earlier answers. The state "*" matches the job
// statuses and tree reports of the step that have no answers of their own.
void StatusSink::answer(const std::string &stepId, const std::string &state, int ack) {
    std::lock_guard<std::mutex> guard(script_->lock);
    script_->answers[stepId + " " + state].push_back(ack);
}

// Keeps a copy that replaces the previous order. It is served to each later request 88, whatever
// step id that asks for.
void StatusSink::serveJob(const StartOrder &order) {
    std::lock_guard<std::mutex> guard(script_->lock);
    script_->job = std::make_unique<StartOrder>(order);
}

void StatusSink::answerUsage(const std::string &stepId, int ack) {
    answer(stepId, "usage", ack);
}

namespace {
// Writes a request whose body is the step id alone and leaves the connection open for the caller,
// who switches it to decoding if an answer is due. Null when connecting or writing failed.
std::unique_ptr<ConnectionStream> request(int port, int number, const std::string &stepId,
                                          const char *from = "127.0.0.1") {
    auto c = connectFrom(from, "127.0.0.1", port);
    if (!c) return nullptr;
    string id(stepId.c_str());
    c->encode();
    if (!Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_SCHEDD, ZQ_ROUTE_STARTD, number),
                                 210) ||
        !c->route(id) || !c->endofrecord(1))
        return nullptr;
    return c;
}
}  // namespace

bool sendRmStartdFiles(int port, const std::string &stepId) {
    // True means only that the request was written: no answer is read, and the connection goes
    // away with the temporary.
    return request(port, 17, stepId) != nullptr;
}

namespace {
// The message sent and its answer read; the connection, or null when no
// answer came.
std::unique_ptr<ConnectionStream> communique(int port, const std::function<bool(ZqStream &)> &body,
                                             int &answer) {
    auto c = connectFrom("127.0.0.1", "127.0.0.1", port);
    if (!c) return nullptr;
    c->encode();
    if (!Connection::writeHeader(
            *c, RouteFlag::make(ZQ_ROUTE_SCHEDD, ZQ_ROUTE_STARTD, HierarchicalCommunique::kMessage),
            210) ||
        !body(*c) || !c->endofrecord(1))
        return nullptr;
    c->decode();
    if (!c->skiprecord() || !c->route(answer)) return nullptr;
    return c;
}
}  // namespace

CommuniqueReply sendCommuniqueBody(int port, const std::function<bool(ZqStream &)> &body) {
    CommuniqueReply reply;
    int answer = 0;
    auto c = communique(port, body, answer);
    // Without an answer the reply goes back as it was constructed, and whether the daemon closed
    // is not examined.
    if (!c) return reply;
    reply.answer = answer;
    // Nothing more is due: a closed connection reads its end at once.
    char byte = 0;
    // recv() returns 0 only at the end of the stream, so a further byte (1) or an error (-1) both
    // leave closed false.
    reply.closed = ::recv(c->get_fd(), &byte, 1, 0) == 0;
    return reply;
}

namespace {
// The payload to this machine alone, "localhost" the originator too; flag
// 1 has it delivered on arrival, 0 once the message is forwarded.
bool sendPayload(int port, Element *payload, int flag) {
    int answer = 0;
    auto c = communique(
        port,
        [&](ZqStream &s) {
            string originator("localhost"), machine("localhost");
            // The count is that of the machine names that follow, here one; naming more machines
            // means changing both together.
            int from = ZQ_ROUTE_SCHEDD, to = ZQ_ROUTE_STARTD, fanout = 2, node = 0, count = 1;
            Element *element = payload;
            return s.route(originator) && s.route(from) && s.route(to) && s.route(flag) &&
                   s.route(fanout) && s.route(node) && s.route(count) && s.route(machine) &&
                   s.route(element);
        },
        answer);
    // Any answer other than 1 counts as refused, the same as no answer.
    return c && answer == 1;
}
}  // namespace

bool sendTreeCommand(int port, const std::string &stepId, int code, int64_t dispatchTime,
                     const int *value, int preempt) {
    auto *command = HierJobCmd::createHierJobCmd();
    // The reference taken here keeps the command alive until the message is written and answered;
    // the release at the end pairs with it.
    command->get_ref("sendTreeCommand");
    command->stepId = stepId.c_str();
    command->command = code;
    command->dispatchTime = dispatchTime;
    // Presence is sent apart from the value because 0 is a real value: a null pointer gives 0 and
    // 0, a pointer to 0 gives 1 and 0.
    command->valuePresent = value ? 1 : 0;
    command->value = value ? *value : 0;
    command->preempt = preempt;
    bool taken = sendPayload(port, command, 0);
    command->rel_ref("sendTreeCommand");
    return taken;
}

bool sendMasterPort(int port, const std::string &stepId, int masterPort,
                    const std::string &masterHost) {
    auto *payload = HierMasterPort::createHierMasterPort();
    payload->get_ref("sendMasterPort");
    payload->stepId = stepId.c_str();
    payload->masterPort = masterPort;
    payload->masterHost = masterHost.c_str();
    // Flag 1 asks for delivery on arrival, unlike the 0 that sendTreeCommand() passes.
    bool taken = sendPayload(port, payload, 1);
    payload->rel_ref("sendMasterPort");
    return taken;
}

// Returns the daemon's answer unchanged; kNoReply stands for a failure at any step before it, from
// connecting to reading.
int sendInitiateExec(int port, const std::string &stepId, const char *from) {
    auto c = connectFrom(from, "127.0.0.1", port);
    if (!c) return kNoReply;
    string id(stepId.c_str());
    c->encode();
    if (!Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_SCHEDD, ZQ_ROUTE_STARTD, 64), 210) ||
        !c->route(id) || !c->endofrecord(1))
        return kNoReply;
    int answer = 0;
    c->decode();
    if (!c->skiprecord() || !c->route(answer)) return kNoReply;
    return answer;
}

int sendTreeReport(int port, const TreeReport &report) {
    auto c = connectFrom(report.from.c_str(), "127.0.0.1", port);
    if (!c) return kNoReply;
    string id(report.stepId.c_str());
    Step::MachineStatusList list;
    for (const auto &[name, state] : report.pairs) {
        ZqMachine *m = Machine::add_machine(string(name.c_str()));
        auto *status = new Status;
        status->state(state);
        // Only the accounting report carries usage, so each of its statuses gets one with a
        // "running" event to be counted on the other side.
        if (report.code == kTreeAcct) {
            auto *usage = new DispatchUsage;
            usage->update_event(1, string("running"), 1);
            status->dispatchUsage(usage);
        }
        Step::MachineStatusList::cursor_t cursor = nullptr;
        list.associations.insert_last(new Step::MachineStatusList::AttributedAssociation(m, status),
                                      cursor);
    }
    int dispatched = static_cast<int>(report.dispatchTime);
    Element *element = &list;
    c->encode();
    // A truncated report keeps the header, the step id and, for 158, the time, but ends the record
    // where the list should start, so the receiver fails while decoding it.
    bool sent = Connection::writeHeader(
                    *c, RouteFlag::make(ZQ_ROUTE_STARTD, ZQ_ROUTE_STARTD, report.code), 210) &&
                c->route(id) && (report.code != kTreeStatus || c->route(dispatched)) &&
                (report.truncated || c->route(element)) && c->endofrecord(1);
    // A whole 158 report is closed by a second, empty record; 160 has just the one.
    if (sent && report.code == kTreeStatus && !report.truncated) sent = c->endofrecord(1);
    int answer = 0;
    c->decode();
    if (!sent || !c->skiprecord() || !c->route(answer)) return kNoReply;
    return answer;
}

int sendCompleteJob(int port, const std::string &stepId) {
    auto c = request(port, 89, stepId);
    if (!c) return kNoReply;
    int answer = 0;
    c->decode();
    if (!c->skiprecord() || !c->route(answer)) return kNoReply;
    return answer;
}
int sendStepOrder(int port, const StepOrder &order) {
    auto c = connectFrom(order.from.c_str(), "127.0.0.1", port);
    if (!c) return kNoReply;
    string id(order.stepId.c_str());
    int dispatch = order.dispatchTime;
    c->encode();
    if (!Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_SCHEDD, ZQ_ROUTE_STARTD, order.code),
                                 210) ||
        !c->route(id) || (order.code == 55 && !c->route(dispatch)) || !c->endofrecord(1))
        return kNoReply;
    // Preempt and resume are not answered: the daemon closes the
    // connection once the order, and the end of the requests, are read.
    if (order.code == 95 || order.code == 96) {
        ::shutdown(c->get_fd(), SHUT_WR);
        char byte = 0;
        return ::recv(c->get_fd(), &byte, 1, 0) == 0 ? 0 : kNoReply;
    }
    int answer = 0;
    c->decode();
    if (!c->skiprecord() || !c->route(answer)) return kNoReply;
    return answer;
}
}  // namespace standin
