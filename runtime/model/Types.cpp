/*
 * Keeps two tables for the whole process that turn field codes and type codes into readable names.
 * Each starts with a few built-in entries and grows through the register functions. The query
 * functions run registerModelTypes before they search, and each table has its own lock.
 */
#include "runtime/model/Types.h"

#include "runtime/model/ModelTypes.h"

#include <mutex>
#include <unordered_map>

namespace {
// The names are stored as pointers, so whoever registers one must keep its text alive.
struct Names {
    std::mutex lock;
    std::unordered_map<int, const char *> byCode;
};

Names &specNames() {
    static Names names;
    static std::once_flag once;
    // Seeding assigns the whole map and would wipe later additions, so it must run once and before
    // any add. Both add and lookup get the table through this function, which ensures that.
    std::call_once(once, [] {
        names.byCode = {
            {ZQ_AttributedListBody, "ZQ_AttributedListBody"},
            {ZQ_AttributedListUpdateMode, "ZQ_AttributedListUpdateMode"},
            {ZQ_AttributedListLookupByKey, "ZQ_AttributedListLookupByKey"},
            {ZQ_ContextListBody, "ZQ_ContextListBody"},
            {ZQ_ContextListUpdateMode, "ZQ_ContextListUpdateMode"},
            {ZQ_ContextListOwnsElements, "ZQ_ContextListOwnsElements"},
            {ZQ_ContextListLookupByKey, "ZQ_ContextListLookupByKey"},
        };
    });
    return names;
}

Names &typeNames() {
    static Names names;
    static std::once_flag once;
    std::call_once(once, [] {
        names.byCode = {
            {ZQ_TYPE_ARRAY, "Array"},     {ZQ_TYPE_CONTEXT, "Context"},
            {ZQ_TYPE_MACHINE, "ZqMachine"}, {ZQ_TYPE_FLOAT, "Float"},
            {ZQ_TYPE_INT64, "Int64"},     {ZQ_TYPE_INT, "Integer"},
            {ZQ_TYPE_JOB, "Job"},         {ZQ_TYPE_STEP, "Step"},
            {ZQ_TYPE_STRING, "String"},   {ZQ_TYPE_STATUS, "Status"},
            {ZQ_TYPE_JOB_START_ORDER, "JobStartOrder"},
            {ZQ_TYPE_HIER_MASTER_PORT, "HierMasterPort"},
        };
    });
    return names;
}

const char *lookup(Names &names, int code) {
    // Searching with find keeps an unknown code from being added, and the caller gets "UNKNOWN",
    // never null.
    std::lock_guard<std::mutex> guard(names.lock);
    auto it = names.byCode.find(code);
    return it == names.byCode.end() ? "UNKNOWN" : it->second;
}

void add(Names &names, int code, const char *name) {
    std::lock_guard<std::mutex> guard(names.lock);
    // Registering a code again replaces its name.
    names.byCode[code] = name;
}
}  // namespace

const char *specification_name(int spec) {
    // This must come before lookup takes the lock, because register_specification_name locks the
    // same mutex.
    registerModelTypes();
    return lookup(specNames(), spec);
}
void register_specification_name(int spec, const char *name) { add(specNames(), spec, name); }
const char *type_to_string(int type) {
    registerModelTypes();
    return lookup(typeNames(), type);
}
void register_type_name(int type, const char *name) { add(typeNames(), type, name); }
