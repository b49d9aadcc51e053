/*
 * Writes and reads the payloads of a hierarchical communique as tagged fields: encode writes a
 * specification code followed by an element, and insert is handed a code with its element and
 * stores the value. The encode of a payload starts with the base's list of failed destinations,
 * and its insert passes codes it does not know to the base, so failures travel with whichever
 * payload is sent. An insert owns the element it is given, also when it answers 0.
 */
#include "runtime/model/HierarchicalData.h"

#include "runtime/model/Job.h"
#include "runtime/model/ModelTypes.h"
#include "runtime/stream/ZqStream.h"
#include "runtime/sync/Semaphore.h"

namespace {
// Writes the tag and then the value as an element, which carries its own type. The element is
// released whether or not the writing succeeded.
int routeInt(ZqStream &s, int spec, int value) {
    int code = spec;
    Element *e = Element::allocate_int(value);
    int ok = s.route(code) && e->route(s);
    e->deallocate();
    return ok;
}

int routeInt64(ZqStream &s, int spec, int64_t value) {
    int code = spec;
    Element *e = Element::allocate_int64(value);
    int ok = s.route(code) && e->route(s);
    e->deallocate();
    return ok;
}

int routeString(ZqStream &s, int spec, const string &value) {
    int code = spec;
    Element *e = Element::allocate_string(value);
    int ok = s.route(code) && e->route(s);
    e->deallocate();
    return ok;
}

int routeStrings(ZqStream &s, int spec, const std::vector<string> &values) {
    std::vector<Element *> items;
    for (const string &v : values) items.push_back(Element::allocate_string(v));
    // The array takes over the string elements, so only the array is released afterwards. An empty
    // list is still written, as an array of no items.
    Element *array = Element::allocate_array(std::move(items));
    int code = spec;
    int ok = s.route(code) && array->route(s);
    array->deallocate();
    return ok;
}

// The strings of an array element; false when it is not an array of them.
bool stringsOf(Element *v, std::vector<string> &out) {
    // Texts are appended to out as they are checked, so on false it may already hold those before
    // the offending item. The callers pass an empty vector.
    std::vector<Element *> *items = nullptr;
    if (!v || !v->to_vector(items)) return false;
    for (Element *e : *items) {
        if (!e || e->type() != ZQ_TYPE_STRING) return false;
        string text;
        out.push_back(e->to_string(text));
    }
    return true;
}

bool intsOf(Element *v, std::vector<int> &out) {
    std::vector<Element *> *items = nullptr;
    if (!v || !v->to_vector(items)) return false;
    for (Element *e : *items) {
        int n = 0;
        // The type is tested as well as the conversion, so an element of another numeric type is
        // refused even if to_int could convert it.
        if (!e || e->type() != ZQ_TYPE_INT || !e->to_int(n)) return false;
        out.push_back(n);
    }
    return true;
}

// Takes v: answers its int (or 64-bit) value and frees it.
template <class T>
bool take(Element *v, T &out) {
    // The holder frees the element on each return below, which is why the insert cases can return
    // take(...) directly.
    ElementHolder holder(v);
    if (!v) return false;
    // A 64-bit field accepts whatever to_int64 can convert, while int and text fields insist on
    // the exact element type and keep their value on a mismatch.
    if constexpr (std::is_same_v<T, int64_t>) {
        return v->to_int64(out);
    } else if constexpr (std::is_same_v<T, int>) {
        return v->type() == ZQ_TYPE_INT && v->to_int(out);
    } else {
        if (v->type() != ZQ_TYPE_STRING) return false;
        v->to_string(out);
        return true;
    }
}

}  // namespace

void registerHierarchicalTypes() {
    // The allocator goes through the factory function when an object is needed, so an _allocFcn
    // set after this registration still takes effect.
    ContextFactory::add_default_allocator(ZQ_TYPE_HIER_JOB_CMD, [] {
        return static_cast<Context *>(HierJobCmd::createHierJobCmd());
    });
    ContextFactory::add_default_allocator(ZQ_TYPE_HIER_MASTER_PORT, [] {
        return static_cast<Context *>(HierMasterPort::createHierMasterPort());
    });
    // The allocator has no flag to pass on, so a received order is requested with 0; encode does
    // not send the flag.
    ContextFactory::add_default_allocator(ZQ_TYPE_JOB_START_ORDER, [] {
        return static_cast<Context *>(JobStartOrder::createJobStartOrder(0));
    });
    register_type_name(ZQ_TYPE_HIER_JOB_CMD, "HierJobCmd");
    register_type_name(ZQ_TYPE_HIER_MASTER_PORT, "HierMasterPort");
    register_type_name(ZQ_TYPE_JOB_START_ORDER, "JobStartOrder");
    // The start order's fields are named in its trace lines.
    register_specification_name(JSO_SPEC_STEP_ID, "JSO_SPEC_STEP_ID");
    register_specification_name(JSO_SPEC_JOB, "JSO_SPEC_JOB");
    register_specification_name(JSO_SPEC_JOB_MAP, "JSO_SPEC_JOB_MAP");
    register_specification_name(JSO_SPEC_CREDENTIAL_MAP, "JSO_SPEC_CREDENTIAL_MAP");
}

HierarchicalData::HierarchicalData() = default;
HierarchicalData::~HierarchicalData() = default;

int HierarchicalData::deliver(Semaphore *done, int &, HierarchicalCommunique &) {
    // A sender waiting on done would block without this, even though the base delivers nothing.
    // The completion word is left as the caller set it.
    if (done) done->v();
    return 1;
}

int HierarchicalData::getErrorMachine(int i, string &name, int &code) const {
    if (i < 0 || i >= errorMachineCount()) return 0;
    name = errors_[static_cast<size_t>(i)].first;
    code = errors_[static_cast<size_t>(i)].second;
    return 1;
}

void HierarchicalData::addErrorMachine(const string &name, int code) {
    for (auto &e : errors_) {
        if (e.first == name) {
            // A destination reported again keeps its single entry and gathers the bits: 0x4
            // followed by 0x20 gives 0x24. Merging the same report twice therefore changes
            // nothing.
            e.second |= code;
            return;
        }
    }
    errors_.emplace_back(name, code);
}

string &HierarchicalData::hicErrorString(int code, string &text) {
    text = "";
    struct Bit {
        int bit;
        const char *text;
    } bits[] = {
        {HIC_CANNOT_CONNECT, "cannot reach the node"},
        {HIC_NO_DATA, "the node has no data for the step"},
        {HIC_DELIVERY_FAILED, "the node could not deliver the payload"},
    };
    // rest ends up with the bits that the table does not name. For 0x24 the text joins the
    // connection and delivery messages with a comma; for 0x14 it is "cannot reach the node, error
    // 0x10". A code of 0 gives "no error".
    int rest = code;
    for (const Bit &b : bits) {
        if (!(code & b.bit)) continue;
        if (!text.empty()) text += ", ";
        text += b.text;
        rest &= ~b.bit;
    }
    if (rest) {
        if (!text.empty()) text += ", ";
        text.appendf("error 0x%x", rest);
    }
    if (text.empty()) text = "no error";
    return text;
}

int HierarchicalData::encode(ZqStream &s) {
    // Without failures neither field is written, and the receiver's list stays as it was.
    // Otherwise the names must go before the codes, because insert pairs the codes with names it
    // has already read.
    if (errors_.empty()) return 1;
    std::vector<string> names;
    std::vector<Element *> codes;
    for (auto &e : errors_) {
        names.push_back(e.first);
        codes.push_back(Element::allocate_int(e.second));
    }
    if (!routeStrings(s, HIC_SPEC_FAILED_NAMES, names)) {
        // The code elements do not belong to an array yet, so they are released one by one here;
        // further down, releasing the array is enough.
        for (Element *c : codes) c->deallocate();
        return 0;
    }
    Element *array = Element::allocate_array(std::move(codes));
    int code = HIC_SPEC_FAILED_CODES;
    int ok = s.route(code) && array->route(s);
    array->deallocate();
    return ok;
}

int HierarchicalData::insert(ZQ_Specification spec, Element *v) {
    ElementHolder holder(v);
    if (spec == HIC_SPEC_FAILED_NAMES) {
        pendingNames_.clear();
        return stringsOf(v, pendingNames_) ? 1 : 0;
    }
    if (spec == HIC_SPEC_FAILED_CODES) {
        std::vector<int> codes;
        // Names and codes are matched by position, so their counts must agree; codes arriving
        // without their names are refused.
        if (!intsOf(v, codes) || codes.size() != pendingNames_.size()) return 0;
        // The failures are merged, not replaced: a host already held with 0x4 and read with 0x8
        // ends with 0xc.
        for (size_t i = 0; i < codes.size(); ++i) addErrorMachine(pendingNames_[i], codes[i]);
        pendingNames_.clear();
        return 1;
    }
    return Context::insert(spec, holder.release());
}

HierJobCmd::AllocFcn HierJobCmd::_allocFcn = nullptr;

HierJobCmd *HierJobCmd::createHierJobCmd() {
    return _allocFcn ? _allocFcn() : new HierJobCmd();
}

HierJobCmd::HierJobCmd() = default;

HierJobCmd::~HierJobCmd() {
    delete failedNodes;
}

int HierJobCmd::encode(ZqStream &s) {
    if (!HierarchicalData::encode(s)) return 0;
    if (!routeString(s, HJC_SPEC_STEP_ID, stepId) || !routeInt(s, HJC_SPEC_COMMAND, command) ||
        !routeInt64(s, HJC_SPEC_DISPATCH_TIME, dispatchTime) ||
        !routeInt(s, HJC_SPEC_PREEMPT, preempt) || !routeInt(s, HJC_SPEC_VALUE, value) ||
        !routeInt(s, HJC_SPEC_VALUE_PRESENT, valuePresent))
        return 0;
    // A null list sends no field and leaves the receiver's list alone, whereas an empty one is
    // sent and creates an empty list there.
    if (!failedNodes) return 1;
    std::vector<string> names;
    for (int i = 0; i < failedNodes->size(); ++i) names.push_back((*failedNodes)[i]);
    return routeStrings(s, HJC_SPEC_FAILED_NODES, names);
}

int HierJobCmd::insert(ZQ_Specification spec, Element *v) {
    switch (static_cast<int>(spec)) {
        case HJC_SPEC_STEP_ID:
            return take(v, stepId);
        case HJC_SPEC_COMMAND:
            return take(v, command);
        case HJC_SPEC_DISPATCH_TIME:
            return take(v, dispatchTime);
        case HJC_SPEC_PREEMPT:
            return take(v, preempt);
        case HJC_SPEC_VALUE:
            return take(v, value);
        case HJC_SPEC_VALUE_PRESENT:
            return take(v, valuePresent);
        case HJC_SPEC_FAILED_NODES: {
            // The texts are gathered before the old list is deleted, so an element of the wrong
            // form leaves failedNodes unchanged. The holder frees v on both returns.
            ElementHolder holder(v);
            std::vector<string> names;
            if (!stringsOf(v, names)) return 0;
            delete failedNodes;
            failedNodes = new Vector<string>(0, 5);
            for (const string &n : names) failedNodes->insert(n);
            return 1;
        }
        default:
            // v has not been wrapped in a holder on this path; the base insert takes it over.
            return HierarchicalData::insert(spec, v);
    }
}

HierMasterPort::AllocFcn HierMasterPort::_allocFcn = nullptr;

HierMasterPort *HierMasterPort::createHierMasterPort() {
    return _allocFcn ? _allocFcn() : new HierMasterPort();
}

int HierMasterPort::encode(ZqStream &s) {
    return HierarchicalData::encode(s) && routeString(s, HMP_SPEC_STEP_ID, stepId) &&
           routeInt(s, HMP_SPEC_PORT, masterPort) && routeString(s, HMP_SPEC_HOST, masterHost);
}

int HierMasterPort::insert(ZQ_Specification spec, Element *v) {
    switch (static_cast<int>(spec)) {
        case HMP_SPEC_STEP_ID:
            return take(v, stepId);
        case HMP_SPEC_PORT:
            return take(v, masterPort);
        case HMP_SPEC_HOST:
            return take(v, masterHost);
        default:
            return HierarchicalData::insert(spec, v);
    }
}

JobStartOrder::AllocFcn JobStartOrder::_allocFcn = nullptr;

JobStartOrder *JobStartOrder::createJobStartOrder(int flag) {
    return _allocFcn ? _allocFcn(flag) : new JobStartOrder(flag);
}

JobStartOrder::~JobStartOrder() {
    // Gives back the order's reference on the job, if it holds one.
    setJob(nullptr);
}

void JobStartOrder::setJob(Job *job) {
    static const char *const label = "void JobStartOrder::setJob(Job*)";
    // The new reference comes before the old one is dropped, so setting the held job again takes
    // its count from 1 to 2 and back instead of through 0.
    if (job) job->get_ref(label);
    if (job_) job_->rel_ref(label);
    job_ = job;
}

int JobStartOrder::encode(ZqStream &s) {
    if (!HierarchicalData::encode(s) || !routeString(s, JSO_SPEC_STEP_ID, stepId)) return 0;
    if (!job_) return 1;
    int code = JSO_SPEC_JOB;
    return s.route(code) && job_->route(s);
}

int JobStartOrder::insert(ZQ_Specification spec, Element *v) {
    switch (static_cast<int>(spec)) {
        case JSO_SPEC_STEP_ID:
            return take(v, stepId);
        case JSO_SPEC_JOB: {
            // Here the element is the job itself, not a carrier of a value, so on success it is
            // kept under the order's reference instead of being freed. A null v also fails the
            // cast, hence the test before the release.
            auto *job = dynamic_cast<Job *>(v);
            if (!job) {
                if (v) v->deallocate();
                return 0;
            }
            setJob(job);
            return 1;
        }
        default:
            return HierarchicalData::insert(spec, v);
    }
}
