// The readable text of a step that the diagnostic dumps hold.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "runtime/model/Element.h"
#include "runtime/model/Step.h"
#include "runtime/model/ZqMachine.h"

namespace {
// 2023-11-14 22:13:20 UTC.
constexpr int64_t kT = 1700000000;

// Stores the three values by their codes, so each case picks the previous state and the change
// time itself and the expected text can be fixed. An assertion that fails here returns from this
// helper only, not from the test.
void setState(Step &step, int state, int previous, int64_t changed) {
    ASSERT_EQ(step.insert(ZQ_StepState, Element::allocate_int(state)), 1);
    ASSERT_EQ(step.insert(ZQ_StepPreviousState, Element::allocate_int(previous)), 1);
    ASSERT_EQ(step.insert(ZQ_StepStateChangeTime, Element::allocate_int64(changed)), 1);
}

// Registers the machine, then reaches its new status through the cursor that the insertion leaves
// on the link. A start time of 0 stands for not started and prints as "none".
void addMachine(Step &step, const char *name, int status, int started) {
    Step::MachineStatusList::cursor_t c = nullptr;
    step.machineList().insert_last(Machine::add_machine(name), c);
    c->elem->attribute->state(status);
    c->elem->attribute->setStartTime(started);
}

// Each case compares the entire text, so a change to the wording, spacing or order of printMe's
// lines needs the same change in every expected text. The first case, which sets nothing but the
// id, records how unset fields print: "none" for times and the reservation, 0 for numbers.
TEST(StepPrint, ShowsTheStateFlagsTimesAndMachines) {
    struct Case {
        const char *name;
        std::function<void(Step &)> fill;
        const char *text;
    } cases[] = {
        {"a step just filed", [](Step &) {},
         "Step print.1.0\n"
         "    State: IDLE (0), previous IDLE (0), changed none\n"
         "    Flags: 0x00000000\n"
         "    Job type: serial (0)\n"
         "    Arrived: none\n"
         "    Dispatched: none\n"
         "    Started: none\n"
         "    Completed: none, code 0\n"
         "    Held: user none, last none, last system none\n"
         "    Runs: 0, preempted 0 seconds\n"
         "    Reservation: none\n"
         "    Job key: 0\n"
         "    Machines: 0\n"},
        {"a parallel step running on two machines",
         [](Step &s) {
             // The times are offsets from kT, 22:13:20: 60 seconds later gives 22:14:20, and 1000
             // seconds earlier gives 21:56:40.
             setState(s, Step::STATE_RUNNING, Step::STATE_STARTING, kT + 60);
             s.setJobType(Step::PARALLEL);
             s.setArrivalTime(kT - 1000);
             s.setDispatchTime(kT);
             s.setStartTime(kT + 60);
             s.setRunCount(2);
             s.setReservationId("print.r.5");
             s.setJobKey(77);
             // The machine's start time is an int while kT is 64 bits wide; 1700000060 still fits
             // below 2147483647, so the cast loses nothing.
             addMachine(s, "print-a", Status::STATUS_RUNNING, static_cast<int>(kT + 60));
             addMachine(s, "print-b", Status::STATUS_PENDING, 0);
         },
         "Step print.1.0\n"
         "    State: RUNNING (3), previous STARTING (2), changed 2023-11-14 22:14:20 UTC\n"
         "    Flags: 0x00000000\n"
         "    Job type: parallel (1)\n"
         "    Arrived: 2023-11-14 21:56:40 UTC\n"
         "    Dispatched: 2023-11-14 22:13:20 UTC\n"
         "    Started: 2023-11-14 22:14:20 UTC\n"
         "    Completed: none, code 0\n"
         "    Held: user none, last none, last system none\n"
         "    Runs: 2, preempted 0 seconds\n"
         "    Reservation: print.r.5\n"
         "    Job key: 77\n"
         "    Machines: 2\n"
         "        print-a: RUNNING (4), started 2023-11-14 22:14:20 UTC, code 0\n"
         "        print-b: PENDING (1), started none, code 0\n"},
        {"a held step that completed after a preemption",
         [](Step &s) {
             setState(s, Step::STATE_COMPLETED, Step::STATE_RUNNING, kT + 3600);
             // The three bits together print as 0x00000118, padded to eight digits, with the words
             // for the holds in brackets after them.
             s.setFlags(Step::USER_HOLD | Step::SYSTEM_HOLD | 0x100);
             // A job type without a name of its own prints as "kind" and the number, so an
             // unexpected value still shows up in a dump.
             s.setJobType(4);
             s.setCompletionTime(kT + 3600);
             // Printed as the plain number 256, without being split into an exit code and a
             // signal. The machine line shows a completion code of its own, which remains 0 here.
             s.setCompletionCode(256);
             // The user hold and the last hold are printed from separate fields, so both are set;
             // 1000 seconds after kT is 22:30:00.
             s.setUserHoldTime(kT + 1000);
             s.setLastHoldTime(kT + 1000);
             s.setLastSystemHoldTime(kT);
             s.setPreemptedSeconds(30);
             addMachine(s, "print-a", Status::STATUS_COMPLETED, static_cast<int>(kT));
         },
         "Step print.1.0\n"
         "    State: COMPLETED (8), previous RUNNING (3), changed 2023-11-14 23:13:20 UTC\n"
         "    Flags: 0x00000118 (held, user hold, system hold)\n"
         "    Job type: kind 4\n"
         "    Arrived: none\n"
         "    Dispatched: none\n"
         "    Started: none\n"
         "    Completed: 2023-11-14 23:13:20 UTC, code 256\n"
         "    Held: user 2023-11-14 22:30:00 UTC, last 2023-11-14 22:30:00 UTC, last system "
         "2023-11-14 22:13:20 UTC\n"
         "    Runs: 0, preempted 30 seconds\n"
         "    Reservation: none\n"
         "    Job key: 0\n"
         "    Machines: 1\n"
         "        print-a: COMPLETED (11), started 2023-11-14 22:13:20 UTC, code 0\n"},
        {"a hold bit other than the user's and the system's", [](Step &s) { s.setFlags(0x8000); },
         "Step print.1.0\n"
         "    State: IDLE (0), previous IDLE (0), changed none\n"
         "    Flags: 0x00008000 (held)\n"
         "    Job type: serial (0)\n"
         "    Arrived: none\n"
         "    Dispatched: none\n"
         "    Started: none\n"
         "    Completed: none, code 0\n"
         "    Held: user none, last none, last system none\n"
         "    Runs: 0, preempted 0 seconds\n"
         "    Reservation: none\n"
         "    Job key: 0\n"
         "    Machines: 0\n"},
    };
    for (const Case &c : cases) {
        // Adds the case's name to a failure message, since all cases share the one comparison
        // below.
        SCOPED_TRACE(c.name);
        // A new step for each case, so nothing set by one fill shows up in the next text.
        Step step;
        step.setId("print.1.0");
        c.fill(step);
        std::ostringstream out;
        step.printMe(out);
        EXPECT_EQ(out.str(), c.text);
    }
}
}  // namespace
