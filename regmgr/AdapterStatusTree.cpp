/*
 * Tracks the heartbeat state of network interfaces and derives from it which subnets are up.
 * Interfaces enter through add as unknown, heartbeat moves them up, and check, called with the
 * current time, moves silent ones down. Each change of state passes through moveIn, which keeps
 * the per-subnet counts in step and tells when a subnet has lost its last interface. One shared
 * lock covers the interface path, the subnet map and the name table: changes take it exclusively,
 * and queries and dumps share it. The private helpers take no lock and rely on their callers for
 * it.
 */
#include "regmgr/AdapterStatusTree.h"

#include <arpa/inet.h>

#include <mutex>

#include "runtime/base/Log.h"

namespace {
// Accepts only dotted IPv4 text and gives the address in network byte order; out is left alone on
// failure.
bool parse(const std::string &text, uint32_t &out) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    out = a.s_addr;
    return true;
}

// The lines of the "HB:" traces that only the general category asks for.
bool tracing() { return logWants(D::GENERAL); }
}  // namespace

uint32_t AdapterStatusTree::subnetOf(const std::string &address, const std::string &netmask) {
    uint32_t a = 0, m = 0;
    if (!parse(address, a) || !parse(netmask, m)) return 0;
    return a & m;
}

// The text made here is also the key of subnets_, so lookups must go through this function. It is
// empty if the conversion fails.
std::string AdapterStatusTree::dotted(uint32_t networkOrder) {
    char text[64] = {};
    in_addr a{};
    a.s_addr = networkOrder;
    if (!inet_ntop(AF_INET, &a, text, sizeof text)) return std::string();
    return text;
}

bool AdapterStatusTree::usable(const std::string &text) {
    uint32_t v = 0;
    return parse(text, v) && v != 0;
}

// Interfaces of one machine share a single copy of its name. The table holds only a weak
// reference, so the text is freed with its last user, and a later call makes a new one in the same
// slot.
std::shared_ptr<const std::string> AdapterStatusTree::machineName(const std::string &name) {
    std::weak_ptr<const std::string> &slot = names_[name];
    std::shared_ptr<const std::string> shared = slot.lock();
    if (!shared) {
        shared = std::make_shared<const std::string>(name);
        slot = shared;
    }
    return shared;
}

// A state outside the three known ones is steered to the caller's throwaway variable, so the
// callers can add and subtract without a test of their own.
int &AdapterStatusTree::counter(Subnet &s, int state, int &none) {
    switch (state) {
        case HB_UNKNOWN: return s.unknown;
        case HB_UP: return s.up;
        case HB_DOWN: return s.down;
        default: return none;
    }
}

void AdapterStatusTree::countIn(uint32_t subnet, int state) {
    if (subnet == 0) return;
    // The first interface of a subnet creates its entry here; moveIn and removeMachine only look
    // entries up.
    Subnet &s = subnets_[dotted(subnet)];
    int none = 0;
    ++counter(s, state, none);
    ++s.total;
}

// Moves one interface between the counts of its subnet and returns true only when that takes the
// subnet from up to down. The caller must pass the state still stored in the record and store the
// new one afterwards, or the counts drift.
bool AdapterStatusTree::moveIn(uint32_t subnet, int from, int to) {
    if (subnet == 0) return false;
    const std::string text = dotted(subnet);
    if (tracing())
        dprintfx(D::JOBFLOW, "%s Adapter Status Change subnet(%s); old=%s; new=%s\n",
                 "void RegMgrDaemon::interfaceStatusChangeOnSubnet(in_addr*, HeartbeatStatus_t, HeartbeatStatus_t)",
                 text.c_str(), heartbeatStatusName(from), heartbeatStatusName(to));
    auto it = subnets_.find(text);
    if (it == subnets_.end()) {
        dprintfx(D::ALWAYS,
                 "HB: interfaceStatusChangeOnSubnet(): Subnet %s was not found in subnet map\n",
                 text.c_str());
        return false;
    }
    Subnet &s = it->second;
    int none = 0;
    --counter(s, from, none);
    ++counter(s, to, none);
    if (to == HB_UP && !s.isUp) s.isUp = true;
    // The whole subnet must be down, so one unknown interface keeps it up. With two interfaces,
    // the first loss gives down 1 of 2 and false, the second gives 2 of 2 and true. A further call
    // cannot report it again until an interface has come up.
    if (to == HB_DOWN && s.isUp && s.down == s.total) {
        s.isUp = false;
        return true;
    }
    return false;
}

// The address decides identity: whoever registers it first keeps it, and a second add changes
// nothing, even from the same machine. The text is checked before the lock is taken because that
// needs no shared state.
AdapterStatusTree::Added AdapterStatusTree::add(const Interface &interface, int64_t now) {
    uint32_t mask = 0;
    if (!usable(interface.address) || !usable(interface.netmask) || !parse(interface.netmask, mask))
        return Added::Invalid;
    std::unique_lock<std::shared_mutex> hold(lock_);
    auto [it, inserted] = path_.try_emplace(interface.address);
    if (!inserted) {
        dprintfx(D::ALWAYS,
                 "HB: %s: the interface %s of %s is held by machine %s; it is not watched for %s.\n",
                 "int RegMgrAdapter::addAdapterToStatusPath()", interface.address.c_str(),
                 interface.machine.c_str(), it->second.machine->c_str(), interface.machine.c_str());
        return Added::HeldByOther;
    }
    // The state is not set here, so the default in Record must be HB_UNKNOWN, the state counted
    // below; the first change subtracts from that count.
    Record &r = it->second;
    r.machine = machineName(interface.machine);
    r.name = interface.name;
    r.netmask = mask;
    r.subnet = subnetOf(interface.address, interface.netmask);
    // Starting the clock at now gives a new interface a full interval before its first miss.
    r.lastHeartbeat = now;
    // Counted only once it is in the path, so a refused duplicate can never
    // keep its subnet up.
    countIn(r.subnet, HB_UNKNOWN);
    if (tracing())
        dprintfx(D::JOBFLOW,
                 "HB: %s: %s added to subnet; Config state is %s; Heartbeat status is %s; Enqueuing to adapter status path\n",
                 "int RegMgrAdapter::addAdapterToStatusPath()", interface.address.c_str(), "READY",
                 heartbeatStatusName(HB_UNKNOWN));
    return r.subnet ? Added::Inserted : Added::NoSubnet;
}

int AdapterStatusTree::removeMachine(const std::string &machine) {
    std::unique_lock<std::shared_mutex> hold(lock_);
    int removed = 0;
    for (auto it = path_.begin(); it != path_.end();) {
        Record &r = it->second;
        if (*r.machine != machine) {
            ++it;
            continue;
        }
        if (r.subnet != 0) {
            // Looked up with find, so a missing subnet is logged instead of being created with
            // negative counts.
            auto s = subnets_.find(dotted(r.subnet));
            if (s == subnets_.end()) {
                dprintfx(D::ALWAYS, "HB: Subnet %s was not found in subnet map\n",
                         dotted(r.subnet).c_str());
            } else {
                int none = 0;
                --counter(s->second, r.state, none);
                --s->second.total;
            }
        }
        if (tracing())
            dprintfx(D::JOBFLOW,
                     "HB: %s: %s removed from subnet; Config state is %s; Heartbeat status is %s; Dequeuing from adapter status path\n",
                     "int RegMgrAdapter::removeAdapterFromStatusPath(char*)", it->first.c_str(),
                     "READY", heartbeatStatusName(r.state));
        // The trace above has to come first, since erasing ends the life of both the record and
        // its key. The iterator that erase returns keeps the loop valid.
        it = path_.erase(it);
        ++removed;
    }
    names_.erase(machine);
    return removed;
}

// Returns false for an address that is not watched and then leaves machine unset. cameUp is true
// only for the heartbeat that changes the state, so a caller can act once per recovery.
bool AdapterStatusTree::heartbeat(const std::string &address, int64_t when, std::string &machine,
                                  bool &cameUp) {
    cameUp = false;
    std::unique_lock<std::shared_mutex> hold(lock_);
    auto it = path_.find(address);
    if (it == path_.end()) return false;
    Record &r = it->second;
    r.lastHeartbeat = when;
    // check counts its deadlines from the last heartbeat and the misses since, so both are reset
    // together.
    r.missed = 0;
    machine = *r.machine;
    if (r.state != HB_UP) {
        // The result is not needed, as moveIn returns true only for a move to HB_DOWN.
        moveIn(r.subnet, r.state, HB_UP);
        r.state = HB_UP;
        cameUp = true;
    }
    if (tracing())
        dprintfx(D::JOBFLOW, "HB: Updated %s: hb time is %ld, missed count is %d\n",
                 address.c_str(), static_cast<long>(when), r.missed);
    return true;
}

// Changes only the states and the subnet counts. The last heartbeat, the missed count and the
// subnets' up flags stay as they are.
void AdapterStatusTree::resetAll() {
    std::unique_lock<std::shared_mutex> hold(lock_);
    for (auto &[address, r] : path_) {
        moveIn(r.subnet, r.state, HB_UNKNOWN);
        r.state = HB_UNKNOWN;
    }
}

// With interval 1000, retries 3 and the last heartbeat at 0, checks at 1001, 2001 and 3001 each
// add a miss, and the third takes the interface down. A check at 1500 adds none, because the next
// deadline is 2000. One call adds at most one miss per interface, however late it comes.
AdapterStatusTree::Pass AdapterStatusTree::check(int64_t now, int interval, int retries) {
    Pass pass;
    std::unique_lock<std::shared_mutex> hold(lock_);
    const bool trace = tracing();
    for (auto &[address, r] : path_) {
        // An interface already down is passed over, so it is reported once and not again until its
        // state has changed.
        if (r.state == HB_DOWN) continue;
        // The cast widens the product before it is formed, so many misses times a long interval
        // cannot overflow an int.
        const int64_t next = r.lastHeartbeat + static_cast<int64_t>(r.missed + 1) * interval;
        if (trace)
            dprintfx(D::JOBFLOW, "HB: Checking status of %s. last %ld; next  %ld; current %ld\n",
                     address.c_str(), static_cast<long>(r.lastHeartbeat), static_cast<long>(next),
                     static_cast<long>(now));
        if (next >= now) continue;
        // The count survives resetAll, so it needs a bound: with retries 3 it can reach 4 and goes
        // no further.
        if (r.missed <= retries) ++r.missed;
        if (trace)
            dprintfx(D::JOBFLOW, "HB: %s missed heartbeat; missed %d; max %d\n", address.c_str(),
                     r.missed, retries);
        if (r.missed < retries) continue;
        // Only the interface that completes the loss of its subnet gets true here, so the subnet
        // is listed once although several interfaces may fall in the same pass.
        if (moveIn(r.subnet, r.state, HB_DOWN)) pass.subnetsDown.push_back(dotted(r.subnet));
        r.state = HB_DOWN;
        pass.down.push_back({*r.machine, address});
    }
    return pass;
}

// Returns copies, so the caller can use the list after the lock is released.
std::vector<std::string> AdapterStatusTree::downSubnets() const {
    std::shared_lock<std::shared_mutex> hold(lock_);
    std::vector<std::string> down;
    for (const auto &[text, s] : subnets_)
        if (!s.isUp) down.push_back(text);
    return down;
}

bool AdapterStatusTree::find(const std::string &address, Record &out) const {
    std::shared_lock<std::shared_mutex> hold(lock_);
    auto it = path_.find(address);
    if (it == path_.end()) return false;
    // The copy shares ownership of the machine name, which therefore stays valid even if the
    // machine is removed afterwards.
    out = it->second;
    return true;
}

bool AdapterStatusTree::subnet(const std::string &subnetText, Subnet &out) const {
    std::shared_lock<std::shared_mutex> hold(lock_);
    auto it = subnets_.find(subnetText);
    if (it == subnets_.end()) return false;
    out = it->second;
    return true;
}

size_t AdapterStatusTree::size() const {
    std::shared_lock<std::shared_mutex> hold(lock_);
    return path_.size();
}

// Walks the whole path, since interfaces are keyed by address and not by machine. A machine
// without interfaces gives an empty result.
AdapterHeartbeatField::States AdapterStatusTree::statesOf(const std::string &machine) const {
    AdapterHeartbeatField::States states;
    std::shared_lock<std::shared_mutex> hold(lock_);
    for (const auto &[address, r] : path_)
        if (*r.machine == machine) states[address] = r.state;
    return states;
}

void AdapterStatusTree::dumpPath() const {
    const uint64_t f = D::JOBFLOW;
    // Tested before the lock is taken, so a dump nobody asked for does not hold up the writers.
    if (!logWants(f)) return;
    dprintfx(f, "HB:dump :=================================\n");
    dprintfx(f, "HB:dump: ADAPTER STATUS TREE DUMP\n");
    dprintfx(f, "HB:dump: =================================\n");
    std::shared_lock<std::shared_mutex> hold(lock_);
    if (path_.empty()) {
        dprintfx(f, "HB:dump: No adapters were found in the status path at this time\n");
        dprintfx(f, "HB:dump: =================================\n");
        return;
    }
    for (const auto &[address, r] : path_) {
        // Heartbeat times are in milliseconds, while ctime_r wants seconds.
        const time_t last = static_cast<time_t>(r.lastHeartbeat / 1000);
        char when[64] = {};
        // The text from ctime_r ends with a newline of its own, which is why the line that prints
        // it has none.
        ctime_r(&last, when);
        dprintfx(f, "HB:dump: >>>>>>>>>>>>>>>>>>>>>>>>>>\n");
        dprintfx(f, "HB:dump: \tInterface name    : %s\n", r.name.c_str());
        dprintfx(f, "HB:dump: \tIP Address        : %s\n", address.c_str());
        dprintfx(f, "HB:dump: \tNetmask           : %s\n", dotted(r.netmask).c_str());
        dprintfx(f, "HB:dump: \tHeartbeat Status  : %s\n", heartbeatStatusName(r.state));
        dprintfx(f, "HB:dump: \tLast Heartbeat at : %s", when);
        dprintfx(f, "HB:dump: \tMissed count      : %d\n", r.missed);
        dprintfx(f, "HB:dump: \tMachine           : %s\n", r.machine->c_str());
        dprintfx(f, "HB:dump: <<<<<<<<<<<<<<<<<<<<<<<<<<\n");
    }
    dprintfx(f, "HB:dump: =================================\n");
}

void AdapterStatusTree::dumpSubnets() const {
    const uint64_t f = D::JOBFLOW;
    if (!logWants(f)) return;
    dprintfx(f, "HB:dump: ==========================================================\n");
    dprintfx(f, "HB:dump:     SUBNET       | UNKNOWN |    UP   |  DOWN   |    TOTAL \n");
    dprintfx(f, "HB:dump: ==========================================================\n");
    std::vector<std::string> down;
    {
        // The table and the list of down subnets are taken under one lock, so they describe the
        // same moment. The list is printed from the copy after the lock is released.
        std::shared_lock<std::shared_mutex> hold(lock_);
        for (const auto &[text, s] : subnets_) {
            dprintfx(f, "HB:dump: %15s    %6d    %6d    %6d    %6d\n", text.c_str(), s.unknown,
                     s.up, s.down, s.total);
            if (!s.isUp) down.push_back(text);
        }
    }
    dprintfx(f, "HB:dump: ===========================================================\n");
    if (down.empty()) {
        dprintfx(f, "HB:dump: All subnets of this region are UP\n");
        return;
    }
    dprintfx(f, "HB:dump: Following subnets of this region are DOWN:\n");
    for (const std::string &text : down) dprintfx(f, "HB:dump: %s\n", text.c_str());
}
