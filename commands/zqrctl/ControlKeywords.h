// The keywords of zqrctl and the command codes they give: start 0, stop 1,
// recycle 2, reconfig 3, version 16, ckconfig 20, rmshm 21, and the
// master's codes of the orders that travel as Control: drain (4), drain
// startd (5) or with class names (7), drain jobmgr (6), resume (11),
// resume startd (12) or with class names (14), resume jobmgr (13),
// capture with an event name (15), dumplogs (19).
#pragma once

#include <string>
#include <vector>

enum ControlCode {
    CTL_START = 0, CTL_STOP = 1, CTL_RECYCLE = 2, CTL_RECONFIG = 3, CTL_DRAIN = 4,
    CTL_DRAIN_STARTD = 5, CTL_DRAIN_SCHEDD = 6, CTL_DRAIN_CLASS = 7, CTL_RESUME = 11,
    CTL_RESUME_STARTD = 12, CTL_RESUME_SCHEDD = 13, CTL_RESUME_CLASS = 14, CTL_CAPTURE = 15,
    CTL_VERSION = 16, CTL_DUMPLOGS = 19, CTL_CKCONFIG = 20, CTL_RMSHM = 21
};

struct CtlParms {
    int command = -1;
    // The class names of a class order, or the event name of capture.
    std::vector<std::string> args;
};

// Parses argv[first..argc) (the keyword and its arguments): 0, -1 for a
// keyword (or argument) that is not valid, -2 for capture without a name.
int setResmgrCtlParms(CtlParms &parms, int argc, char **argv, int first);
