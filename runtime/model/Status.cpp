/*
 * Keeps a step's status on one machine and moves it between memory, streams and the step's status
 * file. intField and usageField map a field code to the member behind it, and the field methods
 * for reading, writing and routing build on them. A status travels in two forms: encode puts a tag
 * before each field, while routeFastPath sends bare values whose order is the format. The table of
 * integer fields sets their order in both. The message texts are owned through plain pointers and
 * the dispatch usage through one counted reference, so changes to either go through clearMessages
 * and the dispatchUsage setter.
 */
#include "runtime/model/Status.h"

#include "runtime/model/FieldValue.h"
#include "runtime/model/ModelTypes.h"
#include "runtime/store/StatusFile.h"
#include "runtime/stream/ZqStream.h"

namespace {
// The integer fields in the order of the untagged form.
constexpr ZQ_Specification kIntFields[] = {
    ZQ_StatusState,          ZQ_StatusPreviousState, ZQ_StatusMessageLevel,  ZQ_StatusStartTime,
    ZQ_StatusCompletionCode, ZQ_StatusSmtState,      ZQ_StatusPendingUpdate,
};

}  // namespace

// Has to run before the context factory is asked for a Status by its type code.
void registerStatusTypes() {
    ContextFactory::add_default_allocator(ZQ_TYPE_STATUS, []() -> Context * { return new Status; });
    register_type_name(ZQ_TYPE_STATUS, "Status");
    register_specification_name(ZQ_StatusState, "ZQ_StatusState");
    register_specification_name(ZQ_StatusPreviousState, "ZQ_StatusPreviousState");
    register_specification_name(ZQ_StatusMessages, "ZQ_StatusMessages");
    register_specification_name(ZQ_StatusMessageLevel, "ZQ_StatusMessageLevel");
    register_specification_name(ZQ_StatusStartTime, "ZQ_StatusStartTime");
    register_specification_name(ZQ_StatusCompletionCode, "ZQ_StatusCompletionCode");
    register_specification_name(ZQ_StatusSmtState, "ZQ_StatusSmtState");
    register_specification_name(ZQ_StatusPendingUpdate, "ZQ_StatusPendingUpdate");
    register_specification_name(ZQ_StatusJobUsage, "ZQ_StatusJobUsage");
    register_specification_name(ZQ_StatusStarterUsage, "ZQ_StatusStarterUsage");
    register_specification_name(ZQ_StatusDispatchUsage, "ZQ_StatusDispatchUsage");
}

Status::Status() = default;

// The list holds plain pointers, so the texts must be deleted by hand; setting null gives back the
// reference on the dispatch usage.
Status::~Status() {
    clearMessages();
    dispatchUsage(nullptr);
}

// READY and STARTING are both 2, so 2 prints as STARTING. Codes in the gaps, such as 6 to 10,
// print as UNKNOWN.
const char *Status::stateName(int code) {
    switch (code) {
        case STATUS_IDLE:
            return "IDLE";
        case STATUS_PENDING:
            return "PENDING";
        case STATUS_STARTING:
            return "STARTING";
        case STATUS_STARTED:
            return "STARTED";
        case STATUS_RUNNING:
            return "RUNNING";
        case STATUS_SUSPENDED:
            return "SUSPENDED";
        case STATUS_COMPLETED:
            return "COMPLETED";
        case STATUS_REJECTED:
            return "REJECTED";
        case STATUS_REMOVED:
            return "REMOVED";
        case STATUS_FAILED:
            return "FAILED";
        case STATUS_VACATED:
            return "VACATED";
        case STATUS_SYSTEM_REMOVED:
            return "SYSTEM_REMOVED";
        case STATUS_UNSET:
            return "UNSET";
        case STATUS_PREEMPTED:
            return "PREEMPTED";
        default:
            return "UNKNOWN";
    }
}

void Status::dispatchUsage(DispatchUsage *usage) {
    static const char *const label = "void Status::dispatchUsage(DispatchUsage*)";
    if (usage == dispatchUsage_) return;
    // The new reference is taken before the old one is given back, so the new object cannot go in
    // between, even if the old one was what kept it alive.
    if (usage) usage->get_ref(label);
    if (dispatchUsage_) dispatchUsage_->rel_ref(label);
    dispatchUsage_ = usage;
}

// The previous state is copied from the report, not shifted as state(int) does, and nothing is
// written to the status file.
void Status::update(const Status &report) {
    // Updating from itself would clear the very messages that are about to be copied.
    if (&report == this) return;
    state_ = report.state_;
    previousState_ = report.previousState_;
    messageLevel_ = report.messageLevel_;
    startTime_ = report.startTime_;
    completionCode_ = report.completionCode_;
    smtState_ = report.smtState_;
    pendingUpdate_ = report.pendingUpdate_;
    clearMessages();
    UiLink<string> *cursor = nullptr;
    while (string *text = report.messages_.next(cursor)) messages_.insert_last(new string(*text));
    jobUsage_ = report.jobUsage_;
    starterUsage_ = report.starterUsage_;
}

int Status::state(int code) {
    // The shift happens even when the code is unchanged: setting 4 on a status already at 4 leaves
    // 4 as the previous state too.
    previousState_ = state_;
    state_ = code;
    if (!statusFile_) return 0;
    // Whatever the file answers other than OK is reported as an I/O error, so the caller sees one
    // failure value.
    return statusFile_->saveElement(StatusFile::kStatusItem, *this) == StatusFile::OK
               ? 0
               : StatusFile::IO_ERROR;
}

// Idle (0) counts as terminated, and so does UNSET (17). PREEMPTED (18) does not, and neither does
// SUSPENDED (5); 21 is out of range and does.
bool Status::isTerminatedCode(int code) {
    if (code < 1 || code > 20) return true;
    return code >= 6 && code <= 17;
}

void Status::setMessage(const string &text, int level) {
    messages_.insert_last(new string(text));
    if (level > messageLevel_) messageLevel_ = level;
}

// The level is left alone. update relies on this, as it sets the level before calling here;
// discardMessages resets both.
void Status::clearMessages() {
    while (string *text = messages_.delete_first()) delete text;
}

// Returns the member's address so that one table serves both reading and writing; null means the
// code is no integer field. Each code in kIntFields needs a case here, because routeFastPath
// dereferences the result without a test.
int *Status::intField(ZQ_Specification spec) {
    switch (static_cast<int>(spec)) {
        case ZQ_StatusState:
            return &state_;
        case ZQ_StatusPreviousState:
            return &previousState_;
        case ZQ_StatusMessageLevel:
            return &messageLevel_;
        case ZQ_StatusStartTime:
            return &startTime_;
        case ZQ_StatusCompletionCode:
            return &completionCode_;
        case ZQ_StatusSmtState:
            return &smtState_;
        case ZQ_StatusPendingUpdate:
            return &pendingUpdate_;
        default:
            return nullptr;
    }
}

Rusage *Status::usageField(ZQ_Specification spec) {
    if (spec == ZQ_StatusJobUsage) return &jobUsage_;
    if (spec == ZQ_StatusStarterUsage) return &starterUsage_;
    return nullptr;
}

int Status::encode(ZqStream &s) {
    for (ZQ_Specification spec : kIntFields)
        if (!route_variable(s, spec)) return 0;
    if (!route_variable(s, ZQ_StatusMessages) || !route_variable(s, ZQ_StatusJobUsage) ||
        !route_variable(s, ZQ_StatusStarterUsage))
        return 0;
    // The dispatch usage is optional, and since fields are tagged, its absence needs no mark: the
    // tag is simply not sent.
    if (!dispatchUsage_) return 1;
    int tag = ZQ_StatusDispatchUsage;
    return s.route(tag) && dispatchUsage_->route(s);
}

int Status::decode(ZQ_Specification spec, ZqStream &s) {
    if (spec != ZQ_StatusDispatchUsage) return Context::decode(spec, s);
    // The setter takes the status's reference on the new object. A usage already held is kept and
    // read into.
    if (!dispatchUsage_) dispatchUsage(new DispatchUsage);
    Element *into = dispatchUsage_;
    return Element::route_decode(s, into);
}

Element *Status::fetch(ZQ_Specification spec) {
    if (int *field = intField(spec)) return Element::allocate_int(*field);
    if (Rusage *usage = usageField(spec)) return usageElement(*usage);
    if (spec == ZQ_StatusMessages) {
        std::vector<Element *> items;
        UiLink<string> *cursor = nullptr;
        while (string *text = messages_.next(cursor))
            items.push_back(Element::allocate_string(*text));
        return Element::allocate_array(std::move(items));
    }
    return Context::fetch(spec);
}

int Status::insert(ZQ_Specification spec, Element *v) {
    if (!v) return 0;
    // The holder keeps v through the returns below; the base class gets it by release at the end.
    ElementHolder value(v);
    if (int *field = intField(spec)) return v->to_int(*field);
    if (Rusage *usage = usageField(spec)) return readUsage(*v, *usage);
    if (spec == ZQ_StatusMessages) {
        std::vector<Element *> *items = nullptr;
        if (!v->to_vector(items)) return 0;
        // The old texts are dropped only once v has proved to be an array, so a value of another
        // kind leaves them in place. The level is not changed.
        clearMessages();
        for (Element *item : *items) {
            if (!item || item->type() != ZQ_TYPE_STRING) return 0;
            messages_.insert_last(new string(static_cast<StringElement *>(item)->value));
        }
        return 1;
    }
    return Context::insert(spec, value.release());
}

// The integer fields go without an element; the others through fetch and insert.
int Status::encodeField(ZqStream &s, ZQ_Specification spec) {
    int *field = intField(spec);
    // -1 says the field is not handled here, which is different from 0, a failed write.
    if (!field) return -1;
    int tag = spec;
    return s.route(tag) && writeFieldElement(s, *field);
}

int Status::decodeField(ZQ_Specification spec, ZqStream &s) {
    int *field = intField(spec);
    return field ? readFieldElement(s, *field) : -1;
}

int Status::routeMessages(ZqStream &s) {
    int count = messages_.count();
    // The same call writes the count when encoding and replaces it with the received one when
    // decoding.
    if (!s.route(count)) return 0;
    if (s.encoding()) {
        UiLink<string> *cursor = nullptr;
        while (string *text = messages_.next(cursor))
            if (!s.route(*text)) return 0;
        return 1;
    }
    if (!s.decoding()) return 1;
    // The count is checked before anything is cleared, so a refused one leaves the messages as
    // they were; 65536 is still accepted, 65537 is not.
    if (count < 0 || count > kMaxMessages) return 0;
    clearMessages();
    for (int i = 0; i < count; ++i) {
        string text;
        if (!s.route(text)) return 0;
        messages_.insert_last(new string(text));
    }
    return 1;
}

// There are no tags here, so writer and reader must agree on this exact order; a field added or
// moved changes the format.
int Status::routeFastPath(ZqStream &s) {
    for (ZQ_Specification spec : kIntFields)
        if (!s.route(*intField(spec))) return 0;
    if (!routeMessages(s) || !jobUsage_.route(s) || !starterUsage_.route(s)) return 0;
    // Without tags the reader needs this flag to know whether a dispatch usage follows. When 0 is
    // received, a usage already held stays.
    int present = dispatchUsage_ != nullptr;
    if (!s.route(present)) return 0;
    if (!present) return 1;
    if (s.decoding() && !dispatchUsage_) dispatchUsage(new DispatchUsage);
    return dispatchUsage_->routeFastPath(s);
}
