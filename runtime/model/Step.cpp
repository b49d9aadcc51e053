/*
 * Implements a job step: its state and times, its nodes and tasks, the machines it runs on with a
 * Status each, and its passage over streams. forEachField lists the plain fields once, and the
 * methods that fetch, insert, encode or decode a field by its code all work from that list, as
 * does the untagged routeFastPath. Nested parts such as nodes and machines are routed separately.
 * The machine list is derived from the nodes' machine usages by generateMachineList and emptied
 * together with them by removeDispatchData. Two locks are in play: the object lock, which callers
 * take and release through lockStep, readLockStep and unlockStep, and the messages lock, which the
 * methods here take themselves around the message text.
 */
#include "runtime/model/Step.h"

#include <ctime>
#include <optional>
#include <utility>

#include "runtime/base/Log.h"
#include "runtime/model/FieldValue.h"
#include "runtime/model/Job.h"
#include "runtime/model/ModelTypes.h"
#include "runtime/model/RefTrace.h"
#include "runtime/model/RouteFilter.h"
#include "runtime/stream/ZqStream.h"

namespace {

// The lock, read lock and unlock functions all ask this, so a step must be unlocked with a stream
// of the same route context it was locked with. Otherwise a lock would stay held or be released
// without having been taken. A null stream means normal locking.
bool routedIntoHistory(const ZqStream *s) {
    return s && s->routeContext == RouteContext::HISTORY;
}

// The line numbers the step lock traces have always carried.
constexpr int kLockLine = 1605;
constexpr int kReadLockLine = 1612;
constexpr int kUnlockLine = 1619;

// Writes a nested part of the step under its tag, unless the routing
// transaction leaves the tag out.
int encodePart(ZqStream &s, ZQ_Specification tag, Element &part) {
    // A part left out counts as success, so that the chain of && in encode goes on to the next
    // part.
    if (!routeWants(tag)) return 1;
    int code = tag;
    return s.route(code) && part.route(s);
}

// Adds in the flat form of the records, where values 0 and 1 are seconds and microseconds of one
// time and 2 and 3 those of another. Sums of 3 s and 1300000 microseconds end as 4 s and 300000.
void addUsage(Rusage &total, const Rusage &part) {
    long long sum[Rusage::kValueCount], add[Rusage::kValueCount];
    total.toValues(sum);
    part.toValues(add);
    for (int i = 0; i < Rusage::kValueCount; ++i) sum[i] += add[i];
    // Microseconds carry into seconds.
    for (int i : {0, 2}) {
        // The carry has to be taken before the next line cuts the microseconds down to their
        // remainder.
        sum[i] += sum[i + 1] / 1000000;
        sum[i + 1] %= 1000000;
    }
    total.fromValues(sum);
}
}  // namespace

void registerStepTypes() {
    // The factory goes through createStep at each call, so an allocator installed in _allocFcn
    // after this registration is still used.
    ContextFactory::add_default_allocator(ZQ_TYPE_STEP,
                                          []() -> Context * { return Step::createStep(); });
    register_type_name(ZQ_TYPE_STEP, "Step");
    register_specification_name(ZQ_StepId, "ZQ_StepId");
    register_specification_name(ZQ_StepNumber, "ZQ_StepNumber");
    register_specification_name(ZQ_StepFlags, "ZQ_StepFlags");
    register_specification_name(ZQ_StepUserHoldTime, "ZQ_StepUserHoldTime");
    register_specification_name(ZQ_StepMessages, "ZQ_StepMessages");
    register_specification_name(ZQ_StepState, "ZQ_StepState");
    register_specification_name(ZQ_StepPreviousState, "ZQ_StepPreviousState");
    register_specification_name(ZQ_StepStateChangeTime, "ZQ_StepStateChangeTime");
    register_specification_name(ZQ_StepRecordedState, "ZQ_StepRecordedState");
    register_specification_name(ZQ_StepJobType, "ZQ_StepJobType");
    register_specification_name(ZQ_StepDispatchTime, "ZQ_StepDispatchTime");
    register_specification_name(ZQ_StepArrivalTime, "ZQ_StepArrivalTime");
    register_specification_name(ZQ_StepHistoryWritten, "ZQ_StepHistoryWritten");
    register_specification_name(ZQ_StepJobKey, "ZQ_StepJobKey");
    register_specification_name(ZQ_StepLastHoldTime, "ZQ_StepLastHoldTime");
    register_specification_name(ZQ_StepLastSystemHoldTime, "ZQ_StepLastSystemHoldTime");
    register_specification_name(ZQ_StepMachines, "ZQ_StepMachines");
    register_specification_name(ZQ_StepNodes, "ZQ_StepNodes");
    register_specification_name(ZQ_StepVariables, "ZQ_StepVariables");
    register_specification_name(ZQ_StepStartTime, "ZQ_StepStartTime");
    register_specification_name(ZQ_StepCompletionTime, "ZQ_StepCompletionTime");
    register_specification_name(ZQ_StepCompletionCode, "ZQ_StepCompletionCode");
    register_specification_name(ZQ_StepRunCount, "ZQ_StepRunCount");
    register_specification_name(ZQ_StepNumberOfNetworks, "ZQ_StepNumberOfNetworks");
    register_specification_name(ZQ_StepPreemptedSeconds, "ZQ_StepPreemptedSeconds");
    register_specification_name(ZQ_StepPreemptTime, "ZQ_StepPreemptTime");
    register_specification_name(ZQ_StepReservationId, "ZQ_StepReservationId");
    register_specification_name(ZQ_StepAccountingKey, "ZQ_StepAccountingKey");
    register_specification_name(ZQ_StepTracker, "ZQ_StepTracker");
    register_specification_name(ZQ_StepUsageTotal, "ZQ_StepUsageTotal");
    register_specification_name(ZQ_StepReservationRequest, "ZQ_StepReservationRequest");
    register_specification_name(ZQ_StepReservationBinding, "ZQ_StepReservationBinding");
    register_specification_name(ZQ_StepReservationBound, "ZQ_StepReservationBound");
    register_specification_name(ZQ_StepNetworkUsages, "ZQ_StepNetworkUsages");
    register_specification_name(ZQ_StepWallClockEnforcement, "ZQ_StepWallClockEnforcement");
}

// A step is listed at most once as successor through this method: adding it again changes nothing,
// and a single removeSucc undoes any number of adds.
void JobStep::addSucc(Step *step) {
    UiLink<Step> *cursor = nullptr;
    while (Step *s = successors_.next(cursor))
        if (s == step) return;
    successors_.insert_last(step);
}

void JobStep::removeSucc(Step *step) {
    UiLink<Step> *cursor = nullptr;
    successors_.delete_elem(step, cursor);
}

Step::AllocFcn Step::_allocFcn = nullptr;

// With an allocator installed, the steps the factory makes come from it, which lets a program have
// its own subclass of Step built while decoding.
Step *Step::createStep() {
    return _allocFcn ? _allocFcn() : new Step();
}

Step::Step() = default;

Step::~Step() = default;

const char *Step::stateName(int code) {
    switch (code) {
        case STATE_IDLE:
            return "IDLE";
        case STATE_PENDING:
            return "PENDING";
        case STATE_STARTING:
            return "STARTING";
        case STATE_RUNNING:
            return "RUNNING";
        case STATE_COMPLETE_PENDING:
            return "COMPLETE_PENDING";
        case STATE_REJECT_PENDING:
            return "REJECT_PENDING";
        case STATE_REMOVE_PENDING:
            return "REMOVE_PENDING";
        case STATE_VACATE_PENDING:
            return "VACATE_PENDING";
        case STATE_COMPLETED:
            return "COMPLETED";
        case STATE_REJECTED:
            return "REJECTED";
        case STATE_REMOVED:
            return "REMOVED";
        case STATE_VACATED:
            return "VACATED";
        case STATE_NOT_RUN:
            return "NOT_RUN";
        case STATE_PREEMPTED:
            return "PREEMPTED";
        case STATE_PREEMPT_PENDING:
            return "PREEMPT_PENDING";
        case STATE_RESUME_PENDING:
            return "RESUME_PENDING";
        default:
            return "UNKNOWN";
    }
}

void Step::state(int code) {
    // Setting the state the step already has leaves the previous state and the change time alone,
    // so the time keeps telling when the state was entered.
    if (code == state_) return;
    dprintfx(D::ALWAYS, "ZQ: Step %s: state change %s(old)->%s(cur)->%s(new)\n", id_.c_str(),
             stateName(previousState_), stateName(state_), stateName(code));
    // The old state must be saved before it is overwritten: going from RUNNING to COMPLETE_PENDING
    // leaves RUNNING as the previous state.
    previousState_ = state_;
    state_ = code;
    stateChangeTime_ = time(nullptr);
    recordedState_ = code;
}

// Makes the step look as if it were in state code for as long as this object lives. The
// initializers save the four state fields before the body changes them, and no state change is
// traced. The step must outlive the object.
Step::RecordedAs::RecordedAs(Step &step, int code)
    : step_(step),
      state_(step.state_),
      previousState_(step.previousState_),
      recordedState_(step.recordedState_),
      stateChangeTime_(step.stateChangeTime_) {
    if (code == step.state_) return;
    step.previousState_ = step.state_;
    step.state_ = code;
    step.stateChangeTime_ = time(nullptr);
    step.recordedState_ = code;
}

// Puts back all four fields without a test, so a state change made on the step during the object's
// life is lost.
Step::RecordedAs::~RecordedAs() {
    step_.state_ = state_;
    step_.previousState_ = previousState_;
    step_.recordedState_ = recordedState_;
    step_.stateChangeTime_ = stateChangeTime_;
}

// find leaves the cursor on the machine's association, whose attribute is the status. Null comes
// back for a null machine and for one not in the list, and generateMachineList uses that to tell
// which machines are still to be added.
Status *Step::machineStatus(ZqMachine *machine) {
    MachineStatusList::cursor_t cursor = nullptr;
    if (!machine || !machines_.find(machine, cursor)) return nullptr;
    return cursor->elem->attribute;
}

// True from PENDING on until the step has ended, with the preempt and resume states included: a
// preempted step still counts. IDLE, NOT_RUN and the final states do not.
bool Step::isRunningLikeState(int code) {
    switch (code) {
        case STATE_PENDING:
        case STATE_STARTING:
        case STATE_RUNNING:
        case STATE_COMPLETE_PENDING:
        case STATE_REJECT_PENDING:
        case STATE_REMOVE_PENDING:
        case STATE_VACATE_PENDING:
        case STATE_PREEMPTED:
        case STATE_PREEMPT_PENDING:
        case STATE_RESUME_PENDING:
            return true;
        default:
            return false;
    }
}

// The id and the job's schedd host joined by "@"; a step not attached to a job has its bare id.
string Step::resmgrid() const {
    if (!job_) return id_;
    return id_ + "@" + job_->scheddHost();
}

// Starts a walk that getNextMachine continues with the same cursor. Null can mean the end of the
// list or a link without an element; the cursor is null only at the end.
ZqMachine *Step::getFirstMachine(MachineStatusList::cursor_t &cursor) {
    cursor = machines_.associations.firstLink();
    return cursor && cursor->elem ? cursor->elem->object : nullptr;
}

ZqMachine *Step::getNextMachine(MachineStatusList::cursor_t &cursor) {
    // A finished walk stays finished: a null cursor does not start again at the head. The current
    // link must still be in the list, since its next pointer is read below.
    if (!cursor) return nullptr;
    cursor = cursor->next;
    return cursor && cursor->elem ? cursor->elem->object : nullptr;
}

int Step::initiatorCount() const {
    int total = 0;
    UiList<Node>::cursor_t cursor = nullptr;
    while (Node *node = nodes_.next(cursor)) total += node->initiatorCount(0);
    return total;
}

int Step::taskInstanceCount() const {
    int total = 0;
    UiList<Node>::cursor_t nodeCursor = nullptr;
    while (Node *node = nodes_.next(nodeCursor)) {
        UiList<Task>::cursor_t taskCursor = nullptr;
        while (Task *task = node->tasks.next(taskCursor)) total += task->instances.count();
    }
    return total;
}

// Creates the record on first use, so even a look through this overload leaves the step holding
// one. Code that just reads should go through the const overload.
Rusage &Step::usageTotal() {
    if (!usageTotal_) usageTotal_ = std::make_unique<Rusage>();
    return *usageTotal_;
}

const Rusage &Step::usageTotal() const {
    // One shared empty record stands in for steps without a total, so reading allocates nothing
    // per step.
    static const Rusage none;
    return usageTotal_ ? *usageTotal_ : none;
}

namespace {
// Stores usage in slot; a slot still empty stays empty for zero usage.
void keepUsage(std::unique_ptr<Rusage> &slot, const Rusage &usage) {
    // A record already held takes zero usage as well; otherwise the old figures would outlive a
    // received total of zero.
    if (slot) {
        *slot = usage;
        return;
    }
    long long values[Rusage::kValueCount];
    usage.toValues(values);
    for (long long v : values)
        if (v != 0) {
            slot = std::make_unique<Rusage>(usage);
            return;
        }
}
}  // namespace

// A queued step has no usage: it is routed as zeros without being held.
int Step::routeUsageTotal(ZqStream &s) {
    if (usageTotal_) return usageTotal_->route(s);
    Rusage usage;
    if (!usage.route(s)) return 0;
    // When encoding, the zeros have been written by now and there is nothing to keep. When
    // decoding, a record is made only if some value received is not zero.
    if (s.decoding()) keepUsage(usageTotal_, usage);
    return 1;
}

// Sums from zero over the machines and then replaces the total, so calling it again does not count
// anything twice. Machines without a status or a dispatch usage add nothing.
void Step::recalcUsageTotal() {
    Rusage total;
    for (UiLink<MachineStatusList::AttributedAssociation> *link =
             machines_.associations.firstLink();
         link; link = link->next) {
        Status *status = link->elem ? link->elem->attribute : nullptr;
        if (status && status->dispatchUsage()) addUsage(total, status->dispatchUsage()->jobUsage);
    }
    usageTotal() = total;
}

// Searches the nodes in order, and each node's tasks in order, and returns the first master task;
// null when the step has none.
Task *Step::masterTask() {
    UiList<Node>::cursor_t nodeCursor = nullptr;
    while (Node *node = nodes_.next(nodeCursor)) {
        UiList<Task>::cursor_t taskCursor = nullptr;
        while (Task *task = node->tasks.next(taskCursor))
            if (task->type == Task::MASTER) return task;
    }
    return nullptr;
}

void Step::generateMachineList() {
    UiList<Node>::cursor_t nodeCursor = nullptr;
    while (Node *node = nodes_.next(nodeCursor)) {
        for (UiLink<Node::MachineUsages::AttributedAssociation> *link =
                 std::as_const(*node).machineUsages().associations.firstLink();
             link; link = link->next) {
            ZqMachine *machine = link->elem ? link->elem->object : nullptr;
            // Machines that already have a status are skipped, which keeps that status and lists a
            // machine shared by nodes once: nodes on A, B and on B, C give A, B, C. Calling this
            // again therefore adds just what is new.
            if (!machine || machineStatus(machine)) continue;
            MachineStatusList::cursor_t cursor = nullptr;
            machines_.insert_last(machine, cursor);
        }
    }
}

// Takes back everything that ties the step to machines: the machine list, the nodes' usages and
// the machine of each task instance. They have to go together, because generateMachineList would
// rebuild the old list from usages left behind.
void Step::removeDispatchData() {
    machines_.clearList();
    UiList<Node>::cursor_t nodeCursor = nullptr;
    while (Node *node = nodes_.next(nodeCursor)) {
        node->clearMachineUsages();
        UiList<Task>::cursor_t taskCursor = nullptr;
        while (Task *task = node->tasks.next(taskCursor)) {
            UiList<TaskInstance>::cursor_t instanceCursor = nullptr;
            while (TaskInstance *instance = task->instances.next(instanceCursor))
                instance->setMachine(nullptr);
        }
    }
    dispatchTime_ = 0;
}

void Step::setUserHold() {
    flags_ |= USER_HOLD;
    // Holding a step that is already held moves the time forward to the latest hold.
    userHoldTime_ = time(nullptr);
}

void Step::messages(const string &text) {
    static const char *const fn = "void Step::messages(const string&)";
    dprintfx(D::LOCKS, "%s: Attempting to get messages lock, value = %d\n", fn,
             messagesLock_.value());
    // The append has to happen under the lock because readers copy the text and clearMessages
    // replaces it from other threads; every path from here must reach the v() below.
    messagesLock_.p();
    dprintfx(D::LOCKS, "%s: Got messages lock, value = %d\n", fn, messagesLock_.value());
    messages_ += text;
    dprintfx(D::LOCKS, "%s: Releasing messages lock, value = %d\n", fn, messagesLock_.value());
    messagesLock_.v();
}

// Returns a copy made while the lock is held, so the caller can go on using it while others append
// or clear.
string Step::messages() {
    SemaphoreWriteGuard guard(messagesLock_);
    return messages_;
}

void Step::clearMessages() {
    SemaphoreWriteGuard guard(messagesLock_);
    messages_ = string();
}

void Step::lockStep(Step *step, ZqStream *s) {
    static const char *const fn = "virtual void Step::contextLock(ZqStream*)";
    // This test comes before the null check, so routing into history neither locks nor traces.
    if (routedIntoHistory(s)) return;
    if (!step) {
        dprintfx(D::LOCKS, "%s: Attempt to lock null Step exclusive at line %d\n", fn, kLockLine);
        return;
    }
    dprintfx(D::LOCKS, "%s-%d: Attempting to lock Step %s for write, value = %d\n", fn, kLockLine,
             step->id_.c_str(), step->objectLock_.value());
    step->objectLock_.p();
    dprintfx(D::LOCKS, "%s: Got Step write lock, value = %d\n", fn, step->objectLock_.value());
}

// The shared counterpart of lockStep: pr() lets several readers in at once, whereas p() there
// waits for sole use.
void Step::readLockStep(Step *step, ZqStream *s) {
    static const char *const fn = "virtual void Step::contextReadLock(ZqStream*)";
    if (routedIntoHistory(s)) return;
    if (!step) {
        dprintfx(D::LOCKS, "%s: Attempt to lock null Step shared at line %d\n", fn, kReadLockLine);
        return;
    }
    dprintfx(D::LOCKS, "%s-%d: Attempting to lock Step %s for read, value = %d\n", fn,
             kReadLockLine, step->id_.c_str(), step->objectLock_.value());
    step->objectLock_.pr();
    dprintfx(D::LOCKS, "%s: Got Step read lock, value = %d\n", fn, step->objectLock_.value());
}

void Step::unlockStep(Step *step, ZqStream *s) {
    static const char *const fn = "virtual void Step::contextUnLock(ZqStream*)";
    if (routedIntoHistory(s)) return;
    if (!step) {
        dprintfx(D::LOCKS, "%s: Attempt to release lock on null Step at line %d\n", fn,
                 kUnlockLine);
        return;
    }
    dprintfx(D::LOCKS, "%s-%d: Releasing lock on Step %s , value = %d\n", fn, kUnlockLine,
             step->id_.c_str(), step->objectLock_.value());
    // v() ends a write lock and a read lock alike, which is why one unlock function serves both.
    step->objectLock_.v();
}

int Step::get_ref(const char *label) {
    int count = JobStep::get_ref(label);
    // Traced after the base class has counted, so the line shows the new count.
    dprintfx(D::REFCOUNT, "+REF(STEP): %s: count incremented to %d, label %s.\n", id_.c_str(),
             count, refLabel(label));
    return count;
}

int Step::rel_ref(const char *label) {
    string id = id_;  // the step may be gone once released
    // Below this call only locals may be used; reading a member would touch freed memory when the
    // last reference has gone.
    int count = JobStep::rel_ref(label);
    dprintfx(D::REFCOUNT, "-REF(STEP): %s: count decremented to %d, label %s.\n", id.c_str(), count,
             refLabel(label));
    return count;
}

// Calls f with the code and the member of each plain field and stops at the first call that
// returns 0. routeFastPath sends the fields without tags in exactly this order, so adding, moving
// or removing an entry changes that format for both ends.
template <class F>
int Step::forEachField(F &&f) {
    // These three texts live in rare_ and are reached through local proxies, which end with this
    // call; f must not keep a reference to them.
    RareText<Texts> reservationId{rare_, &Texts::reservationId};
    RareText<Texts> tracker{rare_, &Texts::tracker};
    RareText<Texts> request{rare_, &Texts::reservationRequest};
    return f(ZQ_StepId, id_) && f(ZQ_StepNumber, number_) && f(ZQ_StepFlags, flags_) &&
           f(ZQ_StepUserHoldTime, userHoldTime_) && f(ZQ_StepState, state_) &&
           f(ZQ_StepPreviousState, previousState_) && f(ZQ_StepStateChangeTime, stateChangeTime_) &&
           f(ZQ_StepRecordedState, recordedState_) && f(ZQ_StepJobType, jobType_) &&
           f(ZQ_StepDispatchTime, dispatchTime_) && f(ZQ_StepArrivalTime, arrivalTime_) &&
           f(ZQ_StepHistoryWritten, historyWritten_) && f(ZQ_StepJobKey, jobKey_) &&
           f(ZQ_StepLastHoldTime, lastHoldTime_) &&
           f(ZQ_StepLastSystemHoldTime, lastSystemHoldTime_) && f(ZQ_StepStartTime, startTime_) &&
           f(ZQ_StepCompletionTime, completionTime_) && f(ZQ_StepCompletionCode, completionCode_) &&
           f(ZQ_StepRunCount, runCount_) && f(ZQ_StepNumberOfNetworks, numberOfNetworks_) &&
           f(ZQ_StepPreemptedSeconds, preemptedSeconds_) && f(ZQ_StepPreemptTime, preemptTime_) &&
           f(ZQ_StepReservationId, reservationId) && f(ZQ_StepAccountingKey, accountingKey_) &&
           f(ZQ_StepTracker, tracker) && f(ZQ_StepReservationRequest, request) &&
           f(ZQ_StepReservationBinding, reservationBinding_) &&
           f(ZQ_StepReservationBound, reservationBound_) &&
           f(ZQ_StepWallClockEnforcement, wallClockEnforcement_);
}

int Step::encode(ZqStream &s) {
    std::optional<UnfilteredRouting> whole;
    // The object, once made, stays in place until encode returns, so it covers all the routing
    // below, nested parts included.
    if (UnfilteredRouting::required(s)) whole.emplace();
    auto wanted = [&](ZQ_Specification code) {
        // A field the transaction does not want counts as done; 0 is left to mean a failed write.
        return !routeWants(code) || route_variable(s, code);
    };
    // route takes a variable it can also read into, so the constant tags need local copies.
    int nodesTag = ZQ_StepNodes;
    int networksTag = ZQ_StepNetworkUsages;
    // The lambda needs only the code, since route_variable gets the value by it. Network usages
    // are sent only when there are some; the tags let a reader cope with their absence.
    return forEachField([&](ZQ_Specification code, auto &) { return wanted(code); }) &&
           wanted(ZQ_StepUsageTotal) && wanted(ZQ_StepMessages) &&
           encodePart(s, ZQ_StepVariables, stepVars()) &&
           encodePart(s, ZQ_StepMachines, machines_) &&
           (!routeWants(ZQ_StepNodes) || (s.route(nodesTag) && nodes_.route(s))) &&
           (networkUsages_.count() == 0 || !routeWants(ZQ_StepNetworkUsages) ||
            (s.route(networksTag) && networkUsages_.route(s)));
}

// The tag has been read already and arrives as spec, so only the body of the part is routed here,
// straight into the member. Plain fields go on to the base class.
int Step::decode(ZQ_Specification spec, ZqStream &s) {
    switch (static_cast<int>(spec)) {
        case ZQ_StepVariables:
            return stepVars().route(s);
        case ZQ_StepMachines:
            return machines_.route(s);
        case ZQ_StepNodes:
            return nodes_.route(s);
        case ZQ_StepNetworkUsages:
            return networkUsages_.route(s);
        default:
            return JobStep::decode(spec, s);
    }
}

Element *Step::fetch(ZQ_Specification spec) {
    if (spec == ZQ_StepMessages) return fieldElement(messages());
    // as_const picks the overload that does not create a record, so fetching the total of a queued
    // step leaves it without one.
    if (spec == ZQ_StepUsageTotal) return usageElement(std::as_const(*this).usageTotal());
    // A null result means the code is not in the field list, and the base class is asked instead.
    Element *found = fetchField([this](auto &&f) { return forEachField(f); }, spec);
    return found ? found : JobStep::fetch(spec);
}

int Step::insert(ZQ_Specification spec, Element *v) {
    if (!v) return 0;
    ElementHolder value(v);
    if (spec == ZQ_StepMessages) {
        string text;
        // The value is read into a local first, so one that is no text leaves the messages
        // unchanged and the lock is held just for the assignment.
        if (!readFieldValue(*v, text)) return 0;
        SemaphoreWriteGuard guard(messagesLock_);
        messages_ = text;
        return 1;
    }
    if (spec == ZQ_StepUsageTotal) {
        Rusage usage;
        if (!readUsage(*v, usage)) return 0;
        keepUsage(usageTotal_, usage);
        return 1;
    }
    int result = insertField([this](auto &&f) { return forEachField(f); }, spec, *v);
    // A negative result says the code is not in the list. 0 means the field is known but the value
    // did not fit, and that is returned without trying the base class.
    return result >= 0 ? result : JobStep::insert(spec, value.release());
}

int Step::encodeField(ZqStream &s, ZQ_Specification spec) {
    return encodeFieldOf([this](auto &&f) { return forEachField(f); }, s, spec);
}

int Step::decodeField(ZQ_Specification spec, ZqStream &s) {
    return decodeFieldOf([this](auto &&f) { return forEachField(f); }, spec, s);
}

int Step::routeFastPath(ZqStream &s) {
    std::optional<UnfilteredRouting> whole;
    if (UnfilteredRouting::required(s)) whole.emplace();
    if (!forEachField([&](ZQ_Specification, auto &field) { return routeValue(s, field); }) ||
        !routeUsageTotal(s))
        return 0;
    {
        // The inner block gives the messages lock back before the nested parts are routed, so it
        // is not held through their longer transfer.
        SemaphoreWriteGuard guard(messagesLock_);
        if (!s.route(messages_)) return 0;
    }
    // These parts follow in a fixed order without tags, so the reader must take them in the same
    // one.
    return stepVars().routeFastPath(s) && machines_.routeFastPath(s) && nodes_.routeFastPath(s);
}

// Clears the traces of a run but does not set the state; that is left to the caller. Without
// withDispatch, the machines and the dispatch time stay as they are.
void Step::restoreStepToIdle(bool withDispatch) {
    startTime_ = 0;
    completionTime_ = 0;
    completionCode_ = 0;
    if (withDispatch) removeDispatchData();
}
