/*
 * Moves the variables of a submitted step between memory, tagged elements and streams. The scalar,
 * text and environment fields are listed once, in forEachField, and the tagged encoding, fetch,
 * insert, single-field coding and fast path all run over that list. The limits stay outside it and
 * have their own code: fetch and insert treat them as one flat array, while the fast path sends a
 * count followed by the entries. The seldom-used texts live in rare_ and join the list through
 * small proxies.
 */
#include "runtime/model/StepVars.h"

#include "runtime/model/FieldValue.h"
#include "runtime/model/ModelTypes.h"
#include "runtime/model/RouteFilter.h"
#include "runtime/stream/ZqStream.h"

namespace {
// The tagged form of the limits: an array of 64-bit values, three per limit
// (resource, hard, soft).
Element *limitsElement(const std::vector<StepVars::Limit> &limits) {
    // The order within a group is what readLimits expects. A limit {2, 100, 50} becomes the items
    // 2, 100, 50, and two limits give six items.
    std::vector<Element *> items;
    for (const StepVars::Limit &l : limits) {
        items.push_back(Element::allocate_int64(l.resource));
        items.push_back(Element::allocate_int64(l.hard));
        items.push_back(Element::allocate_int64(l.soft));
    }
    return Element::allocate_array(std::move(items));
}

// Builds the result in a local vector, so a malformed array returns 0 and leaves out as it was.
int readLimits(const Element &e, std::vector<StepVars::Limit> &out) {
    std::vector<Element *> *items = nullptr;
    // The item count must divide into threes and stay within kMaxLimits: 7 items fail the first
    // test, and 195 items, or 65 limits, fail the second. An empty array passes and clears the
    // limits.
    if (!const_cast<Element &>(e).to_vector(items) || items->size() % 3 != 0 ||
        items->size() / 3 > static_cast<size_t>(StepVars::kMaxLimits))
        return 0;
    std::vector<StepVars::Limit> limits;
    for (size_t i = 0; i < items->size(); i += 3) {
        int64_t resource = 0;
        StepVars::Limit l;
        // The type must be exactly a 64-bit integer. Checking all three items first is why the
        // results of the conversions below are not tested.
        for (Element *item : {(*items)[i], (*items)[i + 1], (*items)[i + 2]})
            if (!item || item->type() != ZQ_TYPE_INT64) return 0;
        (*items)[i]->to_int64(resource);
        (*items)[i + 1]->to_int64(l.hard);
        (*items)[i + 2]->to_int64(l.soft);
        l.resource = static_cast<int>(resource);
        limits.push_back(l);
    }
    // The new limits replace the old ones as a whole and are not merged with them.
    out = std::move(limits);
    return 1;
}
}  // namespace

void registerStepVarsTypes() {
    ContextFactory::add_default_allocator(ZQ_TYPE_STEP_VARS,
                                          []() -> Context * { return new StepVars; });
    register_type_name(ZQ_TYPE_STEP_VARS, "StepVars");
    // A field added to forEachField needs a row here too, or its code has no name to print. The
    // limits have a row although forEachField leaves them out.
    static const std::pair<ZQ_Specification, const char *> names[] = {
        {ZQ_StepVarsFlags, "ZQ_StepVarsFlags"},
        {ZQ_StepVarsClass, "ZQ_StepVarsClass"},
        {ZQ_StepVarsWallClockHard, "ZQ_StepVarsWallClockHard"},
        {ZQ_StepVarsWallClockSoft, "ZQ_StepVarsWallClockSoft"},
        {ZQ_StepVarsHoldType, "ZQ_StepVarsHoldType"},
        {ZQ_StepVarsNotification, "ZQ_StepVarsNotification"},
        {ZQ_StepVarsAccount, "ZQ_StepVarsAccount"},
        {ZQ_StepVarsGroup, "ZQ_StepVarsGroup"},
        {ZQ_StepVarsNotifyUser, "ZQ_StepVarsNotifyUser"},
        {ZQ_StepVarsStartDate, "ZQ_StepVarsStartDate"},
        {ZQ_StepVarsCheckpoint, "ZQ_StepVarsCheckpoint"},
        {ZQ_StepVarsCkptDir, "ZQ_StepVarsCkptDir"},
        {ZQ_StepVarsCkptFile, "ZQ_StepVarsCkptFile"},
        {ZQ_StepVarsCkptExecDir, "ZQ_StepVarsCkptExecDir"},
        {ZQ_StepVarsEnvironment, "ZQ_StepVarsEnvironment"},
        {ZQ_StepVarsIwd, "ZQ_StepVarsIwd"},
        {ZQ_StepVarsShell, "ZQ_StepVarsShell"},
        {ZQ_StepVarsInput, "ZQ_StepVarsInput"},
        {ZQ_StepVarsOutput, "ZQ_StepVarsOutput"},
        {ZQ_StepVarsError, "ZQ_StepVarsError"},
        {ZQ_StepVarsUmask, "ZQ_StepVarsUmask"},
        {ZQ_StepVarsClusterOption, "ZQ_StepVarsClusterOption"},
        {ZQ_StepVarsTaskCpuHard, "ZQ_StepVarsTaskCpuHard"},
        {ZQ_StepVarsTaskCpuSoft, "ZQ_StepVarsTaskCpuSoft"},
        {ZQ_StepVarsLimits, "ZQ_StepVarsLimits"},
        {ZQ_StepVarsSmt, "ZQ_StepVarsSmt"},
        {ZQ_StepVarsNodeUsage, "ZQ_StepVarsNodeUsage"},
    };
    // The name table keeps the pointer and not a copy, so the names must outlive it, as string
    // literals do.
    for (const auto &[code, name] : names) register_specification_name(code, name);
}

// A text added to Texts must be tested here as well, or a set holding just that text would count
// as empty.
bool StepVars::Texts::empty() const {
    return account.empty() && notifyUser.empty() && ckptDir.empty() && ckptFile.empty() &&
           ckptExecDir.empty() && clusterOption.empty();
}

template <class F>
int StepVars::forEachField(F &&f) {
    // The proxies let f handle a text in rare_ like a plain member. They end with this call, so f
    // must not keep a reference to one.
    RareText<Texts> account{rare_, &Texts::account};
    RareText<Texts> notifyUser{rare_, &Texts::notifyUser};
    RareText<Texts> ckptDir{rare_, &Texts::ckptDir};
    RareText<Texts> ckptFile{rare_, &Texts::ckptFile};
    RareText<Texts> ckptExecDir{rare_, &Texts::ckptExecDir};
    RareText<Texts> clusterOption{rare_, &Texts::clusterOption};
    // The chain stops at the first field for which f returns zero, and the result is 1 when none
    // does. The order is also the order of values in routeFastPath, so moving an entry changes
    // that format for both ends.
    return f(ZQ_StepVarsFlags, flags) && f(ZQ_StepVarsClass, className) &&
           f(ZQ_StepVarsWallClockHard, wallClockHard) &&
           f(ZQ_StepVarsWallClockSoft, wallClockSoft) && f(ZQ_StepVarsHoldType, holdType) &&
           f(ZQ_StepVarsNotification, notification) && f(ZQ_StepVarsAccount, account) &&
           f(ZQ_StepVarsGroup, group) && f(ZQ_StepVarsNotifyUser, notifyUser) &&
           f(ZQ_StepVarsStartDate, startDate) && f(ZQ_StepVarsCheckpoint, checkpoint) &&
           f(ZQ_StepVarsCkptDir, ckptDir) && f(ZQ_StepVarsCkptFile, ckptFile) &&
           f(ZQ_StepVarsCkptExecDir, ckptExecDir) && f(ZQ_StepVarsEnvironment, environment) &&
           f(ZQ_StepVarsIwd, iwd) && f(ZQ_StepVarsShell, shell) && f(ZQ_StepVarsInput, input) &&
           f(ZQ_StepVarsOutput, output) && f(ZQ_StepVarsError, error) &&
           f(ZQ_StepVarsUmask, umask) && f(ZQ_StepVarsClusterOption, clusterOption) &&
           f(ZQ_StepVarsTaskCpuHard, taskCpuHard) && f(ZQ_StepVarsTaskCpuSoft, taskCpuSoft) &&
           f(ZQ_StepVarsSmt, smt) && f(ZQ_StepVarsNodeUsage, nodeUsage);
}

// The pointer refers into limits_, so adding a limit or replacing the list can leave it dangling.
// Null means the resource has no entry.
const StepVars::Limit *StepVars::limit(int resource) const {
    for (const Limit &l : limits_)
        if (l.resource == resource) return &l;
    return nullptr;
}

// Setting resource 3 to 100/50 and then to 200/150 leaves one entry, 200/150, in its first
// position.
void StepVars::setLimit(int resource, int64_t hard, int64_t soft) {
    for (Limit &l : limits_) {
        if (l.resource != resource) continue;
        l.hard = hard;
        l.soft = soft;
        return;
    }
    limits_.push_back(Limit{resource, hard, soft});
}

int StepVars::encode(ZqStream &s) {
    // A field the route doesn't want counts as a success, so the chain skips it and goes on; a
    // failed route_variable ends the encoding.
    return forEachField([&](ZQ_Specification code, auto &) {
               return !routeWants(code) || route_variable(s, code);
           }) &&
           (!routeWants(ZQ_StepVarsLimits) || route_variable(s, ZQ_StepVarsLimits));
}

Element *StepVars::fetch(ZQ_Specification spec) {
    if (spec == ZQ_StepVarsLimits) return limitsElement(limits_);
    // A template member can't be passed as a value, so the lambda wraps it for the helper. A null
    // result sends the code on to the base class.
    Element *found = fetchField([this](auto &&f) { return forEachField(f); }, spec);
    return found ? found : Context::fetch(spec);
}

int StepVars::insert(ZQ_Specification spec, Element *v) {
    if (!v) return 0;
    // The holder keeps the element on the paths that finish here, and release() gives it up just
    // when the base class takes over.
    ElementHolder value(v);
    if (spec == ZQ_StepVarsLimits) return readLimits(*v, limits_);
    // A negative result means that the code is not in the field list, while 0 is a failed read and
    // is returned as it stands.
    int result = insertField([this](auto &&f) { return forEachField(f); }, spec, *v);
    return result >= 0 ? result : Context::insert(spec, value.release());
}

int StepVars::encodeField(ZqStream &s, ZQ_Specification spec) {
    return encodeFieldOf([this](auto &&f) { return forEachField(f); }, s, spec);
}

int StepVars::decodeField(ZQ_Specification spec, ZqStream &s) {
    return decodeFieldOf([this](auto &&f) { return forEachField(f); }, spec, s);
}

int StepVars::routeLimits(ZqStream &s) {
    int count = static_cast<int>(limits_.size());
    // The same call writes the count or, when decoding, overwrites it with the sender's.
    if (!s.route(count)) return 0;
    if (s.decoding()) {
        // The bound is checked before the vector is sized, so a bad count can't cause a huge
        // allocation: 64 is accepted, 65 and -1 are refused.
        if (count < 0 || count > kMaxLimits) return 0;
        limits_.assign(static_cast<size_t>(count), Limit{});
    }
    for (Limit &l : limits_)
        if (!s.route(l.resource) || !s.route(l.hard) || !s.route(l.soft)) return 0;
    return 1;
}

// Values go without their codes and without asking routeWants, so both ends must agree on the
// fields and their order, with the limits last.
int StepVars::routeFastPath(ZqStream &s) {
    return forEachField([&](ZQ_Specification, auto &field) { return routeValue(s, field); }) &&
           routeLimits(s);
}
