/*
 * Turns the words after zqrctl's options into a command code and its arguments. A table settles
 * the keywords that stand alone, while drain and resume share one parser that is handed its four
 * codes by the caller. Arguments are appended to parms.args without clearing it, so the caller
 * passes a fresh CtlParms.
 */
#include "commands/zqrctl/ControlKeywords.h"

#include <cstring>

namespace {
bool is(const char *word, const char *keyword) { return word && std::strcmp(word, keyword) == 0; }

// drain or resume: nothing, "startd" [classes...], "jobmgr" or "schedd".
int daemonOrder(CtlParms &parms, int argc, char **argv, int at, int all, int startd, int schedd,
                int classes) {
    if (at >= argc) {
        parms.command = all;
        return 0;
    }
    if (is(argv[at], "jobmgr") || is(argv[at], "schedd")) {
        parms.command = schedd;
        return at + 1 == argc ? 0 : -1;
    }
    if (!is(argv[at], "startd")) return -1;
    parms.command = startd;
    for (int i = at + 1; i < argc; ++i) parms.args.push_back(argv[i]);
    // "drain startd" keeps code 5; "drain startd a b" stores both names and changes the code to 7.
    if (!parms.args.empty()) parms.command = classes;
    return 0;
}
}  // namespace

int setResmgrCtlParms(CtlParms &parms, int argc, char **argv, int first) {
    if (first >= argc) return -1;
    const char *keyword = argv[first];
    // The number of words after the keyword: for "zqrctl -q capture ev", argc is 4 and first is 2,
    // so rest is 1.
    const int rest = argc - first - 1;
    static const struct {
        const char *word;
        int code;
    } kPlain[] = {{"start", CTL_START},       {"stop", CTL_STOP},         {"recycle", CTL_RECYCLE},
                  {"reconfig", CTL_RECONFIG}, {"version", CTL_VERSION},   {"ckconfig", CTL_CKCONFIG},
                  {"rmshm", CTL_RMSHM},       {"dumplogs", CTL_DUMPLOGS}};
    for (const auto &k : kPlain)
        if (is(keyword, k.word)) {
            parms.command = k.code;
            return rest == 0 ? 0 : -1;
        }
    if (is(keyword, "drain"))
        return daemonOrder(parms, argc, argv, first + 1, CTL_DRAIN, CTL_DRAIN_STARTD,
                           CTL_DRAIN_SCHEDD, CTL_DRAIN_CLASS);
    if (is(keyword, "resume"))
        return daemonOrder(parms, argc, argv, first + 1, CTL_RESUME, CTL_RESUME_STARTD,
                           CTL_RESUME_SCHEDD, CTL_RESUME_CLASS);
    if (is(keyword, "capture")) {
        if (rest == 0) return -2;
        if (rest > 1) return -1;
        parms.command = CTL_CAPTURE;
        parms.args.push_back(argv[first + 1]);
        return 0;
    }
    return -1;
}
