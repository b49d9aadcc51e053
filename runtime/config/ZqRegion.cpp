/*
 * Guards a region's active manager and heartbeat values with one lock, shared for reading and
 * exclusive for changing. The public accessors lock for themselves, so they must not be called by
 * code that already holds regionLock_. encode holds the lock over the whole base encoding, and
 * encodeParts therefore reads the member directly.
 */
#include "runtime/config/ZqRegion.h"

#include "runtime/base/Log.h"
#include "runtime/stream/ZqStream.h"

namespace {
// The region lock guards the active manager and the two heartbeat values,
// which the region manager and the managers' notices change at run time.
void traceLock(const char *fn, const char *what, Semaphore &lock) {
    dprintfx(D::LOCKS, "LOCK: (%s) %s region lock.  Current state is %s, %d shared locks\n", fn,
             what, lock.state(), lock.sharedCount());
}
}  // namespace

ZqRegion::ZqRegion(const string &name) : ConfigContext(name) {}

bool ZqRegion::isRegionManager(const string &host) const {
    for (const string &m : regionManagers())
        if (m.caseCompare(host) == 0) return true;
    return false;
}

int ZqRegion::count(Kw keyword, int fallback) {
    traceLock("int ZqRegion::count(Kw, int)", "Attempting to share", regionLock_);
    regionLock_.pr();
    int v = static_cast<int>(intValue(keyword));
    regionLock_.v();
    // The default is applied on reading too, so a stanza value of 0 or less also yields the
    // fallback.
    return v > 0 ? v : fallback;
}

void ZqRegion::setCount(Kw keyword, int value, int fallback) {
    ConfigValue v(ValueKind::Int);
    // The value is settled before the lock is taken, which keeps the exclusive hold short.
    // setHeartbeatRetries(-1), for instance, stores 2 rather than -1.
    v.setNumber(value > 0 ? value : fallback);
    traceLock("void ZqRegion::setCount(Kw, int, int)", "Attempting to lock", regionLock_);
    regionLock_.p();
    setValue(keyword, v);
    regionLock_.v();
}

int ZqRegion::heartbeatInterval() {
    return count(Kw::HEARTBEAT_INTERVAL, kDefaultHeartbeatInterval);
}

int ZqRegion::heartbeatRetries() {
    return count(Kw::HEARTBEAT_RETRIES, kDefaultHeartbeatRetries);
}

void ZqRegion::setHeartbeatInterval(int seconds) {
    setCount(Kw::HEARTBEAT_INTERVAL, seconds, kDefaultHeartbeatInterval);
}

void ZqRegion::setHeartbeatRetries(int count) {
    setCount(Kw::HEARTBEAT_RETRIES, count, kDefaultHeartbeatRetries);
}

string ZqRegion::activeRegionManager() {
    regionLock_.pr();
    // Returns a copy made under the lock, so the caller can use it after another thread changes
    // the manager.
    string host = activeManager_;
    regionLock_.v();
    return host;
}

void ZqRegion::setActiveRegionManager(const string &host) {
    traceLock("void ZqRegion::setActiveRegionManager(const string&)", "Attempting to lock",
              regionLock_);
    regionLock_.p();
    activeManager_ = host;
    regionLock_.v();
}

Element *ZqRegion::fetch(ZQ_Specification spec) {
    if (spec == ConfigSpec::REGION_ACTIVE_MANAGER)
        return Element::allocate_string(activeRegionManager());
    return ConfigContext::fetch(spec);
}

int ZqRegion::encode(ZqStream &s) {
    // One shared hold covers both the base fields and the active manager, so a setter cannot
    // change them partway through the encoding.
    regionLock_.pr();
    int ok = ConfigContext::encode(s);
    regionLock_.v();
    return ok;
}

// Runs inside encode, which holds the region lock already.
int ZqRegion::encodeParts(ZqStream &s) {
    int code = ConfigSpec::REGION_ACTIVE_MANAGER;
    // Uses activeManager_ rather than activeRegionManager(), which would request the lock a second
    // time. The field code goes out before its value, and a failed code stops the value from being
    // sent.
    StringElement manager(activeManager_);
    return s.route(code) && manager.route(s);
}

int ZqRegion::insertValue(ZQ_Specification spec, Element *v) {
    if (spec != ConfigSpec::REGION_ACTIVE_MANAGER) return ConfigContext::insertValue(spec, v);
    if (!v || v->type() != ZQ_TYPE_STRING) return 0;
    string host;
    v->to_string(host);
    // The setter takes the lock exclusively, so this path must be entered without it.
    setActiveRegionManager(host);
    return 1;
}
