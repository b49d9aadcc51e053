/*
 * Turns lines of a script file into reports to the job-queue daemon and logs what came back. The
 * follower thread cuts DIR/reports into lines and hands each one to sendScriptedReport, which
 * picks the record layout by the leading code. The layout goes as a callback to exchange, which
 * owns the connection, the header, the record end and the reading of the answer. Each report uses
 * a fresh connection and finishes before the next line is read, so events appear in script order.
 */
#include "testing/StartdReports.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/model/DispatchUsage.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Status.h"
#include "runtime/model/Step.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "testing/ManagerStandin.h"
#include "testing/TestDaemonSupport.h"

namespace standin {
namespace {
constexpr int kAskNetworks = 99;

// One target of a 158 or 160 line. completion stays 0 when the word has no slash part.
struct Pair {
    std::string machine;
    int code = 0;        // the status (158) or the user seconds (160)
    int completion = 0;  // 158 only
};

// MACHINE=CODE[/COMPLETION]; self names the stand-in's own address.
bool parsePair(const std::string &word, const string &self, Pair &p) {
    // For "self=4/2" eq is 4 and rest is "4/2", which gives code 4 and completion 2. Without a
    // slash, substr takes the whole rest as the code.
    const size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    p.machine = word.substr(0, eq);
    if (p.machine == "self") p.machine = self.c_str();
    const std::string rest = word.substr(eq + 1);
    const size_t slash = rest.find('/');
    p.code = atoi(rest.substr(0, slash).c_str());
    if (slash != std::string::npos) p.completion = atoi(rest.substr(slash + 1).c_str());
    return true;
}

// The caller owns the result: a unique_ptr holds it for 63 and 60, and fillPairs places it in a
// list association.
Status *newStatus(int code, int completion, int utime) {
    auto *s = new Status;
    s->state(code);
    s->setCompletionCode(completion);
    auto *usage = new DispatchUsage;
    usage->jobUsage.ru.ru_utime.tv_sec = utime;
    s->dispatchUsage(usage);
    return s;
}

// usage decides what a pair's code means: "m1=12" becomes a running status with 12 user seconds
// for 160, but state 12 with no time for 158.
void fillPairs(Step::MachineStatusList &list, const std::vector<Pair> &pairs, bool usage) {
    for (const Pair &p : pairs) {
        ZqMachine *m = Machine::add_machine(string(p.machine.c_str()));
        Step::MachineStatusList::cursor_t c = nullptr;
        Status *s = usage ? newStatus(Status::STATUS_RUNNING, 0, p.code)
                          : newStatus(p.code, p.completion, 0);
        list.associations.insert_last(new Step::MachineStatusList::AttributedAssociation(m, s), c);
    }
}

// The answer to a report, "none" when none came; after 99 the number of
// networks goes back.
std::string exchange(const std::string &code, const string &address, int scheddPort,
                     const std::function<bool(ConnectionStream &)> &body, bool answered) {
    auto c = connectFrom(address.c_str(), "127.0.0.1", scheddPort);
    if (!c) return "none";
    const int number = atoi(code.c_str());
    if (!Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_STARTD, ZQ_ROUTE_SCHEDD, number),
                                 Machine::kProtocolVersion) ||
        !body(*c) || !c->endofrecord(1))
        return "none";
    // A report without an answer stops here, because reading would only wait for a record that is
    // not expected.
    if (!answered) return "-";
    int answer = 0;
    c->decode();
    if (!c->skiprecord() || !c->route(answer)) return "none";
    // The reply to 99 is one more record on the same connection; the returned text is still "99".
    if (answer == kAskNetworks) {
        int networks = 1;
        c->encode();
        if (!c->route(networks) || !c->endofrecord(1)) return "none";
    }
    return std::to_string(answer);
}
}  // namespace

// The fields after the step id depend on the code: "63 h.5.0 2 4 0" is dispatch 2, state 4,
// completion 0, while "60 h.5.0 12" is 12 user seconds. Missing numbers stay 0. An unknown code
// sends nothing and is logged with "bad line" as its answer.
string sendScriptedReport(const string &text, const string &address, int scheddPort) {
    std::istringstream in(text.c_str());
    std::string code, id;
    in >> code >> id;
    string stepId(id.c_str());
    std::string answer = "bad line";
    if (code == "63" || code == "60") {
        int dispatch = 0, value = 0, completion = 0;
        if (code == "63") in >> dispatch;
        in >> value >> completion;
        std::unique_ptr<Status> status(code == "63" ? newStatus(value, completion, 0)
                                                    : newStatus(Status::STATUS_RUNNING, 0, value));
        answer = exchange(code, address, scheddPort, [&](ConnectionStream &c) {
            Element *e = status.get();
            return c.route(stepId) && (code != "63" || c.route(dispatch)) && c.route(e);
        }, true);
    } else if (code == "158" || code == "160") {
        int dispatch = 0;
        if (code == "158") in >> dispatch;
        std::vector<Pair> pairs;
        for (std::string word; in >> word;) {
            Pair p;
            // A word that does not parse is left out, and the remaining pairs are still sent.
            if (parsePair(word, address, p)) pairs.push_back(p);
        }
        Step::MachineStatusList list;
        fillPairs(list, pairs, code == "160");
        answer = exchange(code, address, scheddPort, [&](ConnectionStream &c) {
            Element *e = &list;
            return c.route(stepId) && (code != "158" || c.route(dispatch)) && c.route(e);
        }, true);
    } else if (code == "166") {
        std::string message;
        // ws drops the blank after the step id, so the message starts at its first word and keeps
        // its inner spaces.
        std::getline(in >> std::ws, message);
        string text166(message.c_str());
        answer = exchange(code, address, scheddPort, [&](ConnectionStream &c) {
            return c.route(stepId) && c.route(text166);
        }, false);
    }
    return string::format("sent %s %s ack %s", code.c_str(), id.c_str(), answer.c_str());
}

void followReportScript(const string &dir, const string &address, int scheddPort) {
    // The thread is detached and outlives this call, so it captures its arguments by copy.
    std::thread([dir, address, scheddPort] {
        const std::string path = std::string(dir.c_str()) + "/reports";
        std::streamoff done = 0;
        std::string partial;
        for (;;) {
            std::ifstream in(path);
            if (in) {
                // The file is reopened on each pass and may not exist yet. done counts the bytes
                // already taken, so the script must only be appended to. A line caught half
                // written waits in partial until its newline arrives in a later pass.
                in.seekg(done);
                char ch;
                while (in.get(ch)) {
                    ++done;
                    if (ch != '\n') {
                        partial += ch;
                        continue;
                    }
                    appendEvent(dir, sendScriptedReport(string(partial.c_str()), address,
                                                        scheddPort));
                    partial.clear();
                }
            }
            usleep(10000);
        }
    }).detach();
}
}  // namespace standin
