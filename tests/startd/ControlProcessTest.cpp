// The master's control commands and the queries at a real execution
// daemon: each with its answer and its effect as the log and the central
// manager's stand-in show it; garbage and senders that may not send them
// change nothing and leave the next request served.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/model/Element.h"
#include "runtime/model/QueryParms.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "testing/ManagerStandin.h"
#include "testing/StartdSite.h"

namespace {
using standin::countLines;
using standin::waitForLines;

constexpr long kWaitMs = 20000;

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

enum class From { Master, OtherMachine, CentralManager };
using Body = std::function<bool(ConnectionStream &)>;

// The body keeps its own copy of list, since it runs after the caller's temporary may be gone. An
// empty list still sends a ControlParms, just one without hosts, which is how the missing-class
// and missing-event cases are made.
Body controlParms(const std::vector<std::string> &list) {
    return [list](ConnectionStream &c) {
        ControlParms p;
        for (const std::string &s : list) p.hosts.emplace_back(s.c_str());
        return c.route(static_cast<Element *>(&p)) != 0;
    };
}

Body queryParms(int flags, const std::vector<std::string> &ids) {
    return [flags, ids](ConnectionStream &c) {
        QueryParms p;
        p.flags = flags;
        for (const std::string &s : ids) p.stepIds.emplace_back(s.c_str());
        return c.route(static_cast<Element *>(&p)) != 0;
    };
}

// One int goes out where the daemon expects an encoded object. send still closes the record, so it
// is the decoding that fails and not the reading.
Body garbage() {
    return [](ConnectionStream &c) {
        int junk = 0x7fff1234;
        return c.route(junk) != 0;
    };
}

class ControlRun : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(site.ready());
        // The central manager is the machine 127.0.0.1 connections come
        // from (this host's "localhost" stanza).
        site.configure("POLLING_FREQUENCY = 3600\nPOLLS_PER_UPDATE = 1000\n"
                       "CENTRAL_MANAGER_LIST = localhost\n",
                       "    class = small(2) large\n    max_starters = 3\n");
        cm = site.startCentralManager(CM_STANDIN);
        ASSERT_TRUE(waitForLines(site.cmEvents(), "ready"));
        daemon = site.start(TARV_STARTD);
        ASSERT_TRUE(waitForLines(site.log(), "Listening on stream port")) << readFile(site.log());
        ASSERT_TRUE(waitForLines(site.cmEvents(), "collector 120")) << readFile(site.cmEvents());
    }

    std::unique_ptr<ConnectionStream> connect(From from) {
        int error = 0;
        switch (from) {
            case From::Master:
                return Connection::openUnix(site.unixPath().c_str(), SOCK_STREAM, &error);
            case From::OtherMachine:
                return standin::connectFrom("127.0.0.2", "127.0.0.1", site.streamPort(), &error);
            case From::CentralManager:
                return standin::connectFrom("127.0.0.1", "127.0.0.1", site.streamPort(), &error);
        }
        return nullptr;
    }

    // Sends one request; with reply, reads the answer's first record into
    // it (false when none came).
    bool send(From from, int number, const Body &body,
              const std::function<bool(ConnectionStream &)> &reply = {}) {
        auto c = connect(from);
        if (!c) return false;
        // The stream is set to writing for the header, the optional body and the end of the
        // record. An empty Body tests false, so passing {} sends an order that is a header only.
        c->encode();
        if (!Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_MASTER, ZQ_ROUTE_STARTD, number),
                                     210) ||
            (body && !body(*c)) || !c->endofrecord(1))
            return false;
        if (reply) {
            c->decode();
            // A missing record and a reply callback that rejects the content both come back as
            // false, so the caller can't tell them apart.
            return c->skiprecord() && reply(*c);
        }
        ::shutdown(c->get_fd(), SHUT_WR);
        char byte;
        // Whatever the daemon still sends is dropped until read returns 0 at its close or -1 on an
        // error. True therefore means that the request was written and the connection has ended,
        // not that the order was obeyed.
        while (read(c->get_fd(), &byte, 1) > 0) {
        }
        return true;
    }

    // The optional keeps "no answer" apart from an answer of 0. Capturing value by reference works
    // because send calls the reply before it returns.
    std::optional<int> intAnswer(From from, int number, const Body &body) {
        int value = 0;
        if (!send(from, number, body, [&](ConnectionStream &c) { return c.route(value) != 0; }))
            return std::nullopt;
        return value;
    }

    // The log keeps its earlier lines, so callers compare this number with one taken before their
    // request.
    int reports() const {
        return countLines(site.log(), "SEND_CONTEXT: Preparing machine context buffer to send to "
                                      "central manager.");
    }

    standin::StartdSite site{"control-site"};
    std::unique_ptr<standin::SiteProgram> cm, daemon;
};

TEST_F(ControlRun, TheStatisticsQueryAnswersByItsQueryWord) {
    EXPECT_EQ(intAnswer(From::Master, 97, queryParms(QueryParms::BY_STEP_ID, {})), 3);
    EXPECT_EQ(intAnswer(From::Master, 97, queryParms(QueryParms::BY_STEP_ID | 0x1, {})), 3);
    EXPECT_EQ(intAnswer(From::Master, 97, queryParms(QueryParms::ALL, {})), 1);
    // This query is not tied to the master: another machine gets its answer too.
    EXPECT_EQ(intAnswer(From::OtherMachine, 97, queryParms(0, {})), 1);
    // Garbage gets no answer, and the next query is served.
    EXPECT_EQ(intAnswer(From::Master, 97, garbage()), std::nullopt);
    EXPECT_TRUE(waitForLines(site.log(), "RXB(RxbStatCommand): Failure routing QueryParms."));
    EXPECT_EQ(intAnswer(From::Master, 97, queryParms(QueryParms::BY_STEP_ID, {})), 3);
}

TEST_F(ControlRun, AJobQueryEndsWithTheEndMarkerWhateverItFinds) {
    // Only the first element of the answer is read, so a pass also shows that no job came ahead of
    // the marker. The marker is an element that converts to the int 9. route_decode leaves the
    // element to the caller, hence the deallocate on both outcomes of the check.
    auto endMarker = [](ConnectionStream &c) {
        Element *e = nullptr;
        if (!Element::route_decode(c, e) || !e) return false;
        int value = -1;
        const bool ok = e->to_int(value) && value == 9;
        e->deallocate();
        return ok;
    };
    const struct {
        const char *name;
        From from;
        Body body;
    } cases[] = {
        {"unknown steps", From::Master,
         queryParms(QueryParms::BY_STEP_ID, {"a.1.0", "b.2.0", "c.3.0"})},
        {"another query word", From::OtherMachine, queryParms(QueryParms::ALL, {"a.1.0"})},
        {"garbage", From::Master, garbage()},
    };
    for (const auto &c : cases) EXPECT_TRUE(send(c.from, 31, c.body, endMarker)) << c.name;
    // Unlike the statistics query, which leaves garbage without an answer, this one logs the
    // failure and still sends the marker, as the third case expects.
    EXPECT_TRUE(waitForLines(site.log(), "QUERY: Cannot receive command parameters."));
}

TEST_F(ControlRun, ClassOrdersComeOnlyFromTheMasterAndForceAReport) {
    int before = reports();
    // Another machine is refused; nothing is marked, no report.
    ASSERT_TRUE(send(From::OtherMachine, 85, controlParms({"allclasses"})));
    ASSERT_TRUE(waitForLines(site.log(), "CONTROL: ")) << readFile(site.log());
    EXPECT_NE(readFile(site.log()).find("is not this machine's master"), std::string::npos);
    // Garbage and an empty list are refused by the daemon itself.
    ASSERT_TRUE(send(From::Master, 85, garbage()));
    EXPECT_TRUE(waitForLines(site.log(),
                             "Startd: Cannot receive drain class parameters, command not executed."));
    ASSERT_TRUE(send(From::Master, 86, controlParms({})));
    EXPECT_TRUE(
        waitForLines(site.log(), "Startd: No resume class list specified, command not executed."));
    // Each of the refused requests has left its line in the log by now, so a zero here is a result
    // and not just an early look.
    EXPECT_EQ(countLines(site.log(), "Got DRAIN_CLASS command."), 0);
    EXPECT_EQ(reports(), before);

    ASSERT_TRUE(send(From::Master, 85, controlParms({"small"})));
    EXPECT_TRUE(waitForLines(site.log(), "Got DRAIN_CLASS command."));
    EXPECT_TRUE(waitForLines(site.cmEvents(), "startd-info ")) << readFile(site.cmEvents());
    EXPECT_EQ(reports(), before + 1);
    // Resuming a class that was never drained still forces a report. The events file keeps the
    // line from the drain, so the wait is for two.
    ASSERT_TRUE(send(From::Master, 86, controlParms({"never-drained"})));
    EXPECT_TRUE(waitForLines(site.log(), "Got RESUMECLASS command."));
    EXPECT_TRUE(waitForLines(site.cmEvents(), "startd-info ", 2));
}

TEST_F(ControlRun, EachDaemonWideOrderShowsInTheReportAndResumeUndoesIt) {
    ASSERT_TRUE(send(From::OtherMachine, 45, {}));
    ASSERT_TRUE(waitForLines(site.log(), "CONTROL: "));
    EXPECT_EQ(countLines(site.log(), "Got DRAIN command"), 0);
    // Each order, then resume: the report shows the state word, then none.
    const struct {
        int number;
        const char *logged, *state;
    } orders[] = {{48, "Got SUSPEND command.", " state Suspend "},
                  {47, "Got FLUSH command.", " state Flush "},
                  {45, "Got DRAIN command.", " state Drain "}};
    // Earlier RESUME lines stay in the log, so each round waits for one more: the round of FLUSH,
    // the second, needs two. Waiting for one would succeed at once on the line of the round
    // before.
    int resumes = 0;
    for (const auto &o : orders) {
        SCOPED_TRACE(o.logged);
        ASSERT_TRUE(send(From::Master, o.number, {}));
        EXPECT_TRUE(waitForLines(site.log(), o.logged));
        EXPECT_TRUE(waitForLines(site.cmEvents(), o.state)) << readFile(site.cmEvents());
        ASSERT_TRUE(send(From::Master, 46, {}));
        EXPECT_TRUE(waitForLines(site.log(), "Got RESUME command.", ++resumes));
    }
    // The accounting event needs its name.
    ASSERT_TRUE(send(From::Master, 61, controlParms({})));
    EXPECT_TRUE(waitForLines(site.log(), "Startd: No event specified, command not executed."));
}

TEST_F(ControlRun, OnlyACentralManagerAsksForTheVerify) {
    ASSERT_TRUE(send(From::OtherMachine, 50, {}));
    ASSERT_TRUE(waitForLines(site.log(), "VERIFY_ACTIVE: ")) << readFile(site.log());
    EXPECT_NE(readFile(site.log()).find("is not a central manager of the cluster"),
              std::string::npos);
    ASSERT_TRUE(send(From::CentralManager, 50, {}));
    EXPECT_TRUE(waitForLines(site.log(),
                             "VERIFY_ACTIVE: Verifying all active job steps in READY state."))
        << readFile(site.log());
}
// A keyboard event moves the idle clock only when the local keyboard
// daemon (a process of root here) sends it; from another machine it is
// refused and the next request is served.
TEST_F(ControlRun, KeyboardEventsComeOnlyFromThisMachinesRootProcesses) {
    ASSERT_TRUE(send(From::OtherMachine, 28, {}));
    ASSERT_TRUE(waitForLines(site.log(), "X_EVENT_NOTIFICATION: Refused")) << readFile(site.log());
    EXPECT_EQ(countLines(site.log(), "X_EVENT_NOTIFICATION: Completed."), 0);
    ASSERT_TRUE(send(From::Master, 28, {}));
    EXPECT_TRUE(waitForLines(site.log(), "X_EVENT_NOTIFICATION: Completed."));
    // The count is still the one refusal of the other machine, so the request over the Unix socket
    // was not refused as well.
    EXPECT_EQ(countLines(site.log(), "X_EVENT_NOTIFICATION: Refused"), 1);
}

// A new central manager announced by the master gets the adapter list and
// the next report; the old one hears no more. The central manager's
// request for a report is answered at once.
TEST_F(ControlRun, AManagerChangeRetargetsTheReports) {
    const std::string second = site.dir() + "/cm2-events";
    standin::SiteProgram cm2(CM_STANDIN,
                             {"cm_standin", "127.0.0.2",
                              std::to_string(site.negotiatorPort()).c_str(),
                              std::to_string(site.collectorPort()).c_str(), second.c_str()});
    ASSERT_TRUE(waitForLines(second, "ready"));
    // The body holds just the pointer, so host must outlive it; the string literals passed below
    // do.
    auto name = [](const char *host) {
        return [host](ConnectionStream &c) {
            string text(host);
            return c.route(text) != 0;
        };
    };
    // The central manager asks; another machine may not.
    ASSERT_TRUE(send(From::OtherMachine, 80, {}));
    ASSERT_TRUE(waitForLines(site.log(), "SEND_CONTEXT: 127.0.0.2 is not a central manager"));
    ASSERT_TRUE(send(From::CentralManager, 80, {}));
    ASSERT_TRUE(waitForLines(site.cmEvents(), "startd-info ")) << readFile(site.cmEvents());

    // Garbage and another machine change nothing.
    ASSERT_TRUE(send(From::Master, 67, garbage()));
    EXPECT_TRUE(waitForLines(site.log(), "CM_NOTIFY: Can't receive CM name from master."));
    ASSERT_TRUE(send(From::OtherMachine, 67, name("127.0.0.2")));
    // One line is enough to wait for: the refusal of request 80 above is worded differently, so
    // this text can only come from request 67.
    ASSERT_TRUE(waitForLines(site.log(), "is not this machine's master", 1));

    ASSERT_TRUE(send(From::Master, 67, name("127.0.0.2")));
    EXPECT_TRUE(waitForLines(site.log(), "CM_NOTIFY: Received new central manager 127.0.0.2."));
    EXPECT_TRUE(waitForLines(second, "collector 120")) << readFile(second);
    EXPECT_TRUE(waitForLines(second, "startd-info ")) << readFile(second);
    // The single line is the answer to request 80 above. It is counted after the second manager
    // has its report, so a report sent to both would show up as two.
    EXPECT_EQ(countLines(site.cmEvents(), "startd-info "), 1) << readFile(site.cmEvents());
}
}  // namespace
