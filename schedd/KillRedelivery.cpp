/*
 * Sends a failed kill order again from a thread of its own, so that the caller does not wait out
 * the pause. schedule checks the attempt limit and copies what it is given into a heap record;
 * redeliver owns that record, sleeps, builds the order and sends it to the one machine. Nothing
 * here loops: a further attempt needs a new call of schedule with a higher number.
 */
#include "schedd/KillRedelivery.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "runtime/base/Log.h"
#include "runtime/net/HierarchicalCommunique.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/net/Socket.h"
#include "runtime/sync/Thread.h"
#include "schedd/LmDaemon.h"
#include "schedd/ScheddJobCmd.h"

namespace {
constexpr int kKill = 53;
constexpr int kMaxPauseS = 30;
// About an hour of attempts at the longest pause.
constexpr int kMaxAttempts = 125;

struct Redelivery {
    string stepId;
    time_t dispatchTime;
    bool valuePresent;
    int value;
    string machine;
    int attempt;
};

void redeliver(void *arg) {
    std::unique_ptr<Redelivery> r(static_cast<Redelivery *>(arg));
    // The pause is 1, 2, 4, 8 and 16 seconds for attempts 1 to 5, then 32 cut to 30. The inner cap
    // keeps the shift within an int at high attempts; attempt must be at least 1.
    const int pause = std::min(1 << std::min(r->attempt - 1, 5), kMaxPauseS);
    std::this_thread::sleep_for(std::chrono::seconds(pause));
    // Looked at after the sleep, since the shutdown may have begun during it; the kill is then
    // dropped.
    LmDaemon *daemon = LmDaemon::theLmDaemon;
    if (!daemon || daemon->shutdownBegun()) return;
    auto *command = dynamic_cast<ScheddJobCmd *>(HierJobCmd::createHierJobCmd());
    if (!command) return;
    static const char *const label = "KillRedelivery::redeliver";
    command->get_ref(label);
    command->stepId = r->stepId;
    command->command = kKill;
    command->dispatchTime = r->dispatchTime;
    // Tells a signal value of 0 from no value, which is stored as 0 too.
    command->valuePresent = r->valuePresent ? 1 : 0;
    command->value = r->value;
    command->redelivery = r->attempt;
    auto *communique = new HierarchicalCommunique(ZQ_ROUTE_SCHEDD, ZQ_ROUTE_STARTD, 0);
    communique->destination(r->machine);
    communique->data(command);
    communique->originator(Socket::localHostName());
    command->rel_ref(label);
    dprintfx(D::ALWAYS, "H_FAILURE: The kill of step %s goes to machine %s again (attempt %d).\n",
             r->stepId.c_str(), r->machine.c_str(), r->attempt);
    HierarchicalCommunique::rootSend(communique);
}
}  // namespace

void KillRedelivery::schedule(const string &stepId, time_t dispatchTime, const int *value,
                              const string &machine, int attempt) {
    if (attempt > kMaxAttempts) {
        dprintfx(D::ALWAYS,
                 "H_FAILURE: The kill of step %s did not reach machine %s in %d attempts; it is "
                 "not sent again.\n",
                 stepId.c_str(), machine.c_str(), kMaxAttempts);
        return;
    }
    auto *r = new Redelivery{stepId, dispatchTime, value != nullptr, value ? *value : 0, machine,
                             attempt};
    if (Thread::start(redeliver, r, "KillRedelivery") < 0) {
        dprintfx(D::ALWAYS, "H_FAILURE: The kill of step %s cannot be sent to machine %s again.\n",
                 stepId.c_str(), machine.c_str());
        // No thread took the record over, so it is freed here; after a successful start it belongs
        // to redeliver and must not be touched.
        delete r;
    }
}
