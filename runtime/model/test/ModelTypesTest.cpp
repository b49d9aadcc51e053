// The model's classes are registered with the context factory on first use,
// each under its type code, and a built-in registration never replaces an
// allocator a daemon has set.
#include <gtest/gtest.h>

#include <string>

#include "runtime/model/ClusterAttribute.h"
#include "runtime/model/ClusterInfo.h"
#include "runtime/model/FairShareData.h"
#include "runtime/model/HierarchicalData.h"
#include "runtime/model/Job.h"
#include "runtime/model/ModelTypes.h"
#include "runtime/model/ModifyParms.h"
#include "runtime/model/RmStartJobStepParms.h"
#include "runtime/model/QueryParms.h"
#include "runtime/model/Reservation.h"
#include "runtime/model/SchedulerRegistration.h"

namespace {

// No registration function is called here, so the objects have to come from a registration that
// the allocation itself brings about or that ran earlier in the process.
TEST(ModelTypesTest, EveryClassIsMadeByTheFactoryUnderItsTypeCode) {
    struct Case {
        int type;
        const char *name;
    } cases[] = {
        {ZQ_TYPE_MACHINE, "ZqMachine"},
        {ZQ_TYPE_JOB, "Job"},
        {ZQ_TYPE_STEP, "Step"},
        {ZQ_TYPE_STEP_VARS, "StepVars"},
        {ZQ_TYPE_NODE, "Node"},
        {ZQ_TYPE_NODE_MACHINE_USAGE, "NodeMachineUsage"},
        {ZQ_TYPE_TASK, "Task"},
        {ZQ_TYPE_TASK_INSTANCE, "TaskInstance"},
        {ZQ_TYPE_RESOURCE_REQ, "ZqResourceReq"},
        {ZQ_TYPE_RESOURCE, "ZqResource"},
        {ZQ_TYPE_STATUS, "Status"},
        {ZQ_TYPE_DISPATCH_USAGE, "DispatchUsage"},
        {ZQ_TYPE_EVENT_USAGE, "EventUsage"},
        {ZQ_TYPE_CLUSTER_ATTRIBUTE, "ZqClusterAttribute"},
        {ZQ_TYPE_CLUSTER_INFO, "ClusterInfo"},
        {ZQ_TYPE_JOB_START_ORDER, "JobStartOrder"},
        {ZQ_TYPE_HIER_JOB_CMD, "HierJobCmd"},
        {ZQ_TYPE_HIER_MASTER_PORT, "HierMasterPort"},
        {ZQ_TYPE_SCHEDULER_REGISTRATION, "SchedulerRegistration"},
        {ZQ_TYPE_RESERVATION, "Reservation"},
        {ZQ_TYPE_FAIR_SHARE_DATA, "FairShareData"},
        {ZQ_TYPE_CREDENTIAL, "Credential"},
        {ZQ_TYPE_QUERY_PARMS, "QueryParms"},
        {ZQ_TYPE_CONTROL_PARMS, "ControlParms"},
        {ZQ_TYPE_MODIFY_PARMS, "ZqModifyParms"},
        {ZQ_TYPE_RM_START_JOB_STEP_PARMS, "RmStartJobStepParms"},
        {ConfigType::LIMIT, "ZqLimit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The null check has to be an ASSERT because the next line dereferences the object; a
        // missing allocator therefore ends the whole test at that case, and the trace names the
        // class.
        ElementHolder made(Context::allocate_context(c.type));
        ASSERT_NE(made.get(), nullptr);
        // A non-null object alone would not show that two allocators had been swapped; the
        // object's own code does.
        EXPECT_EQ(made->sub_type(), c.type);
        // Wrapping the result in std::string makes the comparison one of text, where two character
        // pointers would be compared by address.
        EXPECT_EQ(std::string(type_to_string(c.type)), c.name);
    }
    EXPECT_EQ(std::string(specification_name(ZQ_JobCredential)), "ZQ_JobCredential");
    EXPECT_EQ(std::string(specification_name(ZQ_MachineAdapters)), "ZQ_MachineAdapters");
}

// Adds nothing to its base, so it reports the same type code; only its dynamic type tells which
// allocator made the object.
class OwnAttribute : public ZqClusterAttribute {};

TEST(ModelTypesTest, BuiltInRegistrationsKeepAnAllocatorAlreadySet) {
    // The allocator has to be in place before the registrations below, since the test is about
    // what they do to an occupied slot.
    ContextFactory::add_context_allocator(ZQ_TYPE_CLUSTER_ATTRIBUTE,
                                          []() -> Context * { return new OwnAttribute; });
    // What a program whose first decode comes after its factory set-up runs.
    registerModelTypes();
    registerClusterAttributeTypes();
    ElementHolder made(Context::allocate_context(ZQ_TYPE_CLUSTER_ATTRIBUTE));
    // A null object fails this as well, because dynamic_cast of null gives null. It is an EXPECT
    // so that the slot is still put back below after a failure.
    EXPECT_NE(dynamic_cast<OwnAttribute *>(made.get()), nullptr);
    // The factory's table outlives the test, so the plain class is set again for later tests. This
    // needs the replacing call: a default allocator would leave OwnAttribute in the slot.
    ContextFactory::add_context_allocator(ZQ_TYPE_CLUSTER_ATTRIBUTE,
                                          []() -> Context * { return new ZqClusterAttribute; });
}

// The id shows which allocator ran: "1" fills the empty slot, "2" is ignored because the slot is
// taken, and "3" replaces "1" because it is set explicitly.
TEST(ModelTypesTest, DefaultAllocatorsFillOnlyEmptySlots) {
    constexpr int kType = 7730;
    ContextFactory::add_default_allocator(kType,
                                          []() -> Context * { return new Reservation("1"); });
    ContextFactory::add_default_allocator(kType,
                                          []() -> Context * { return new Reservation("2"); });
    ElementHolder first(Context::allocate_context(kType));
    ASSERT_NE(first.get(), nullptr);
    // The unchecked cast holds because the allocators given for this code all make a Reservation.
    EXPECT_TRUE(static_cast<Reservation *>(first.get())->id() == "1");
    ContextFactory::add_context_allocator(kType,
                                          []() -> Context * { return new Reservation("3"); });
    ElementHolder replaced(Context::allocate_context(kType));
    EXPECT_TRUE(static_cast<Reservation *>(replaced.get())->id() == "3");
}

}  // namespace
