/*
 * Checks that two model objects hold equal content. Simple fields are fetched from both sides by
 * specification code and compared as Elements, while nested parts are walked in pairs by list
 * position, so a different order counts as a difference. A job comparison descends through
 * credentials, cluster information and steps to machines, nodes and tasks. An ASSERT ends only the
 * helper it stands in; the callers carry on with their next comparison.
 */
#include "tests/model/ModelCompare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace model_compare {

namespace {
std::string text(const string &s) {
    return s.c_str();
}

// The element of a field of both objects, compared.
void expectSameField(Context &expected, Context &actual, ZQ_Specification spec) {
    ElementHolder a(expected.fetch(spec)), b(actual.fetch(spec));
    EXPECT_TRUE(sameElement(a.get(), b.get())) << specification_name(spec) << " (" << spec << ")";
}

// Both ends of the range are included. A code for which the expected object yields no element is
// skipped, so a range may span codes that the object does not use.
void expectSameFields(Context &expected, Context &actual, int first, int last) {
    for (int spec = first; spec <= last; ++spec) {
        ElementHolder probe(expected.fetch(ZQ_Specification(spec)));
        if (probe.get()) expectSameField(expected, actual, ZQ_Specification(spec));
    }
}

void expectSameUsage(const Rusage &a, const Rusage &b, const char *what) {
    // Flattening both usages into arrays lets one loop compare them; a failure names the index of
    // the value that differs.
    long long x[Rusage::kValueCount], y[Rusage::kValueCount];
    a.toValues(x);
    b.toValues(y);
    for (int i = 0; i < Rusage::kValueCount; ++i) EXPECT_EQ(x[i], y[i]) << what << " value " << i;
}

void expectSameDispatchUsage(DispatchUsage *a, DispatchUsage *b) {
    // Two absent usages are equal, and one absent alone stops here, before either pointer is used.
    ASSERT_EQ(a == nullptr, b == nullptr);
    if (!a) return;
    expectSameUsage(a->starterUsage, b->starterUsage, "dispatch starter usage");
    expectSameUsage(a->jobUsage, b->jobUsage, "dispatch job usage");
    ASSERT_EQ(a->events().count(), b->events().count());
    UiList<EventUsage>::cursor_t ca = nullptr, cb = nullptr;
    while (EventUsage *x = a->events().next(ca)) {
        EventUsage *y = b->events().next(cb);
        EXPECT_EQ(x->event, y->event);
        EXPECT_EQ(text(x->label), text(y->label));
        EXPECT_EQ(x->time, y->time);
        expectSameUsage(x->starterUsage, y->starterUsage, "event starter usage");
        expectSameUsage(x->jobUsage, y->jobUsage, "event job usage");
    }
}

// Pairs the parts by position and hands each pair to same. Equal counts are asserted first, since
// only the first list ends the loop: with 2 parts against 1, the second pass would have no
// partner.
template <class T, class F>
void expectSameParts(const CountedList<T> &a, const CountedList<T> &b, const char *what, F &&same) {
    ASSERT_EQ(a.count(), b.count()) << what;
    typename UiList<T>::cursor_t ca = nullptr, cb = nullptr;
    while (T *x = a.next(ca)) {
        T *y = b.next(cb);
        SCOPED_TRACE(what);
        same(*x, *y);
    }
}

void expectSameReqs(const CountedList<ZqResourceReq> &a, const CountedList<ZqResourceReq> &b) {
    expectSameParts(a, b, "resource requirements", [](ZqResourceReq &x, ZqResourceReq &y) {
        EXPECT_EQ(text(x.name), text(y.name));
        EXPECT_EQ(x.amount, y.amount);
    });
}

// Machines are compared by name, not by address, since the two sides may hold different objects;
// the placeholder lets an unassigned machine be compared too.
std::string machineName(ZqMachine *m) {
    return m ? m->name().c_str() : "(none)";
}

void expectSameTask(Task &x, Task &y) {
    EXPECT_EQ(x.type, y.type);
    EXPECT_EQ(x.initiators, y.initiators);
    EXPECT_EQ(text(x.executable), text(y.executable));
    EXPECT_EQ(x.executableIndex, y.executableIndex);
    EXPECT_TRUE(x.arguments == y.arguments);
    expectSameParts(x.instances, y.instances, "task instances",
                    [](TaskInstance &a, TaskInstance &b) {
                        EXPECT_EQ(a.index, b.index);
                        EXPECT_EQ(a.taskId, b.taskId);
                        EXPECT_EQ(a.state, b.state);
                        EXPECT_EQ(a.pid, b.pid);
                        EXPECT_EQ(machineName(a.machine()), machineName(b.machine()));
                    });
    expectSameReqs(x.resourceReqs, y.resourceReqs);
}

void expectSameNode(Node &x, Node &y) {
    expectSameParts(x.tasks, y.tasks, "tasks", expectSameTask);
    expectSameReqs(x.resourceReqs, y.resourceReqs);
    // Assignments are walked as links because the count and virtual address sit on the
    // association's attribute, beside the machine.
    auto *la = x.machineUsages().associations.firstLink();
    auto *lb = y.machineUsages().associations.firstLink();
    for (; la && lb; la = la->next, lb = lb->next) {
        EXPECT_EQ(machineName(la->elem->object), machineName(lb->elem->object));
        EXPECT_EQ(la->elem->attribute->count, lb->elem->attribute->count);
        EXPECT_EQ(text(la->elem->attribute->virtualAddress),
                  text(lb->elem->attribute->virtualAddress));
    }
    // Lists of equal length run out together. With 2 links against 1 the loop stops after one
    // pair, la is still set while lb is null, and the check fails.
    EXPECT_EQ(la == nullptr, lb == nullptr) << "machine assignment counts differ";
}

void expectSameVars(StepVars &x, StepVars &y) {
    expectSameFields(x, y, ZQ_StepVarsFlags, ZQ_StepVarsLimits);
    EXPECT_TRUE(x.limits() == y.limits());
}
}  // namespace

// Arrays are compared recursively, so nested arrays are covered; a difference in type or subtype
// decides the result before any value is read.
bool sameElement(Element *a, Element *b) {
    // A missing element matches only another missing one.
    if (!a || !b) return a == b;
    if (a->type() != b->type() || a->sub_type() != b->sub_type()) return false;
    std::vector<Element *> *ia = nullptr, *ib = nullptr;
    if (a->to_vector(ia)) {
        if (!b->to_vector(ib) || ia->size() != ib->size()) return false;
        for (size_t i = 0; i < ia->size(); ++i)
            if (!sameElement((*ia)[i], (*ib)[i])) return false;
        return true;
    }
    if (a->type() == ZQ_TYPE_FLOAT) {
        // No tolerance is applied, so a float that lost precision on the way is reported.
        double x = 0, y = 0;
        return a->to_float(x) && b->to_float(y) && x == y;
    }
    string x, y;
    return a->to_string(x) == b->to_string(y);
}

void expectSameMachine(ZqMachine &expected, ZqMachine &actual) {
    SCOPED_TRACE(testing::Message() << "machine " << expected.name().c_str());
    EXPECT_EQ(text(expected.name()), text(actual.name()));
    expectSameFields(expected, actual, 25001, 25200);
    expectSameParts(expected.adapters(), actual.adapters(), "adapters",
                    [](ZqAdapter &x, ZqAdapter &y) {
                        EXPECT_EQ(x.sub_type(), y.sub_type());
                        EXPECT_EQ(text(x.name()), text(y.name()));
                        EXPECT_EQ(text(x.interfaceAddress()), text(y.interfaceAddress()));
                    });
    expectSameParts(expected.resources(), actual.resources(), "resources",
                    [](ZqResource &x, ZqResource &y) {
                        EXPECT_EQ(text(x.name), text(y.name));
                        EXPECT_EQ(x.initial, y.initial);
                        EXPECT_EQ(x.current, y.current);
                        EXPECT_EQ(x.flags, y.flags);
                    });
}

void expectSameStatus(Status &expected, Status &actual) {
    expectSameFields(expected, actual, ZQ_StatusState, ZQ_StatusStarterUsage);
    expectSameDispatchUsage(expected.dispatchUsage(), actual.dispatchUsage());
}

void expectSameStep(Step &expected, Step &actual) {
    SCOPED_TRACE(testing::Message() << "step " << expected.id().c_str());
    expectSameFields(expected, actual, ZQ_StepId, ZQ_StepUsageTotal);
    expectSameVars(expected.stepVars(), actual.stepVars());
    ASSERT_EQ(expected.machineCount(), actual.machineCount());
    Step::MachineStatusList::cursor_t ca = nullptr, cb = nullptr;
    // The cursor left by each call points at the link of the current machine, whose attribute is
    // that machine's status, so the statuses must be read before the cursors advance.
    for (ZqMachine *a = expected.getFirstMachine(ca), *b = actual.getFirstMachine(cb); a && b;
         a = expected.getNextMachine(ca), b = actual.getNextMachine(cb)) {
        EXPECT_EQ(machineName(a), machineName(b));
        expectSameStatus(*ca->elem->attribute, *cb->elem->attribute);
    }
    expectSameParts(expected.nodes(), actual.nodes(), "nodes", expectSameNode);
}

void expectSameCredential(Credential *expected, Credential *actual) {
    ASSERT_EQ(expected == nullptr, actual == nullptr);
    if (!expected) return;
    expectSameFields(*expected, *actual, ZQ_CredentialUserName, ZQ_CredentialFlags);
    // Checked on the receiving side alone: equal fields are not enough, the credential read must
    // also still be unresolved.
    EXPECT_FALSE(actual->resolved()) << "a routed credential is only a claim";
}

void expectSameJob(Job &expected, Job &actual) {
    expectSameFields(expected, actual, ZQ_JobId, ZQ_JobExecutables);
    expectSameCredential(expected.credential(), actual.credential());
    expectSameCredential(expected.submittingCredential(), actual.submittingCredential());
    // If only one side has cluster information the function returns here, and the steps are not
    // compared.
    ASSERT_EQ(expected.clusterInfo() == nullptr, actual.clusterInfo() == nullptr);
    if (expected.clusterInfo())
        expectSameFields(*expected.clusterInfo(), *actual.clusterInfo(), ZQ_ClusterInfoFirst,
                         ZQ_ClusterInfoLast);
    ASSERT_EQ(expected.stepCount(), actual.stepCount());
    JobStep::Cursor ca = nullptr, cb = nullptr;
    for (Step *a = expected.getFirstJobStep(ca), *b = actual.getFirstJobStep(cb); a && b;
         a = expected.getNextJobStep(ca), b = actual.getNextJobStep(cb)) {
        // A received step must point back to the job that holds it, not to the expected job.
        EXPECT_EQ(b->job(), &actual);
        expectSameStep(*a, *b);
    }
}

}  // namespace model_compare
