// The resource-manager stand-in:
//   rm_standin ADDRESS PORT EVENTS [--job-key-base N]
// Records every transaction it receives and answers ResetResMgr (22) with
// the job-key base (default 0x10000).
#include <string>

#include "testing/ManagerStandin.h"

namespace {
constexpr int kResetResMgr = 22;

standin::Answer resourceManagerAnswer(int jobKeyBase) {
    return [jobKeyBase](ConnectionStream &c, int number) {
        if (!standin::readToEnd(c)) return false;
        return number != kResetResMgr || standin::answerInts(c, {jobKeyBase});
    };
}
}  // namespace

int main(int argc, char **argv) {
    int jobKeyBase = 0x10000;
    if (argc == 6 && std::string(argv[4]) == "--job-key-base") {
        if (!standin::parseNumber(argv[5], jobKeyBase)) return 2;
    } else if (argc != 4) {
        return 2;
    }
    int port = 0;
    if (!standin::parseNumber(argv[2], port)) return 2;
    return standin::serve(argv[1], {{"resmgr", port, resourceManagerAnswer(jobKeyBase)}}, argv[3]);
}
