/*
 * Joins the poll timer, the platform object and the outgoing datagram queue into one process. At
 * start-up config() creates the platform, loads the parameters, which sets the timer's interval,
 * and then makes the queue. A timer tick checks for a lost parent and polls the platform, which
 * reports activity back through theKbdd to update_startd(). SIGHUP repeats only the parameter
 * step, so platform and queue stay as they are.
 */
#include "kbdd/Kbdd.h"

#include <signal.h>
#include <unistd.h>

#include "kbdd/KbddLinux.h"
#include "kbdd/XEventOutbound.h"
#include "runtime/base/Log.h"
#include "runtime/config/Keyword.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/net/MachineQueue.h"
#include "runtime/net/SemaphoreConfig.h"
#include "runtime/net/StarterSockets.h"
#include "runtime/sync/Thread.h"

Kbdd *Kbdd::theKbdd = nullptr;

namespace {
// The execution daemon's datagram socket in its private directory.
constexpr const char *kStartdUnixDgramFileName = ".startd_dgram_sun";

// Without a cluster the answer is 0, the same as a configured 0, so callers need one test to fall
// back to their defaults.
int64_t clusterInt(Kw keyword) {
    ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    return c ? c->intValue(keyword) : 0;
}

string clusterText(Kw keyword) {
    ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    return c ? c->stringValue(keyword) : string();
}
}  // namespace

// The orphan check runs with thread control held. Control is given up for the platform poll alone
// and must be regained before returning to the timer.
void KeyboardTimer::do_action() {
    Kbdd *k = Kbdd::theKbdd;
    if (!k) return;
    k->check_orphan();
    Thread::loseControl();
    k->platform()->checkKeyboard();
    Thread::gainControl();
}

Kbdd::Kbdd() : ZqNetProcess(1) { theKbdd = this; }

// The timer is stopped and a running tick waited for first, because a tick can still use queue_
// and theKbdd.
Kbdd::~Kbdd() {
    timer_.update_interval(0);
    timer_.wait_till_inactive();
    if (queue_) queue_->rel_ref("Kbdd::~Kbdd()");
    if (theKbdd == this) theKbdd = nullptr;
}

int Kbdd::initialize(int argc, char **argv) {
    // Taken before the base start-up, so that a parent lost during it is noticed as well.
    startParent_ = getppid();
    return ZqNetProcess::initialize(argc, argv);
}

void Kbdd::init_platform() {
    delete platform_;
    platform_ = KbddLinux::allocKbddLinux();
}

void Kbdd::config() {
    static const char *const label = "virtual void Kbdd::config()";
    init_platform();
    init_params();
    string comm = commDirectory();
    if (comm.empty()) comm = clusterText(Kw::COMM);
    const string path = StarterSockets::directory(comm) + "/" + kStartdUnixDgramFileName;
    queue_ = new MachineDgramQueue(path.c_str());
    dprintfx(D::LOCKS, "%s: Machine Queue %s reference count incremented to %d\n", label,
             queue_->identity().c_str(), queue_->refCount());
    dprintfx(D::ALWAYS, "**************************************************\n");
    dprintfx(D::ALWAYS, "***          TARV_KBDD STARTING UP          ***\n");
    dprintfx(D::ALWAYS, "**************************************************\n");
    dprintfx(D::ALWAYS, "\n");
}

// The configuration is read first because the later steps take their values from it. platform_
// must already exist.
void Kbdd::init_params() {
    readConfiguration("void Kbdd::readConfiguration()");
    ZqNetProcess::init_params();
    platform_->init_x_kbdd();
    init_wakeup_timers();
}

void Kbdd::init_wakeup_timers() {
    int frequency = static_cast<int>(clusterInt(Kw::POLLING_FREQUENCY));
    if (frequency <= 0) frequency = 5;
    // Seconds become milliseconds: 5 is stored as 5000. The value is atomic because a poll reads
    // it without thread control while SIGHUP may be changing it.
    pollingInterval_ = frequency * 1000;
    dprintfx(D::ALWAYS, "Set %s to %d\n", "POLLING_FREQENCY", frequency);
    timer_.update_interval(pollingInterval_.load());
}

void Kbdd::set_sigs() {
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT}) registerSignal(sig);
    // SIGPIPE is ignored by the frame's signal set-up.
}

// The timer is set before config() creates the queue, so a tick may find queue_ null; that event
// is logged and dropped.
void Kbdd::update_startd() {
    if (!queue_ || !queue_->enQueue(new XEventCommand))
        dprintfx(D::ALWAYS, "%s: Unable to queue XEvent to the execution daemon.\n", myName());
}

void Kbdd::check_orphan() {
    // The system gives an orphan a new parent, so a changed parent id means the starter has gone.
    // A startParent_ of -1 means initialize() has not run.
    if (startParent_ < 0 || getppid() == startParent_) return;
    dprintfx(D::ALWAYS, "%s has been orphaned! kbdd will exit.\n", myName());
    terminate(0);
}

void Kbdd::handleSighup() {
    static const char *const label = "virtual void Kbdd::handleSighup()";
    dprintfx(D::ALWAYS, "SIGHUP received: rereading config files.\n");
    SemaphoreConfig::p(label);
    init_params();
    SemaphoreConfig::v(label);
}

void Kbdd::handleSigint() {
    dprintfx(D::ALWAYS, "Received SIGINT. Exiting Keybdd.\n");
    terminate(0);
}

void Kbdd::handleSigquit() {
    dprintfx(D::ALWAYS, "Received SIGQUIT. Exiting Keybdd.\n");
    terminate(0);
}

void Kbdd::handleSigterm() {
    dprintfx(D::ALWAYS, "Received SIGTERM. Exiting Keybdd.\n");
    terminate(0);
}

void Kbdd::form_logfilename(string &name) { name = clusterText(Kw::KBDD_LOG); }
uint64_t Kbdd::get_debugflags() {
    // ALWAYS is added so that a KBDD_DEBUG of 0 still logs the basic messages.
    return static_cast<uint64_t>(clusterInt(Kw::KBDD_DEBUG)) | D::ALWAYS;
}
long Kbdd::get_max_log_size() { return static_cast<long>(clusterInt(Kw::MAX_KBDD_LOG)); }
int Kbdd::get_max_logbuffer_size() { return static_cast<int>(clusterInt(Kw::KBDD_LOG_BUFFER)); }
int Kbdd::get_trunc_on_open() {
    return static_cast<int>(clusterInt(Kw::KBDD_TRUNC_LOG_ON_OPEN));
}
