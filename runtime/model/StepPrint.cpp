// The readable text of a step, as the diagnostic dumps show it.
#include <time.h>

#include <ostream>

#include "runtime/model/Step.h"
#include "runtime/model/ZqMachine.h"

namespace {
// Seconds since the epoch in UTC, "none" for 0.
string timeText(int64_t seconds) {
    // Zero is taken as unset, so the first second of 1970 can't be shown as a date.
    if (seconds == 0) return string("none");
    time_t t = static_cast<time_t>(seconds);
    tm parts{};
    char text[64];
    // The order of the two calls matters, since strftime reads the parts that gmtime_r fills. A
    // time whose year doesn't fit makes gmtime_r return null, and the raw number is printed
    // instead. For example, 86400 gives "1970-01-02 00:00:00 UTC".
    if (!gmtime_r(&t, &parts) || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
        return string::format("%lld", static_cast<long long>(seconds));
    return string(text);
}

string flagsText(int flags) {
    // The cast lets a negative word print as its bit pattern, so -1 gives 0xffffffff.
    string text = string::format("0x%08x", static_cast<unsigned>(flags));
    // The suffix opens on any bit of the mask and then names the holds that are set. With both set
    // it reads " (held, user hold, system hold)".
    if (flags & Step::HOLD_MASK) {
        text += " (held";
        if (flags & Step::USER_HOLD) text += ", user hold";
        if (flags & Step::SYSTEM_HOLD) text += ", system hold";
        text += ")";
    }
    return text;
}

// An unlisted type keeps its number in the text, so 7 prints as "kind 7".
string jobTypeText(int type) {
    switch (type) {
        case Step::SERIAL:
            return string("serial (0)");
        case Step::PARALLEL:
            return string("parallel (1)");
        default:
            return string::format("kind %d", type);
    }
}
}  // namespace

// The c_str() pointers into temporary strings stay valid until the end of each full statement, by
// which time the stream has taken the characters. Keep each call inside the output statement that
// uses it.
void Step::printMe(std::ostream &out) {
    out << "Step " << id_.c_str() << "\n";
    out << "    State: " << stateName(state_) << " (" << state_ << "), previous "
        << stateName(previousState_) << " (" << previousState_ << "), changed "
        << timeText(stateChangeTime_).c_str() << "\n";
    out << "    Flags: " << flagsText(flags_).c_str() << "\n";
    out << "    Job type: " << jobTypeText(jobType_).c_str() << "\n";
    out << "    Arrived: " << timeText(arrivalTime_).c_str() << "\n";
    out << "    Dispatched: " << timeText(dispatchTime_).c_str() << "\n";
    out << "    Started: " << timeText(startTime_).c_str() << "\n";
    out << "    Completed: " << timeText(completionTime_).c_str() << ", code " << completionCode_
        << "\n";
    out << "    Held: user " << timeText(userHoldTime_).c_str() << ", last "
        << timeText(lastHoldTime_).c_str() << ", last system "
        << timeText(lastSystemHoldTime_).c_str() << "\n";
    out << "    Runs: " << runCount_ << ", preempted " << preemptedSeconds_ << " seconds\n";
    out << "    Reservation: " << (reservationId().empty() ? "none" : reservationId().c_str())
        << "\n";
    out << "    Job key: " << jobKey_ << "\n";
    out << "    Machines: " << machineCount() << "\n";
    for (MachineStatusList::cursor_t c = machines_.associations.firstLink(); c; c = c->next) {
        if (!c->elem) continue;
        ZqMachine *machine = c->elem->object;
        // Machine and status are tested separately, so an entry that has just one of them still
        // gets a line.
        Status *status = c->elem->attribute;
        out << "        " << (machine ? machine->name().c_str() : "(no machine)") << ": ";
        if (!status) {
            out << "no status\n";
            continue;
        }
        out << Status::stateName(status->state()) << " (" << status->state() << "), started "
            << timeText(status->startTime()).c_str() << ", code " << status->completionCode()
            << "\n";
    }
}
