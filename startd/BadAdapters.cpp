/*
 * Lists failed switch adapters and passes the first failure to a thread of its own.
 * windowFailure() finds the adapter by name and calls adapterFailure(), which lists it and enters
 * handleSWTBLerror(). That copies the settings into a SwitchTableError and starts errorPath(),
 * which owns the copy from then on. handled_ stays set until errorCleared(), so failures in
 * between only extend the list. lock_ guards the list alone and is released before the error path
 * is entered or a reference is dropped.
 */
#include "startd/BadAdapters.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>

#include "runtime/base/Log.h"
#include "runtime/config/Keyword.h"
#include "runtime/config/ZqAdapter.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqMachineStanza.h"
#include "runtime/mail/LocalMailer.h"
#include "runtime/net/SemaphoreConfig.h"
#include "runtime/process/Process.h"
#include "runtime/sync/Semaphore.h"
#include "runtime/sync/Thread.h"
#include "startd/Startd.h"

namespace {
constexpr const char *kRef = "BadAdapters";

// What the error thread needs, read while the configuration is at hand.
struct SwitchTableError {
    bool mail = false;
    // Chooses which of the two manuals the mail points to.
    bool networkInterface = false;
    bool drain = false;
    string action;
};

// Uses theStartd unchecked, because errorPath() has already returned if there is none.
void swtblErrorMail(const SwitchTableError &e) {
    Startd *d = Startd::theStartd;
    const string machine = d->localMachineName();
    dprintfx(0x100000, "Reporting Switch Table failure to administrators.\n");
    LocalMailer mail;
    mail.initialize(Startd::administrators(), string(), string("Tarvex Problem\n"));
    mail.append_line("Error unloading the switch table on \"%s\"\n\n", machine.c_str());
    if (e.drain)
        mail.append_line("The %s daemon on \"%s\" is being drained.\n\n", d->myName(),
                         machine.c_str());
    if (e.networkInterface)
        mail.append_line("See the administration guide and reference of the switch network "
                         "interface for debugging the network table services problem.\n");
    else
        mail.append_line("See the chapter on diagnosing the job switch resource table services "
                         "in the diagnosis guide of the switch support software.\n");
    if (e.drain)
        mail.append_line("Once the switch table problem has been corrected the startd \ncan be "
                         "resumed using the command \"zqrctl -h <host> resume startd\".\n");
    if (mail.send() != 0) dprintfx(D::ALWAYS, "%s: The mail could not be sent.\n", d->myName());
}

// The command runs as its words say, with no shell, a clean environment
// and its output discarded; its result is not used.
void runAction(const string &command) {
    dprintfx(D::ALWAYS, "Executing action_on_switch_table_error: \"%s\"\n", command.c_str());
    const std::vector<std::string> words = BadAdapters::actionArguments(command);
    if (words.empty()) return;  // a command of blanks names nothing to run
    std::vector<string> argv;
    for (const std::string &w : words) argv.push_back(string(w.c_str()));
    // One descriptor serves as standard input, output and error of the child. The daemon's own
    // copy is closed once the spawn has been tried.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    Process child;
    Event ended;
    child.setStdFds(null, null, null);
    const int pid = child.spawnve(&ended, argv[0].c_str(), argv, {string("PATH=/usr/bin:/bin")});
    if (null >= 0) close(null);
    // A result of zero or less means no child; it is the negated errno, so -2 is logged as the
    // text for errno 2.
    if (pid <= 0) {
        dprintfx(D::ALWAYS, "action_on_switch_table_error \"%s\" could not be started: %s.\n",
                 command.c_str(), std::strerror(-pid));
        return;
    }
    // child and ended are locals that must outlive the command, so the thread waits here. As a
    // result errorPath() starts draining only after the command has ended.
    ended.wait();
}

void errorPath(void *arg) {
    // Takes over the object allocated in handleSWTBLerror() and frees it on each way out,
    // including the early return.
    std::unique_ptr<SwitchTableError> e(static_cast<SwitchTableError *>(arg));
    Startd *d = Startd::theStartd;
    if (!d) return;
    if (e->mail) swtblErrorMail(*e);
    if (!e->action.empty()) runAction(e->action);
    if (e->drain) d->starterTable().drain(1);
}

void resumeStartdOnAdapterRecovery() {
    Startd *d = Startd::theStartd;
    // Only a daemon drained for a switch-table error is resumed; one drained for another reason
    // stays as it is.
    if (d && (d->starterTable().globalStatus() & StarterTable::STARTD_DRAINED_ON_SWITCH_TABLE_ERROR))
        d->starterTable().resume();
}
}  // namespace

BadAdapters::~BadAdapters() {
    for (ZqAdapter *a : bad_) a->rel_ref(kRef);
}

// Splits at white space only, and quotes have no meaning: say "a b" gives three words, say, "a and
// b". Blanks alone give an empty vector.
std::vector<std::string> BadAdapters::actionArguments(const string &command) {
    std::istringstream in(command.c_str());
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

bool BadAdapters::windowFailure(const string &adapterName, const std::vector<int> &windows) {
    ZqMachineStanza *stanza = Startd::localMachineStanza();
    if (!stanza) return false;
    ZqAdapter *found = nullptr;
    for (ZqAdapter *a : stanza->adapters())
        if (a->name() == adapterName && a->isKindOf(ConfigType::SWITCH_ADAPTER)) found = a;
    // The adapter gets its own reference before the stanza is released, since it could otherwise
    // disappear together with the stanza.
    if (found) found->get_ref(kRef);
    stanza->rel_ref(kRef);
    if (!found) return false;
    std::string list;
    for (int w : windows) list += std::to_string(w) + " ";
    dprintfx(0x20000, "Switch adapter %s: windows %s failed.\n", adapterName.c_str(), list.c_str());
    adapterFailure(found);
    // adapterFailure() has taken a separate reference for the list, so the one held for this call
    // can go.
    found->rel_ref(kRef);
    return true;
}

void BadAdapters::adapterFailure(ZqAdapter *adapter) {
    if (!adapter) return;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Compared by pointer, so an adapter that fails repeatedly has one entry and one
        // reference, which the destructor or reviewWindows() releases.
        if (std::find(bad_.begin(), bad_.end(), adapter) == bad_.end()) {
            adapter->get_ref(kRef);
            bad_.push_back(adapter);
        }
    }
    handleSWTBLerror(adapter);
}

// With a and b listed and only b still configured, a is dropped, one remains and the error path is
// entered. If the machine has no stanza, current stays empty, so the whole list is cleared and the
// daemon may resume.
void BadAdapters::reviewWindows() {
    std::vector<string> current;
    if (ZqMachineStanza *stanza = Startd::localMachineStanza()) {
        for (ZqAdapter *a : stanza->adapters()) current.push_back(a->name());
        stanza->rel_ref(kRef);
    }
    std::vector<ZqAdapter *> gone;
    size_t left = 0;
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto stays = [&current](ZqAdapter *a) {
            return std::find(current.begin(), current.end(), a->name()) != current.end();
        };
        // The leaving adapters are collected before the erase, because remove_if() leaves
        // unspecified values in the part it cuts off and their references could no longer be
        // released.
        for (ZqAdapter *a : bad_)
            if (!stays(a)) gone.push_back(a);
        bad_.erase(std::remove_if(bad_.begin(), bad_.end(), [&](ZqAdapter *a) { return !stays(a); }),
                   bad_.end());
        left = bad_.size();
    }
    for (ZqAdapter *a : gone) a->rel_ref(kRef);
    if (left > 0)
        handleSWTBLerror(nullptr);
    else
        resumeStartdOnAdapterRecovery();
}

std::vector<std::string> BadAdapters::names() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> out;
    for (ZqAdapter *a : bad_) out.push_back(a->name().c_str());
    return out;
}

void BadAdapters::handleSWTBLerror(ZqAdapter *adapter) {
    // The exchange both tests and sets the flag, so two transactions failing together start one
    // thread.
    if (handled_.exchange(1) == 1) return;
    Startd *d = Startd::theStartd;
    if (!d) return;
    auto *e = new SwitchTableError;
    {
        // The settings are read under this scope and carried in e, so the thread does not depend
        // on a configuration that may change meanwhile.
        ConfigReadScope config("void Startd::handleSWTBLerror(ZqAdapter*)");
        e->mail = adapter != nullptr;
        e->networkInterface = adapter && adapter->sub_type() == ConfigType::SWITCH_INTERFACE_ADAPTER;
        ZqCluster *c = Startd::cluster();
        e->drain = c && c->boolValue(Kw::DRAIN_ON_SWITCH_TABLE_ERROR);
        e->action = Startd::clusterText(Kw::ACTION_ON_SWITCH_TABLE_ERROR);
    }
    const int rc = Thread::start(&errorPath, e, "Startd::drainStartdOnSWTBLerror");
    // Without a thread nobody took over e, so it is freed here. The daemon then terminates, as it
    // can no longer drain itself.
    if (rc < 0) {
        delete e;
        dprintfx(D::ALWAYS, "Can't start new thread to drain startd. rc = %d\n", rc);
        d->terminate(1);
    }
}
