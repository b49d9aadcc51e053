// The central-manager stand-in:
//   cm_standin ADDRESS NEGOTIATOR_PORT COLLECTOR_PORT EVENTS
//              [--binding-id N | --binding-id-file PATH] [--interval N|none]
// Records every transaction it receives and answers the job arrivals, the
// step reports and, on the collector, a job-queue daemon's machine record
// (SendZqMachine, 19) with the fair-share interval (300 unless set; none:
// the connection is dropped unanswered).
#include <fstream>
#include <iterator>
#include <string>

#include "testing/ManagerStandin.h"

namespace {
constexpr int kJobArrived = 7;
constexpr int kRecurringJobArrived = 171;
constexpr int kAcknowledgement = 1;
constexpr int kCompletion = 10, kReject = 11;

bool isStepReport(int number) {
    switch (number) {
        case 114: case 9: case kCompletion: case 8: case kReject: case 12: case 98: case 99:
            return true;
        default: return false;
    }
}

// A step report: "report <number> <step id> <dispatch time>" and the
// completion code or the rejecting machine; acknowledged with 1.
bool recordStepReport(ConnectionStream &c, int number, const std::string &events) {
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
    return standin::answerInts(c, {kAcknowledgement});
}

struct BindingSource {
    int value = 1;
    std::string file;  // read at each request when set
    std::string interval = "300";
};

constexpr int kSendZqMachine = 19;

standin::Answer collectorAnswer(std::string interval) {
    return [interval](ConnectionStream &c, int number) {
        if (!standin::readToEnd(c)) return false;
        if (number != kSendZqMachine) return true;
        int value = 0;
        if (!standin::parseNumber(interval, value)) return false;
        return standin::answerInts(c, {value});
    };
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

standin::Answer negotiatorAnswer(BindingSource source, std::string events) {
    return [source, events](ConnectionStream &c, int number) {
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
        if (isStepReport(number)) return recordStepReport(c, number, events);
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
        } else {
            return false;
        }
    }
    return true;
}
}  // namespace

int main(int argc, char **argv) {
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
                           {"collector", collectorPort, collectorAnswer(source.interval)}},
                          events);
}
