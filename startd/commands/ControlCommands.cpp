/*
 * Decides who may give the daemon control orders or queries, and carries them out. The
 * commandFilter methods compare the sending machine with the expected one and return 0 to admit or
 * 1 to refuse, with refuse() logging the reason and breaking the connection. The do_command
 * methods pass their orders to DaemonWideOrders, the local machine object or the starter table.
 * Where a request has parameters they arrive as one Element, whose type is checked before it is
 * cast. The two queries then answer on the same stream once their input has been read.
 */
#include "startd/commands/ControlCommands.h"

#include <climits>
#include <cstdlib>

#include <strings.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/model/Element.h"
#include "runtime/model/Job.h"
#include "runtime/model/QueryParms.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/Connection.h"
#include "runtime/net/PeerIdentity.h"
#include "runtime/net/PeerMachine.h"
#include "runtime/net/Socket.h"
#include "runtime/stream/ZqStream.h"
#include "startd/DaemonWideOrders.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"

namespace {
constexpr uint64_t kTrace = 0x20000000000;
constexpr uint64_t kFlow = 0x100000;
constexpr int kEndOfJobs = 9;

// Elements are given up through deallocate() and not through delete. With Owned, the early returns
// in the handlers do this without further code.
struct Deallocate {
    void operator()(Element *e) const { e->deallocate(); }
};
template <class T>
using Owned = std::unique_ptr<T, Deallocate>;

// Case is ignored, so NodeA equals nodea. An empty first name matches nothing, which keeps an
// unidentified sender from equalling an empty host name.
bool sameHost(const string &a, const string &b) {
    return !a.empty() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Whether the machine named by manager (by its name or an alias) is sender.
bool isManager(const string &manager, const string &sender) {
    // Comparing the names first spares the machine lookup in the plain case. The lookup covers
    // aliases, and the reference it returns is given back before the result is used.
    if (sameHost(manager, sender)) return true;
    ZqMachine *m = manager.empty() ? nullptr : Machine::find_machine(manager, 1);
    if (!m) return false;
    const bool same = m->answersTo(sender);
    m->rel_ref("bool isManager(const string&, const string&)");
    return same;
}

// The reason is added after a colon only when there is one, and an empty sender is logged as "The
// sender". Only a ConnectionStream can be marked broken; for another kind of stream the refusal is
// just logged.
void refuse(InboundTransAction &t, const char *what, const string &sender, const string &why,
            const char *expected) {
    dprintfx(D::ALWAYS, "%s: %s is not %s%s%s; the request is refused.\n", what,
             sender.empty() ? "The sender" : sender.c_str(), expected, why.empty() ? "" : ": ",
             why.c_str());
    if (auto *c = dynamic_cast<ConnectionStream *>(&t.stream())) c->markBroken();
}

// The record of a class order or an accounting event: the master's
// control parameters, or null (logged by the caller).
Owned<ControlParms> readControlParms(ZqStream &s) {
    s.decode();
    Element *element = nullptr;
    if (!Element::route_decode(s, element) || !element) return nullptr;
    // This check is what makes the static_cast below valid. An element of another type has no
    // Owned holder yet, so it is given up by hand.
    if (element->sub_type() != ZQ_TYPE_CONTROL_PARMS) {
        element->deallocate();
        return nullptr;
    }
    return Owned<ControlParms>(static_cast<ControlParms *>(element));
}

// Drain and resume differ only in the log texts and the machine method called. The class names
// arrive in the hosts list of the control parameters, and an empty list changes nothing.
void classOrder(ZqStream &s, bool drain) {
    dprintfx(kTrace, drain ? "@@@ DrainClass\n" : "@@@ ResumeClass\n");
    Owned<ControlParms> parms = readControlParms(s);
    if (!parms) {
        dprintfx(D::ALWAYS, drain ? "Startd: Cannot receive drain class parameters, command not "
                                    "executed.\n"
                                  : "Startd: Cannot receive resume class parameters, command not "
                                    "executed.\n");
        return;
    }
    if (parms->hosts.empty()) {
        dprintfx(D::ALWAYS, drain ? "Startd: No drain class list specified, command not executed.\n"
                                  : "Startd: No resume class list specified, command not "
                                    "executed.\n");
        return;
    }
    static const char *const label = "void classOrder(ZqStream&, bool)";
    // The machine comes with a reference under this label, which has to go back after the order.
    // The report is requested last, when the machine already has its new state.
    StartdMachine *machine = StartdMachine::local(label);
    if (!machine) return;
    if (drain)
        machine->drain_class(parms->hosts);
    else
        machine->resume_class(parms->hosts);
    machine->rel_ref(label);
    if (Startd *d = Startd::theStartd) d->reportSoon();
}
}  // namespace

// Admits a sender whose host name is that of this machine. If the peer could not be named, the
// empty name fails the comparison and the request is refused.
int MasterControlInbound::commandFilter() {
    if (InboundStartd::commandFilter()) return 1;
    string why;
    const string sender = PeerMachine::of(peer(), why);
    if (sameHost(sender, Socket::localHostName())) return 0;
    refuse(*this, "CONTROL", sender, why, "this machine's master");
    return 1;
}

// This order and the resume, flush and suspend orders below carry no parameters: their handlers
// read nothing from the stream and write no answer to it.
void DrainInboundTransaction::do_command() {
    dprintfx(kTrace, "@@@ DrainStartd\n");
    DaemonWideOrders::drain();
}

void ResumeInboundTransaction::do_command() {
    dprintfx(kTrace, "@@@ ResumeStartd\n");
    DaemonWideOrders::resume();
}

void FlushInboundTransaction::do_command() {
    dprintfx(kTrace, "@@@ FlushStartd\n");
    DaemonWideOrders::flush();
}

void SuspendInboundTransaction::do_command() {
    dprintfx(kTrace, "@@@ SuspendStartd\n");
    DaemonWideOrders::suspend();
}

void DrainClassInboundTransaction::do_command() { classOrder(*stream_, true); }

void ResumeClassInboundTransaction::do_command() { classOrder(*stream_, false); }

// The event name is the first entry of the hosts list; further entries are ignored. It becomes the
// label under which the usage of the running steps is recorded, provided that job accounting is
// on.
void AcctEventCommand::do_command() {
    dprintfx(kTrace, "@@@ AcctEventStartd\n");
    Owned<ControlParms> parms = readControlParms(*stream_);
    if (!parms) {
        dprintfx(D::ALWAYS, "Startd: Cannot receive event parameters, command not executed.\n");
        return;
    }
    if (parms->hosts.empty()) {
        dprintfx(D::ALWAYS, "Startd: No event specified, command not executed.\n");
        return;
    }
    if (Startd *d = Startd::theStartd) d->starterTable().job_usage(2, parms->hosts[0].c_str());
}

// The region manager is asked for at each request, so a change of manager takes effect with the
// next one. Without a daemon object there is nothing to compare with and the request is refused.
int RegionManagerInbound::commandFilter() {
    if (InboundStartd::commandFilter()) return 1;
    string why;
    const string sender = PeerMachine::of(peer(), why);
    Startd *d = Startd::theStartd;
    if (!sender.empty() && d && isManager(d->regionalManager(), sender)) return 0;
    refuse(*this, "HB", sender, why, "this machine's region manager");
    return 1;
}

// Tries the central manager the daemon currently has, then the ones the cluster configuration
// lists. A listed manager is therefore admitted even while the daemon still names another one.
int CentralManagerInbound::commandFilter() {
    if (InboundStartd::commandFilter()) return 1;
    string why;
    const string sender = PeerMachine::of(peer(), why);
    Startd *d = Startd::theStartd;
    if (!sender.empty() && d) {
        if (isManager(d->centralManager(), sender)) return 0;
        ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
        if (c)
            for (const string &cm : c->centralManagers())
                if (isManager(cm, sender)) return 0;
    }
    refuse(*this, what(), sender, why, "a central manager of the cluster");
    return 1;
}

void VerifyActiveInboundTransaction::do_command() {
    dprintfx(kTrace, "@@@ VerifyStartdCmd\n");
    dprintfx(kFlow, "VERIFY_ACTIVE: Central manager indicates recovery action is necessary.\n");
    dprintfx(kFlow, "VERIFY_ACTIVE: Verifying all active job steps in READY state.\n");
    if (Startd *d = Startd::theStartd) d->starterTable().verifySteps();
}

namespace {
// The user whose steps alone the asker may see; empty: every step.
bool querier(InboundTransAction &t, string &user) {
    // The machine is tried first: one with a stanza in the configuration, or this host itself,
    // leaves user empty and so sees every step. Otherwise a local process with a known user name
    // is limited to that user's steps. With neither, the result is false and the caller answers
    // with no step.
    const PeerIdentity &who = currentPeerIdentity();
    string why;
    const string machine = PeerMachine::of(t.peer(), why);
    if (!machine.empty()) {
        ZqConfig *config = ZqConfig::current();
        ZqMachineStanza *stanza = config ? config->findMachine(machine) : nullptr;
        // Only the existence of the stanza matters, so its reference goes back at once and the
        // pointer is merely tested afterwards.
        if (stanza) stanza->rel_ref("bool querier(InboundTransAction&, string&)");
        if (stanza || sameHost(machine, Socket::localHostName())) return true;
    }
    if (who.source == PeerIdentity::Source::LocalProcess && !who.userName.empty()) {
        user = who.userName;
        return true;
    }
    return false;
}
}  // namespace

// Collects the matching steps, each with a reference, and then sends their jobs. Failed reads and
// refused askers take the same way to the end with an empty list, so they still get the closing
// integer.
void QueryJobInboundTransaction::do_command() {
    static const char *const label = "virtual void QueryJobInboundTransaction::do_command()";
    dprintfx(kFlow, "Startd received QUERY JOB command.\n");
    dprintfx(kTrace, "@@@ queryJobs\n");
    stream_->decode();
    Element *element = nullptr;
    const bool read = Element::route_decode(*stream_, element) && element &&
                      element->sub_type() == ZQ_TYPE_QUERY_PARMS;
    // The element has one owner in each case: parms when its type is right, otherwise the explicit
    // deallocate on the next line.
    Owned<QueryParms> parms(read ? static_cast<QueryParms *>(element) : nullptr);
    if (!read && element) element->deallocate();
    std::vector<StartdStep *> found;
    string onlyUser;
    if (!read) {
        dprintfx(D::ALWAYS, "QUERY: Cannot receive command parameters.\n");
    } else if (!querier(*this, onlyUser)) {
        dprintfx(D::ALWAYS, "QUERY: The asker proved neither a machine of the cluster nor a local "
                            "user; no step is answered.\n");
    } else if ((parms->flags & QueryParms::BY_STEP_ID) && Startd::theStartd) {
        // Step ids come first: a request with both flags set is answered by step id and its
        // process ids are not looked at.
        for (const string &id : parms->stepIds) {
            dprintfx(kFlow, "QUERY: Starting QUERY_STEPID.\n");
            dprintfx(kFlow, "QUERY: Looking for stepid %s.\n", id.c_str());
            StartdStep *step = Startd::theStartd->starterTable().getEntry(id, label);
            if (!step) continue;
            // A step of another user is skipped like an unknown id. The reference from getEntry
            // must go back here, since only steps in found are released later.
            if (!onlyUser.empty() && !(step->userName() == onlyUser)) {
                StartdStep::rel_ref(step, label);
                continue;
            }
            dprintfx(kFlow, "QUERY: Found job %s.\n", id.c_str());
            found.push_back(step);
        }
    } else if ((parms->flags & QueryParms::BY_PROCESS_ID) && Startd::theStartd) {
        for (const string &text : parms->processIds) {
            dprintfx(kFlow, "QUERY: Starting QUERY_PROCID.\n");
            char *end = nullptr;
            const long pid = std::strtol(text.c_str(), &end, 10);
            // Accepts a text only if all of it is a number that fits an int. An empty text leaves
            // end at the start, and "12x" leaves end at the x. The range check comes before the
            // cast; where long has 64 bits, 4294967297 would otherwise turn into pid 1.
            const bool number = end != text.c_str() && !*end && pid <= INT_MAX && pid >= INT_MIN;
            dprintfx(kFlow, "QUERY: Looking for pid %d.\n", number ? static_cast<int>(pid) : 0);
            // Negative pids, 0 and 1 are not looked up, since none of them can be a process of a
            // step.
            if (!number || pid <= 1) continue;
            StartdStep *step = Startd::theStartd->getStepFromPID(static_cast<int>(pid), label);
            if (!step) continue;
            if (!onlyUser.empty() && !(step->userName() == onlyUser)) {
                StartdStep::rel_ref(step, label);
                continue;
            }
            dprintfx(kFlow, "QUERY: Found job %s.\n", step->id().c_str());
            found.push_back(step);
        }
    }
    stream_->encode();
    // The reference is given back only after the job has been sent, because the job is reached
    // through its step. A step without a job sends nothing.
    for (StartdStep *step : found) {
        if (Job *job = step->job()) stream_->route(static_cast<Element *>(job));
        StartdStep::rel_ref(step, label);
    }
    // A plain integer, 9, follows the last job, so the asker can tell the end of the list even
    // when no job was sent.
    ElementHolder end(Element::allocate_int(kEndOfJobs));
    if (!stream_->route(end.get()) || !stream_->endofrecord(1))
        dprintfx(D::ALWAYS,
                 read ? "Cannot send ending integer indicator, errno=%d.\n"
                      : " Cannot send ending integer indicator, errno=%d.\n",
                 errno);
}

// Answers with a single integer: 3 for a query by step id, 1 for another query flag. When the
// parameters cannot be read, the status is set to 0 and no integer is sent.
void RxbStatCommand::do_command() {
    dprintfx(0x20000, "RXB(RxbStatCommand): Processing RxbStatCommand.\n");
    dprintfx(kTrace, "@@@ QueryRxbStatCmd\n");
    stream_->decode();
    Element *element = nullptr;
    if (!Element::route_decode(*stream_, element) || !element ||
        element->sub_type() != ZQ_TYPE_QUERY_PARMS) {
        // route_decode may have produced an element of the wrong type; nothing owns it yet, so it
        // is given up here.
        if (element) element->deallocate();
        dprintfx(D::ALWAYS, "RXB(RxbStatCommand): Failure routing QueryParms.\n");
        setStatus(0);
        return;
    }
    Owned<QueryParms> parms(static_cast<QueryParms *>(element));
    int answer;
    if (parms->flags & QueryParms::BY_STEP_ID) {
        dprintfx(0x20000, "RXB(RxbStatCommand): Resources are not enforced for this machine.\n");
        answer = 3;
    } else {
        dprintfx(D::ALWAYS,
                 "RXB(RxbStatCommand): The query flag specified for this transaction is not "
                 "valid.\n");
        dprintfx(D::ALWAYS, "RXB(RxbStatCommand): Transaction not performed.\n");
        answer = 1;
    }
    stream_->encode();
    if (!stream_->route(answer) || !stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, "RXB(RxbStatCommand): Cannot send ack.\n");
        return;
    }
    stream_->endofrecord(1);
}
