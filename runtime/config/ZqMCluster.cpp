/*
 * Keeps the state of one cluster entry: a flag word guarded by clusterLock_, and a counted list of
 * remote clusters. Readers take the lock shared with pr, writers take it exclusively with p, and
 * both give it back with v. The stream hooks handle just the flag word here and pass other fields
 * to ConfigContext, going through flags and setFlags so that they lock as well. Lookups hand out a
 * reference that the caller has to release.
 */
#include "runtime/config/ZqMCluster.h"

#include "runtime/base/Log.h"
#include "runtime/config/ZqConfig.h"

namespace {
const char *const kLockName = "cluster_cm_lock";
const char *const kRemoteRef = "ZqMCluster remote list";

void traceAttempt(const char *fn, const char *mode, Semaphore &lock) {
    // The state is read before the lock is held, so it may have changed by the time the lock is
    // granted.
    dprintfx(D::LOCKS,
             "LOCK: (%s) Attempting to lock %s for %s.  Current state is %s, %d shared locks\n", fn,
             kLockName, mode, lock.state(), lock.sharedCount());
}
void traceGot(const char *fn, const char *mode, Semaphore &lock) {
    dprintfx(D::LOCKS, "%s : Got %s %s lock.  state = %s, %d shared locks\n", fn, kLockName, mode,
             lock.state(), lock.sharedCount());
}
void traceRelease(const char *fn, Semaphore &lock) {
    // Logged before v(), so the state shown still includes the caller's own hold.
    dprintfx(D::LOCKS, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", fn,
             kLockName, lock.state(), lock.sharedCount());
}
}  // namespace

ZqMCluster::~ZqMCluster() {
    for (Remote &r : remotes_) {
        // Gives back the two references addRemote took for this entry, under the same label.
        r.usage->rel_ref(kRemoteRef);
        r.cluster->rel_ref(kRemoteRef);
    }
}

int ZqMCluster::flags() {
    static const char *const fn = "int ZqMCluster::flags()";
    traceAttempt(fn, "read", clusterLock_);
    clusterLock_.pr();
    traceGot(fn, "read", clusterLock_);
    int f = flags_;
    traceRelease(fn, clusterLock_);
    clusterLock_.v();
    return f;
}

bool ZqMCluster::flagIsSet(int flag) {
    // With several bits in flag, one match is enough: a word of 0x4 tested with 0x5 answers true.
    return (flags() & flag) != 0;
}

void ZqMCluster::setFlags(int f) {
    static const char *const fn = "void ZqMCluster::setFlags(int)";
    traceAttempt(fn, "write", clusterLock_);
    clusterLock_.p();
    traceGot(fn, "write", clusterLock_);
    // Replaces the whole word, so bits missing from f are cleared. It does not touch
    // changedFields_.
    flags_ = f;
    traceRelease(fn, clusterLock_);
    clusterLock_.v();
}

int ZqMCluster::set_cluster_up(bool up) {
    static const char *const fn = "bool_t ZqMCluster::set_cluster_up(Boolean)";
    traceAttempt(fn, "write", clusterLock_);
    clusterLock_.p();
    traceGot(fn, "write", clusterLock_);
    // Reading the old bit and writing the new one happen under one exclusive hold, so no other
    // writer can come between them. Calling flags() or setFlags() here would request the same lock
    // again. For example, 0x3 with up = true becomes 0x7 and the answer is 0; a second call leaves
    // 0x7 and answers 1.
    int wasUp = (flags_ & UP) != 0;
    flags_ = up ? (flags_ | UP) : (flags_ & ~UP);
    changedFields_.set(ConfigSpec::MCLUSTER_FLAGS);
    traceRelease(fn, clusterLock_);
    clusterLock_.v();
    return wasUp;
}

void ZqMCluster::addRemote(ZqMCluster *cluster, ZqMClusterUsage *usage) {
    cluster->get_ref(kRemoteRef);
    usage->get_ref(kRemoteRef);
    remotes_.push_back({cluster, usage});
}

ZqMCluster *ZqMCluster::getRemoteCluster(const string &name) const {
    for (const Remote &r : remotes_) {
        if (r.cluster->name() != name) continue;
        r.cluster->get_ref("ZqMCluster::getRemoteCluster");
        return r.cluster;
    }
    return nullptr;
}

ZqMCluster *ZqMCluster::locate(Element &key) {
    if (key.type() != ZQ_TYPE_STRING) return nullptr;
    string name;
    key.to_string(name);
    ZqConfig *config = ZqConfig::current();
    if (!config) return nullptr;
    for (ZqMCluster *c : config->getMClusterVector()) {
        if (c->name() != name) continue;
        c->get_ref("ZqMCluster::locate");
        return c;
    }
    return nullptr;
}

Element *ZqMCluster::fetch(ZQ_Specification spec) {
    if (spec == ConfigSpec::MCLUSTER_FLAGS) return Element::allocate_int(flags());
    return ConfigContext::fetch(spec);
}

int ZqMCluster::encodeParts(ZqStream &s) {
    return route_variable(s, static_cast<ZQ_Specification>(ConfigSpec::MCLUSTER_FLAGS));
}

int ZqMCluster::insertValue(ZQ_Specification spec, Element *v) {
    if (spec != ConfigSpec::MCLUSTER_FLAGS) return ConfigContext::insertValue(spec, v);
    int f = 0;
    // The element must be an integer by type, not merely convertible to one; a refusal leaves the
    // flags as they were.
    if (!v || v->type() != ZQ_TYPE_INT || !v->to_int(f)) return 0;
    setFlags(f);
    return 1;
}
