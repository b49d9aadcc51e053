// The central-manager stand-in:
//   cm_standin ADDRESS NEGOTIATOR_PORT COLLECTOR_PORT EVENTS
//              [--binding-id N | --binding-id-file PATH] [--interval N|none]
//              [--fair-share-answer N]
// Records every transaction it receives and answers the job arrivals, the
// step reports and, on the collector, a job-queue daemon's machine record
// (SendZqMachine, 19) and, on the negotiator, fair-share data
// (SendFairShareData, 153) with the fair-share interval (300 unless set;
// none: the connection is dropped unanswered; --fair-share-answer sets the
// fair-share data's answer alone), a forwarded reservation request
// (MakeReservation, 123) with the number in EVENTS.reservation (0 without
// that file; "silent": read and left unanswered); a master's notice that its
// machine runs neither daemon (169) is recorded with its two flags. As a master starts a negotiator,
//   cm_standin -f -c COMM [-C DIR]
// it takes its ports and machines from the configuration (TARV_CONFIG),
// listens on its own machine's address (wherever the central-manager role
// put it), records into NEGOTIATOR_LOG, and starts every step that arrives on the
// machines that run an execution daemon (testing/CmNegotiator.h).
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "runtime/base/Log.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ConfigTypes.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/model/ReservationParms.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/model/ZqMachineGroupInstance.h"
#include "runtime/net/Socket.h"
#include "runtime/security/MachineAuth.h"
#include "testing/CmNegotiator.h"
#include "testing/ManagerStandin.h"

namespace {
constexpr int kJobArrived = 7;
constexpr int kRecurringJobArrived = 171;
constexpr int kAcknowledgement = 1;
constexpr int kCompletion = 10, kReject = 11, kRemoved = 8, kVacated = 12;
constexpr int kResetCm = 22;
constexpr int kSendFairShareData = 153;
constexpr int kMakeReservation = 123;
// A machine's master: neither an execution nor a job-queue daemon runs there.
constexpr int kDaemonsRunHere = 169;

bool isStepReport(int number) {
    switch (number) {
        case 114: case 9: case kCompletion: case 8: case kReject: case 12: case 98: case 99:
            return true;
        default: return false;
    }
}

bool endsStep(int number) {
    return number == kCompletion || number == kReject || number == kRemoved ||
           number == kVacated;
}

// A step report: "report <number> <step id> <dispatch time>" and the
// completion code or the rejecting machine; acknowledged with 1. A report
// of the step's end goes to the negotiator, when there is one.
bool recordStepReport(ConnectionStream &c, int number, const std::string &events,
                      standin::Negotiator *negotiator) {
    string id;
    int dispatched = 0;
    c.decode();
    if (!c.route(id) || !c.route(dispatched)) return false;
    std::string line = "report " + std::to_string(number) + " " + id.c_str() + " " +
                       std::to_string(dispatched);
    if (number == kCompletion) {
        int code = 0;
        if (!c.route(code)) return false;
        line += " " + std::to_string(code);
    } else if (number == kReject) {
        string machine;
        if (!c.route(machine)) return false;
        line += " [" + std::string(machine.c_str()) + "]";
    }
    if (!standin::readToEnd(c)) return false;
    standin::record(events, line);
    if (!standin::answerInts(c, {kAcknowledgement})) return false;
    if (negotiator && endsStep(number)) negotiator->stepEnded(id.c_str(), number);
    return true;
}

// JobArrived for the negotiator: the job and the ending integer 9; the
// job's steps go to the negotiator once the arrival is acknowledged.
bool takeJob(ConnectionStream &c, standin::Negotiator &negotiator, const std::string &events) {
    c.decode();
    Job *job = Job::createNew("cm standin");
    Element *element = job;
    Element *ending = nullptr;
    int value = 0;
    bool whole = Element::route_decode(c, element) && Element::route_decode(c, ending) &&
                 ending && ending->type() == ZQ_TYPE_INT && ending->to_int(value) &&
                 value == 9 && c.skipRequest() && c.usable();
    if (ending) ending->deallocate();
    if (!whole) {
        standin::record(events, "job not read");
        job->rel_ref("cm standin");
        return false;
    }
    const bool answered = standin::answerInts(c, {kAcknowledgement});
    if (answered) negotiator.jobArrived(*job);
    job->rel_ref("cm standin");
    return answered;
}

struct BindingSource {
    int value = 1;
    std::string file;  // read at each request when set
    std::string interval = "300";
    std::string fairShareAnswer;  // the interval when empty
};

constexpr int kSendZqMachine = 19;
constexpr int kSendContext = 20;

// A machine report (20) records "instance NAME LEVEL" of the group
// instance it begins with, then "startd-info NAME state STATE idle SECONDS
// fields CODES" of the machine that follows (the codes of the fields that
// arrived with a value other than a new machine's).
standin::Answer collectorAnswer(std::string interval, std::string events) {
    return [interval, events](ConnectionStream &c, int number) {
        if (number == kSendContext) {
            ZqMachineGroupInstance instance;
            c.decode();
            if (!c.route(static_cast<Element *>(&instance))) return false;
            standin::record(events, "instance " + std::string(instance.name.c_str()) + " " +
                                        std::string(instance.level.c_str()));
            ZqMachine machine;
            machine.changedFields().clearAll();
            if (c.route(static_cast<Element *>(&machine))) {
                std::string codes;
                for (int code : machine.changedFields().codes())
                    codes += (codes.empty() ? "" : ",") + std::to_string(code);
                standin::record(events, "startd-info " + std::string(machine.name().c_str()) +
                                            " state " + std::string(machine.startd_state().c_str()) +
                                            " idle " + std::to_string(machine.keyboard_idle()) +
                                            " fields " + codes);
            }
        }
        if (!standin::readToEnd(c)) return false;
        if (number != kSendZqMachine) return true;
        int value = 0;
        if (!standin::parseNumber(interval, value)) return false;
        return standin::answerInts(c, {value});
    };
}

// "reservation NUMBER HOST USER ADMIN KIND STEP" of the request, answered
// as the file beside the events says.
bool answerReservation(ConnectionStream &c, const std::string &events) {
    c.decode();
    Element *read = nullptr;
    if (!Element::route_decode(c, read) || !read) return false;
    ElementHolder held(read);
    auto *request = dynamic_cast<ZqMakeReservationParms *>(read);
    if (!request || !standin::readToEnd(c)) return false;
    standin::record(events, "reservation " + std::to_string(request->number) + " " +
                                request->host.c_str() + " " +
                                (request->user.empty() ? "-" : request->user.c_str()) + " " +
                                std::to_string(request->administrator) + " " +
                                std::to_string(request->kind) + " " +
                                (request->stepId.empty() ? "-" : request->stepId.c_str()));
    std::ifstream in(events + ".reservation");
    std::string word = "0";
    in >> word;
    if (word == "silent") return false;
    int rc = 0;
    if (!standin::parseNumber(word, rc)) return false;
    return standin::answerInts(c, {rc});
}

bool bindingId(const BindingSource &source, int &id) {
    if (source.file.empty()) {
        id = source.value;
        return true;
    }
    std::ifstream in(source.file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return standin::parseNumber(text, id);
}

standin::Answer negotiatorAnswer(BindingSource source, std::string events,
                                 standin::Negotiator *negotiator = nullptr) {
    return [source, events, negotiator](ConnectionStream &c, int number) {
        if (number == kJobArrived && negotiator) return takeJob(c, *negotiator, events);
        if (number == kJobArrived) {
            return standin::readToEndingInteger(c) && standin::answerInts(c, {kAcknowledgement});
        }
        if (number == kRecurringJobArrived) {
            if (!standin::readToEndingInteger(c)) return false;
            int id = 0;
            if (!bindingId(source, id)) {
                standin::record(events, "no binding id in " + source.file);
                return false;
            }
            return standin::answerInts(c, {id, kAcknowledgement});
        }
        if (isStepReport(number)) return recordStepReport(c, number, events, negotiator);
        if (number == kMakeReservation) return answerReservation(c, events);
        // SendFairShareData: "fairshare <table> <entries>", answered with
        // the fair-share interval.
        if (number == kSendFairShareData) {
            string table;
            int entries = 0;
            int interval = 0;
            c.decode();
            if (!c.route(table) || !c.route(entries) || !standin::readToEnd(c) ||
                !standin::parseNumber(source.fairShareAnswer.empty() ? source.interval
                                                                     : source.fairShareAnswer,
                                      interval))
                return false;
            standin::record(events, "fairshare " + std::string(table.c_str()) + " " +
                                        std::to_string(entries));
            return standin::answerInts(c, {interval});
        }
        // The daemon's view of this central manager was reset (it started,
        // for one): the negotiator learns its queue anew.
        if (number == kDaemonsRunHere) {
            int startd = -1, schedd = -1;
            c.decode();
            if (!c.route(startd) || !c.route(schedd)) return false;
            standin::record(events, "daemons run here " + std::to_string(startd) + " " +
                                        std::to_string(schedd));
            return standin::readToEnd(c);
        }
        if (number == kResetCm && negotiator) {
            if (!standin::readToEnd(c)) return false;
            negotiator->relearnSoon();
            return true;
        }
        // ResetCM (22), CMtimeout (66) and the rest: nothing to answer.
        return standin::readToEnd(c);
    };
}

bool parseOptions(int argc, char **argv, BindingSource &source) {
    for (int i = 5; i < argc; i += 2) {
        if (i + 1 >= argc) return false;
        std::string option = argv[i];
        if (option == "--binding-id") {
            if (!standin::parseNumber(argv[i + 1], source.value)) return false;
        } else if (option == "--binding-id-file") {
            source.file = argv[i + 1];
        } else if (option == "--interval") {
            source.interval = argv[i + 1];
        } else if (option == "--fair-share-answer") {
            source.fairShareAnswer = argv[i + 1];
        } else {
            return false;
        }
    }
    return true;
}

// The address a machine of the configuration is reached at: its
// stanza's address, else its name.
std::string addressOf(ZqConfig &config, const string &name) {
    ZqMachineStanza *stanza = config.findMachine(name);
    std::string address = stanza && !stanza->address().empty() ? stanza->address().c_str()
                                                                : name.c_str();
    if (stanza) stanza->rel_ref(nullptr);
    return address;
}

// The central manager this process is: the entry of the list that names
// this machine (a master that took the role over started it), else the
// primary.
string holderHere(const std::vector<string> &managers) {
    const string here = Socket::localHostName();
    for (const string &name : managers)
        if (Machine::nameCompare(name, here) == 0) return name;
    return managers.front();
}

// The cluster's machines: those that run a job-queue daemon (with their
// addresses) and those that run an execution daemon, with the starters
// they take in all.
void clusterMachines(ZqConfig &config, standin::NegotiatorShape &shape) {
    int starters = 0;
    config.select_tree(ConfigType::MACHINE_STANZA)->forEach([&](ConfigContext &c) {
        auto &stanza = static_cast<ZqMachineStanza &>(c);
        if (stanza.name() == "default") return;
        const std::string name = stanza.name().c_str();
        if (stanza.scheddRunsHere()) shape.schedds[name] = addressOf(config, stanza.name());
        if (stanza.startdRunsHere()) {
            shape.machines.push_back(name);
            starters += stanza.maxStarters();
        }
    });
    shape.maxStarters = std::max(1, starters);
}

// The negotiator of the configuration in TARV_CONFIG, as a master starts
// it (-f -c COMM [-C DIR]); the machine list of each arriving job may come
// from the file TARV_NEGOTIATOR_STANDIN_PLACEMENT names.
int negotiatorMain() {
    // A reconfiguration of its master (SIGHUP) leaves it running, as it
    // leaves a daemon.
    signal(SIGHUP, SIG_IGN);
    ConfigReport report;
    if (ZqConfig::reload(new ZqConfig, report, ZqConfig::ReadFrom::Files) != 0) return 1;
    ZqConfig *config = ZqConfig::current();
    ZqCluster *cluster = ZqConfig::this_cluster;
    const std::vector<string> &managers = cluster->listValue(Kw::CENTRAL_MANAGER_LIST);
    if (managers.empty()) return 1;
    BindingSource source;
    standin::NegotiatorShape shape;
    shape.address = addressOf(*config, holderHere(managers));
    shape.scheddPort = static_cast<int>(cluster->intValue(Kw::SCHEDD_STREAM_PORT));
    shape.events = cluster->stringValue(Kw::NEGOTIATOR_LOG).c_str();
    if (shape.events.empty()) return 1;
    if (const char *placement = getenv("TARV_NEGOTIATOR_STANDIN_PLACEMENT"))
        shape.placement = placement;
    clusterMachines(*config, shape);
    shape.addressOf = [](const std::string &machine) {
        return addressOf(*ZqConfig::current(), string(machine.c_str()));
    };
    // As the daemons do: every connection over mutual TLS with this
    // machine's certificate, unless the configuration turns it off.
    string why;
    if (MachineAuth::install(MachineAuth::Settings::fromConfig(), why) != 0) {
        standin::record(shape.events, std::string("machine authentication: ") + why.c_str());
        return 1;
    }
    auto *negotiator = new standin::Negotiator(shape);  // never destroyed
    const int negotiatorPort = static_cast<int>(cluster->intValue(Kw::NEGOTIATOR_STREAM_PORT));
    const int collectorPort = static_cast<int>(cluster->intValue(Kw::COLLECTOR_DGRAM_PORT));
    return standin::serve(
        shape.address,
        {{"negotiator", negotiatorPort, negotiatorAnswer(source, shape.events, negotiator)},
         {"collector", collectorPort, nullptr}},
        shape.events);
}
}  // namespace

int main(int argc, char **argv) {
    setProgramName(argv[0]);
    if (argc >= 2 && std::strcmp(argv[1], "-f") == 0) return negotiatorMain();
    BindingSource source;
    if (argc < 5 || !parseOptions(argc, argv, source)) return 2;
    int negotiatorPort = 0;
    int collectorPort = 0;
    if (!standin::parseNumber(argv[2], negotiatorPort) ||
        !standin::parseNumber(argv[3], collectorPort))
        return 2;
    std::string events = argv[4];
    return standin::serve(argv[1],
                          {{"negotiator", negotiatorPort, negotiatorAnswer(source, events)},
                           {"collector", collectorPort, collectorAnswer(source.interval, events)}},
                          events);
}
