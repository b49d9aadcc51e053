/*
 * Holds a user's identity (name, ids, groups, home directory), fills it from the user database,
 * switches the process to it and carries it over a stream. getCredentials sets resolved_ only
 * after its lookups succeeded, and the switching methods and setLimitCredentials refuse to run
 * without it. An identity can also arrive through insert or routeFastPath, which check ids and the
 * group count before storing them. Failed system calls go through fail, which puts a message in
 * errorMsg_ and returns -1.
 */
#include "runtime/security/Credential.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/model/FieldValue.h"
#include "runtime/model/ModelTypes.h"
#include "runtime/security/UserDatabase.h"
#include "runtime/security/UserLimits.h"
#include "runtime/store/FileDesc.h"

namespace {

// -1 marks "no id". To setreuid, setregid and their relatives it means "leave unchanged", so it
// must not reach them as if it were a real id.
constexpr uid_t kNoUid = static_cast<uid_t>(-1);
constexpr gid_t kNoGid = static_cast<gid_t>(-1);

Element *groupsElement(const std::vector<gid_t> &groups) {
    std::vector<Element *> items;
    for (gid_t g : groups) items.push_back(Element::allocate_int64(static_cast<int64_t>(g)));
    return Element::allocate_array(std::move(items));
}

// Accepts 0 to 4294967294; 4294967295 is -1 as a 32-bit id and stays reserved.
bool validId(int64_t id) {
    return id >= 0 && id < static_cast<int64_t>(kNoUid);
}

// 1 on success, 0 on a wrong type, too many items or a bad id. The list is built aside, so out
// keeps its old groups on failure.
int readGroups(const Element &e, std::vector<gid_t> &out) {
    std::vector<Element *> *items = nullptr;
    if (!const_cast<Element &>(e).to_vector(items) ||
        items->size() > static_cast<size_t>(Credential::kMaxGroups))
        return 0;
    std::vector<gid_t> groups;
    for (const Element *item : *items) {
        int64_t g = 0;
        if (!item || item->type() != ZQ_TYPE_INT64 || !item->to_int64(g) || !validId(g)) return 0;
        groups.push_back(static_cast<gid_t>(g));
    }
    out = std::move(groups);
    return 1;
}

// An id as it travels: 64 bits, -1 for none.
int64_t wireId(uint32_t id) {
    return id == kNoUid ? -1 : static_cast<int64_t>(id);
}

// Reverses wireId: -1 gives kNoUid and 1000 gives 1000, while -2 and 4294967295 are refused and
// leave out unchanged. It serves group ids too.
int readId(int64_t wire, uid_t &out) {
    if (wire == -1) {
        out = kNoUid;
        return 1;
    }
    if (!validId(wire)) return 0;
    out = static_cast<uid_t>(wire);
    return 1;
}
}  // namespace

void registerCredentialTypes() {
    ContextFactory::add_default_allocator(ZQ_TYPE_CREDENTIAL,
                                          []() -> Context * { return new Credential; });
    register_type_name(ZQ_TYPE_CREDENTIAL, "Credential");
    register_specification_name(ZQ_CredentialUserName, "ZQ_CredentialUserName");
    register_specification_name(ZQ_CredentialUid, "ZQ_CredentialUid");
    register_specification_name(ZQ_CredentialGid, "ZQ_CredentialGid");
    register_specification_name(ZQ_CredentialGroups, "ZQ_CredentialGroups");
    register_specification_name(ZQ_CredentialHomeDir, "ZQ_CredentialHomeDir");
    register_specification_name(ZQ_CredentialFlags, "ZQ_CredentialFlags");
}

// resolved_ is copied as well, so a copy of a resolved credential may switch identity without
// another lookup.
Credential &Credential::operator=(const Credential &other) {
    if (&other == this) return *this;
    userName_ = other.userName_;
    uid_ = other.uid_;
    gid_ = other.gid_;
    groups_ = other.groups_;
    homeDir_ = other.homeDir_;
    resolved_ = other.resolved_;
    flags_ = other.flags_;
    errorMsg_ = other.errorMsg_;
    return *this;
}

// The error message is left out of the comparison: it tells about an operation, not about the
// user.
bool Credential::sameIdentity(const Credential &other) const {
    return userName_ == other.userName_ && uid_ == other.uid_ && gid_ == other.gid_ &&
           groups_ == other.groups_ && homeDir_ == other.homeDir_ && flags_ == other.flags_ &&
           resolved_ == other.resolved_;
}

// flags_ is kept, so it survives a new lookup through getCredentials.
void Credential::reset() {
    userName_ = string();
    uid_ = kNoUid;
    gid_ = kNoGid;
    groups_.clear();
    homeDir_ = string();
    resolved_ = false;
    errorMsg_ = string();
}

// 0 when resolved, 1 on failure with the reason in errorMsg_. The name stays set after a failure,
// but the ids remain -1 and resolved_ false, because they are assigned only after the groups were
// read.
int Credential::getCredentials(const string &name) {
    // A copy first: the caller may pass this credential's own name.
    const string userName = name;
    reset();
    userName_ = userName;
    UserEntry user;
    int rc = lookUpUser(userName, user);
    if (rc != 0) {
        errorMsg_ = rc > 0
                        ? string::format("user %s is not known on this machine", userName.c_str())
                        : string::format("cannot read the user database for %s: %s",
                                         userName.c_str(), strerror(errno));
        return 1;
    }
    if (user.uid == kNoUid || user.gid == kNoGid) {
        errorMsg_ = string::format("user %s has no usable user or group id", userName.c_str());
        return 1;
    }
    if (groupsOfUser(userName, user.gid, groups_) != 0) {
        errorMsg_ = string::format("cannot read the groups of user %s: %s", userName.c_str(),
                                   strerror(errno));
        // The failed call may have left part of a list behind.
        groups_.clear();
        return 1;
    }
    uid_ = user.uid;
    gid_ = user.gid;
    homeDir_ = user.home;
    resolved_ = true;
    return 0;
}

// Reads errno, so it must be called before anything else can change it.
int Credential::fail(const char *operation) {
    errorMsg_ = string::format("%s for user %s (uid %d, gid %d) failed: errno=%d [%s]", operation,
                               userName_.c_str(), static_cast<int>(uid_), static_cast<int>(gid_),
                               errno, strerror(errno));
    return -1;
}

int Credential::refuseUnresolved(const char *operation) {
    errorMsg_ = string::format("%s refused: user %s is not resolved", operation, userName_.c_str());
    return -1;
}

int Credential::setUserEuid() {
    if (!resolved_) return refuseUnresolved("setUserEuid");
    if (::seteuid(uid_) != 0) return fail("seteuid");
    // The id is read back to confirm the switch. The call itself reported success and so gave no
    // errno; EPERM is supplied for the message.
    if (::geteuid() != uid_) {
        errno = EPERM;
        return fail("seteuid");
    }
    return 0;
}

// Real and effective group change together. Like setGroups, this has to come before
// setUserRuidEuid, because a process that has given up root can no longer change its groups
// freely.
int Credential::setUserRgidEgid() {
    if (!resolved_) return refuseUnresolved("setUserRgidEgid");
    if (::setregid(gid_, gid_) != 0) return fail("setregid");
    if (::getgid() != gid_ || ::getegid() != gid_) {
        errno = EPERM;
        return fail("setregid");
    }
    return 0;
}

int Credential::setGroups() {
    if (!resolved_) return refuseUnresolved("setGroups");
    if (::setgroups(groups_.size(), groups_.data()) != 0) return fail("setgroups");
    return 0;
}

int Credential::setUserRuidEuid() {
    if (!resolved_) return refuseUnresolved("setUserRuidEuid");
    if (::setreuid(uid_, uid_) != 0) return fail("setreuid");
    if (::getuid() != uid_ || ::geteuid() != uid_) {
        errno = EPERM;
        return fail("setreuid");
    }
    return 0;
}

// The order matters: groups and gids change first, while root is still held, and the uids last.
// Real, effective and saved ids are all set, since a saved id of 0 would let the process take root
// back. A failure midway returns -1 without undoing earlier steps, so the process may be left
// partly switched.
int Credential::setProcessCredentials(int) {
    if (!resolved_) return refuseUnresolved("setProcessCredentials");
    // The switch needs root; a process running with another effective id
    // takes root back first, which fails unless root is its real or saved id.
    if (::geteuid() != 0 && ::seteuid(0) != 0) return fail("seteuid(0)");
    if (::setgroups(groups_.size(), groups_.data()) != 0) return fail("setgroups");
    if (::setresgid(gid_, gid_, gid_) != 0) return fail("setresgid");
    if (::setresuid(uid_, uid_, uid_) != 0) return fail("setresuid");
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (::getresuid(&ru, &eu, &su) != 0 || ::getresgid(&rg, &eg, &sg) != 0)
        return fail("getresuid");
    if (ru != uid_ || eu != uid_ || su != uid_ || rg != gid_ || eg != gid_ || sg != gid_) {
        errno = EPERM;
        return fail("setresuid");
    }
    // For a user other than root, regaining root must fail here; if it succeeds, the switch is
    // reported as failed.
    if (uid_ != 0 && ::setuid(0) == 0) {
        errno = EPERM;
        return fail("dropping root");
    }
    return 0;
}

// 0 when the limits were applied, LIMITS_NO_FILE or LIMITS_NO_ENTRY when there was nothing to
// apply, -1 on failure. Raising a hard limit needs privilege, so this belongs before the switch
// away from root. Limits set before a failure stay set.
int Credential::setLimitCredentials(const char *limitsFile) {
    if (!resolved_) return refuseUnresolved("setLimitCredentials");
    auto file = FileDesc::open(limitsFile, O_RDONLY);
    if (!file) {
        if (errno == ENOENT) return LIMITS_NO_FILE;
        return fail("reading the limits file");
    }
    string text;
    char buf[4096];
    for (;;) {
        long n = file->read(buf, sizeof buf);
        if (n < 0) return fail("reading the limits file");
        if (n == 0) break;
        text += string(buf, static_cast<int>(n));
    }
    std::vector<string> groupNames;
    if (groupNamesOf(groups_, groupNames) != 0) return fail("reading the group database");
    std::vector<UserLimit> limits = userLimitsFrom(text, userName_, groupNames);
    if (limits.empty()) return LIMITS_NO_ENTRY;
    for (const UserLimit &l : limits) {
        struct rlimit r;
        // Starts from the current values, so an entry that gives only one half keeps the other,
        // unless the check below lowers it.
        if (::getrlimit(l.resource, &r) != 0) return fail("getrlimit");
        if (l.hasHard) r.rlim_max = l.hard;
        if (l.hasSoft) r.rlim_cur = l.soft;
        // setrlimit refuses a soft limit above the hard one. If the soft limit is 1024 and the
        // entry gives only a hard limit of 512, both become 512.
        if (r.rlim_cur > r.rlim_max) r.rlim_cur = r.rlim_max;
        if (::setrlimit(l.resource, &r) != 0) return fail("setrlimit");
    }
    return 0;
}

int Credential::encode(ZqStream &s) {
    return route_variable(s, ZQ_CredentialUserName) && route_variable(s, ZQ_CredentialUid) &&
           route_variable(s, ZQ_CredentialGid) && route_variable(s, ZQ_CredentialGroups) &&
           route_variable(s, ZQ_CredentialHomeDir) && route_variable(s, ZQ_CredentialFlags);
}

Element *Credential::fetch(ZQ_Specification spec) {
    switch (static_cast<int>(spec)) {
        case ZQ_CredentialUserName:
            return fieldElement(userName_);
        case ZQ_CredentialUid:
            // wireId sends a missing id as -1; plain widening would give 4294967295, which readId
            // refuses.
            return fieldElement(wireId(uid_));
        case ZQ_CredentialGid:
            return fieldElement(wireId(gid_));
        case ZQ_CredentialGroups:
            return groupsElement(groups_);
        case ZQ_CredentialHomeDir:
            return fieldElement(homeDir_);
        case ZQ_CredentialFlags:
            return fieldElement(flags_);
        default:
            return Context::fetch(spec);
    }
}

// Takes over v: the holder keeps it during the call, and an unhandled specification passes it on
// to Context::insert. A null or a value that does not fit gives 0. claimed() runs before the read,
// so it takes effect even if the value is then refused.
int Credential::insert(ZQ_Specification spec, Element *v) {
    if (!v) return 0;
    ElementHolder value(v);
    int64_t id = 0;
    switch (static_cast<int>(spec)) {
        case ZQ_CredentialUserName:
            claimed();
            return readFieldValue(*v, userName_);
        case ZQ_CredentialUid:
            claimed();
            return readFieldValue(*v, id) && readId(id, uid_);
        case ZQ_CredentialGid:
            claimed();
            return readFieldValue(*v, id) && readId(id, gid_);
        case ZQ_CredentialGroups:
            claimed();
            return readGroups(*v, groups_);
        case ZQ_CredentialHomeDir:
            return readFieldValue(*v, homeDir_);
        case ZQ_CredentialFlags:
            return readFieldValue(*v, flags_);
        default:
            return Context::insert(spec, value.release());
    }
}

// One routine serves both directions, so the order of the route calls is the wire format and both
// ends must agree on it. 0 means failure, which while decoding may leave earlier fields already
// replaced.
int Credential::routeFastPath(ZqStream &s) {
    int64_t uid = wireId(uid_), gid = wireId(gid_);
    int count = static_cast<int>(groups_.size());
    if (!s.route(userName_) || !s.route(uid) || !s.route(gid) || !s.route(count)) return 0;
    if (s.decoding()) {
        claimed();
        // The count comes from the stream, so it is bounded before it sizes the vector. The kNoGid
        // entries are placeholders that the loop below overwrites.
        if (!readId(uid, uid_) || !readId(gid, gid_) || count < 0 || count > kMaxGroups) return 0;
        groups_.assign(static_cast<size_t>(count), kNoGid);
    }
    for (gid_t &g : groups_) {
        // Groups have no form for a missing id: kNoGid would travel as 4294967295, which validId
        // refuses on the decoding side.
        int64_t wire = g;
        if (!s.route(wire)) return 0;
        if (s.decoding()) {
            if (!validId(wire)) return 0;
            g = static_cast<gid_t>(wire);
        }
    }
    return s.route(homeDir_) && s.route(flags_);
}
