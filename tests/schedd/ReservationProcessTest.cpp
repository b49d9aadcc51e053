// Reservations against the real daemon: a client's request forwarded to
// the central manager's stand-in and its answer back; the manager's
// changes, removals, step bindings and full exchanges from its own address
// (and forged from another machine); what the reservation queue holds
// after kill -9.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "runtime/model/Job.h"
#include "runtime/model/ModelTypes.h"
#include "runtime/model/Reservation.h"
#include "runtime/model/ReservationParms.h"
#include "runtime/model/Step.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/net/Socket.h"
#include "runtime/store/JobQueue.h"
#include "runtime/store/ReservationQueue.h"
#include "schedd/ScheddModel.h"
#include "testing/DispatchSite.h"
#include "testing/JobControlClient.h"
#include "testing/ManagerStandin.h"
#include "testing/ReservationClient.h"
#include "testing/SubmitStandinSite.h"

namespace {
using standin::ControlOrder;
using standin::elementField;
using standin::intField;
using standin::textField;

constexpr long kWaitMs = 20000;
const char *const kFiltered = "Filter prevented transaction from executing";

class ReservationSite : public standin::DispatchSite {
  public:
    ReservationSite() : standin::DispatchSite({TARV_SCHEDD, CM_STANDIN, STARTD_STANDIN}) {
        Connection::Limits l;
        l.receiveTimeoutMs = kWaitMs;
        l.sendTimeoutMs = kWaitMs;
        l.connectTimeoutMs = 5000;
        Connection::setLimits(l);
    }
    ~ReservationSite() {
        if (!::testing::Test::HasFailure()) return;
        std::ifstream in(site.log());
        std::string line;
        while (std::getline(in, line))
            if (line.find("RES") != std::string::npos || line.find("131") != std::string::npos || line.find("123") != std::string::npos || line.find("eserv") != std::string::npos)
                std::cerr << line << "\n";
        std::ifstream events(cmEvents());
        while (std::getline(events, line))
            if (line.rfind("reservation", 0) == 0) std::cerr << "cm: " << line << "\n";
    }
    std::vector<int> cm(const ControlOrder &order, const char *from = standin::kSiteCmAddress) {
        return standin::cmOrder(from, site.streamPort(), order);
    }
    bool logHas(const std::string &text, int times = 1) {
        return standin::waitForLines(site.log(), text, times);
    }
    int logCount(const std::string &text) { return standin::countLines(site.log(), text); }
    bool restartHard() { return daemon->killHard(kWaitMs) && start(); }
    // How the central manager's stand-in answers the next requests.
    void cmAnswers(const std::string &word) {
        std::ofstream(cmEvents() + ".reservation") << word << "\n";
    }
};

ControlOrder order(int number, std::vector<standin::OrderField> fields, int answers = 1) {
    ControlOrder o;
    o.number = number;
    o.fields = std::move(fields);
    o.answers = answers;
    return o;
}

Reservation *reservation(const std::string &id, int number, int updates = 0) {
    auto *r = new Reservation(string(id.c_str()));
    r->number = number;
    r->updateCount = updates;
    r->owner = "alice";
    r->duration = 600;
    return r;
}

Element *intList(const std::vector<int> &numbers) {
    std::vector<Element *> items;
    for (int n : numbers) items.push_back(Element::allocate_int(n));
    return Element::allocate_array(std::move(items));
}

// "id updates canceled..." of a reservation, for comparisons.
std::string shape(Reservation &r) {
    std::string text = std::string(r.id().c_str()) + " " + std::to_string(r.updateCount);
    for (int c : r.canceledOccurrences) text += " c" + std::to_string(c);
    return text;
}

// SendAllReservations (131) as the central manager: the shapes of what the
// daemon sent and what ended it, then the manager's reservations, ended by
// the element given.
std::vector<std::string> exchangeAll(ReservationSite &s, const std::vector<Reservation *> &theirs,
                                     Element *ending) {
    std::vector<std::string> sent;
    const std::string end = standin::exchangeReservations(
        standin::kSiteCmAddress, s.site.streamPort(),
        [&sent](Reservation &r) { sent.push_back(shape(r)); }, theirs, ending);
    for (Reservation *r : theirs) delete r;
    sent.push_back(end);
    return sent;
}

// The stopped daemon's reservation queue: the shape of each record.
std::vector<std::string> stored(ReservationSite &s) {
    ReservationQueue q((s.site.spool() + "/reservation_queue").c_str(), O_RDWR, 0660, nullptr);
    std::vector<std::string> out;
    q.scan([&](Reservation *r) {
        out.push_back(shape(*r));
        r->deallocate();
        return 0;
    });
    return out;
}

using Shapes = std::vector<std::string>;

// The manager's full exchange merges its reservations into the daemon's:
// an unknown one stored, a known one replaced, an omitted one kept; a list
// that ends with something other than an integer still applies what came
// before; changes of a whole reservation and of one occurrence; removals
// of the whole, of listed occurrences and of the current one; each as the
// queue file keeps it across kill -9. Orders from another machine and cut
// or unknown ones change nothing.
TEST(ReservationProcess, TheCentralManagersChangesReachTheTreeAndTheQueue) {
    ReservationSite s;
    ASSERT_TRUE(s.ok);
    const std::string a = "cm.5.r", b = "cm.9.r";
    // Nothing held: only the end marker goes; both of the manager's come in.
    EXPECT_EQ(exchangeAll(s, {reservation(a, 5), reservation(b, 9)}, Element::allocate_int(0)),
              (Shapes{"end -1"}));
    // Omitted b is kept, a replaced; a text where the integer should be
    // ends the list after a was applied.
    EXPECT_EQ(exchangeAll(s, {reservation(a, 5, 2)}, Element::allocate_string(string("x"))),
              (Shapes{a + " 0", b + " 0", "end -1"}));
    EXPECT_TRUE(s.logHas("RES_SYNC: Received unexpected data type"));
    ASSERT_TRUE(s.restartHard());
    EXPECT_EQ(exchangeAll(s, {}, Element::allocate_int(0)), (Shapes{a + " 2", b + " 0", "end -1"}));
    // New reservation numbers continue above what the manager sent (once
    // the manager lets the daemon's queue towards it go again).
    EXPECT_EQ(s.cm(order(118, {})), (std::vector<int>{1}));
    s.cmAnswers("0");
    ControlOrder make = order(123, {elementField(new ZqMakeReservationParms)}, 2);
    std::vector<int> made = standin::apiOrderAs(s.site.unixPath(), "", make);
    delete make.fields[0].element;
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0], 0);
    EXPECT_GT(made[1], 9);

    // A whole change; an occurrence of a reservation the daemon lacks.
    Reservation *changed = reservation(b, 9, 3);
    EXPECT_EQ(s.cm(order(124, {elementField(changed)})), (std::vector<int>{0}));
    Reservation *stray = reservation("cm.77.r", 77);
    stray->occurrenceMarker = 2;
    EXPECT_EQ(s.cm(order(124, {elementField(stray)})), (std::vector<int>{0}));
    EXPECT_TRUE(s.logHas("failed to find reservation  cm.77.r in"));
    // Forged from another machine: refused unread.
    Reservation *forged = reservation(b, 9, 99);
    const int before = s.logCount(kFiltered);
    ControlOrder unanswered = order(124, {elementField(forged)}, 0);
    s.cm(unanswered, standin::kStartdNodes[0]);
    EXPECT_TRUE(s.logHas(kFiltered, before + 1));
    delete changed;
    delete stray;
    delete forged;

    // Removals: an unknown id, a cut order, listed occurrences, the whole.
    ElementHolder noList(intList({}));
    EXPECT_EQ(s.cm(order(125, {textField("cm.1.r"), intField(0), intField(0),
                               elementField(noList.get())})),
              (std::vector<int>{-1}));
    EXPECT_EQ(s.cm(order(125, {textField(a), intField(0)})), (std::vector<int>{-1}));
    Element *listed = intList({3, 5});
    EXPECT_EQ(s.cm(order(125, {textField(a), intField(0), intField(1), elementField(listed)})),
              (std::vector<int>{0}));
    listed->deallocate();
    Element *again = intList({5, 3, -1});
    EXPECT_EQ(s.cm(order(125, {textField(a), intField(0), intField(1), elementField(again)})),
              (std::vector<int>{0}));
    again->deallocate();
    Element *none = intList({});
    EXPECT_EQ(s.cm(order(125, {textField(b), intField(0), intField(0), elementField(none)})),
              (std::vector<int>{0}));
    none->deallocate();
    ASSERT_TRUE(s.restartHard());
    EXPECT_EQ(exchangeAll(s, {}, Element::allocate_int(0)), (Shapes{a + " 2 c3 c5", "end -1"}));
    ASSERT_EQ(s.daemon->killHard(kWaitMs), true);
    EXPECT_EQ(stored(s), (Shapes{a + " 2 c3 c5"}));
}

// A recurring reservation whose occurrence runs now: a removal of the
// current occurrence (an empty list) removes the whole reservation.
TEST(ReservationProcess, RemovingTheCurrentOccurrenceRemovesTheReservation) {
    ReservationSite s;
    ASSERT_TRUE(s.ok);
    Reservation *running = reservation("cm.3.r", 3);
    running->startTime = time(nullptr) - 7200 - 60;  // the third occurrence began a minute ago
    running->recurrence = 3600;
    EXPECT_EQ(exchangeAll(s, {running}, Element::allocate_int(0)), (Shapes{"end -1"}));
    Element *empty = intList({});
    EXPECT_EQ(s.cm(order(125, {textField("cm.3.r"), intField(0), intField(1),
                               elementField(empty)})),
              (std::vector<int>{0}));
    empty->deallocate();
    EXPECT_EQ(exchangeAll(s, {}, Element::allocate_int(0)), (Shapes{"end -1"}));
    ASSERT_TRUE(s.daemon->killHard(kWaitMs));
    EXPECT_EQ(stored(s), Shapes{});
}

// A client's request reaches the central manager with the number this
// daemon gave it and the user the connection proved; the client gets the
// manager's answer, and -8 when the manager never answers (three
// attempts, one give-up line).
TEST(ReservationProcess, ARequestGoesToTheCentralManagerAndItsAnswerBack) {
    ReservationSite s;
    ASSERT_TRUE(s.ok);
    const std::string host = Socket::localHostName().c_str();
    auto ask = [&](const std::string &claimedUser) {
        auto *request = new ZqMakeReservationParms;
        request->user = claimedUser.c_str();  // a claim: the daemon fills in the proved user
        request->administrator = 0;
        request->duration = 600;
        ControlOrder o = order(123, {elementField(request)}, 2);
        std::vector<int> answers = standin::apiOrderAs(s.site.unixPath(), "", o);
        delete request;
        return answers;
    };
    struct Case {
        const char *manager;
        int result;
        int attempts;
    } cases[] = {{"0", 0, 1}, {"-3", -3, 1}, {"silent", -8, 3}};
    int requests = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.manager);
        s.cmAnswers(c.manager);
        std::vector<int> answers = ask("mallory");
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0], c.result);
        requests += c.attempts;
        EXPECT_TRUE(standin::waitForLines(
            s.cmEvents(), "reservation " + std::to_string(answers[1]) + " " + host + " root 0 0 -",
            c.attempts));
        EXPECT_EQ(standin::countLines(s.cmEvents(), "reservation "), requests);
    }
    EXPECT_EQ(s.logCount("to CM 3 times. Giving up."), 1);
    EXPECT_EQ(standin::countLines(s.cmEvents(), " mallory "), 0);
    // A request that cannot be read is not answered; the next is served.
    EXPECT_EQ(standin::apiOrderAs(s.site.unixPath(), "", order(123, {intField(4)}, 2)).size(), 0u);
    EXPECT_TRUE(s.logHas("Cannot receive reservation request."));
    s.cmAnswers("0");
    EXPECT_EQ(ask("root")[0], 0);
}

// JobBind from the central manager: the step takes the reservation, the
// binding method 8 when 8 was sent and 4 otherwise, stored before kill -9;
// an unknown step and a bind from another machine change nothing.
TEST(ReservationProcess, JobBindStoresTheStepsReservationAndMethod) {
    ReservationSite s;
    ASSERT_TRUE(s.ok);
    const std::string eight = s.submitStep(), seven = s.submitStep();
    ASSERT_FALSE(eight.empty());
    EXPECT_EQ(s.cm(order(126, {textField(eight), textField("cm.4.r"), intField(8)})),
              (std::vector<int>{0}));
    EXPECT_EQ(s.cm(order(126, {textField(seven), textField("cm.5.r"), intField(7)})),
              (std::vector<int>{0}));
    EXPECT_EQ(s.cm(order(126, {textField("nowhere.1.0"), textField("cm.6.r"), intField(8)})),
              (std::vector<int>{0}));
    EXPECT_TRUE(s.logHas("RES: JobBindCmd: Cannot find step nowhere.1.0."));
    const int before = s.logCount(kFiltered);
    ControlOrder forged = order(126, {textField(seven), textField("cm.9.r"), intField(8)}, 0);
    s.cm(forged, standin::kStartdNodes[0]);
    EXPECT_TRUE(s.logHas(kFiltered, before + 1));
    ASSERT_TRUE(s.daemon->killHard(kWaitMs));
    installScheddModel();
    std::map<std::string, std::pair<std::string, int>> steps;
    JobQueue queue(
        s.site.queuePath().c_str(), O_RDONLY, 0, [](const char *) {}, JobQueue::JOB_QUEUE);
    queue.scan([&steps](Job *job) {
        JobStep::Cursor cursor = nullptr;
        for (Step *st = job->getFirstJobStep(cursor); st; st = job->getNextJobStep(cursor))
            steps[st->id().c_str()] = {st->reservationId().c_str(), st->reservationBinding()};
        job->deallocate();
        return 0;
    });
    EXPECT_EQ(steps[eight], (std::pair<std::string, int>{"cm.4.r", 8}));
    EXPECT_EQ(steps[seven], (std::pair<std::string, int>{"cm.5.r", 4}));
}
}  // namespace
