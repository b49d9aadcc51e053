/*
 * Builds the fixed contents of a sending and a receiving side, routes them in a chosen wire form
 * and flattens lists into plain vectors that are easy to compare. Both fill functions register the
 * machines first, because the machines live in a registry shared by the process while each list
 * holds its own status for them. Writer and reader must go through the same routing order, which
 * routeSample fixes for both.
 */
#include "testing/SampleLists.h"

#include <climits>
#include <memory>

#include "testing/WireCheck.h"

const char *wireFormName(WireForm form) {
    switch (form) {
        case WireForm::Tagged:
            return "tagged";
        case WireForm::Untagged:
            return "untagged";
        case WireForm::OlderUntagged:
            return "older untagged";
    }
    return "?";
}

void registerSampleMachines() {
    registerTestContexts();
    for (const char *name : {"n1", "n2", "n3"}) TestMachine::registry().add(name);
}

namespace {
// insert_last wants a cursor to set; the place of the new link is not needed here, so it is
// dropped.
template <class T>
void add(ContextList<T> &list, T *e) {
    typename ContextList<T>::cursor_t c = nullptr;
    list.insert_last(e, c);
}

// The insertion leaves the cursor on the new link, so its attribute is the status belonging to
// this list's entry, which the caller then fills in place.
TestStatus *addMachine(SampleMachineList &list, const char *name) {
    SampleMachineList::cursor_t c = nullptr;
    list.insert_last(TestMachine::registry().add(name), c);
    return c->elem->attribute;
}

TestItem *item(const char *id, int count, const char *note, int64_t size) {
    auto *e = new TestItem(id, count);
    e->note = note;
    e->size = size;
    return e;
}
}  // namespace

void fillSenderSample(SampleLists &lists) {
    registerSampleMachines();
    for (int v : {1, -2, 3, INT_MAX}) lists.numbers.insert(v);
    // An empty word and a long one cover both ends of the string lengths.
    for (const char *w : {"alpha", "", "a word longer than twenty-three characters"})
        lists.words.insert(string(w));

    // 1LL << 33 is 8589934592, more than 32 bits hold, so a size cut to an int on its way would
    // show.
    TestItem *alpha = item("alpha", 1, "first", 1LL << 33);
    add(alpha->children, item("alpha.1", 11, "child", 0));
    add(lists.items, alpha);
    add(lists.items, item("beta", 2, "second", 0));
    add(lists.items, item("gamma", 3, "", -5));
    TestItem *hidden = item("hidden", 4, "not routed", 0);
    hidden->routeFlag = 0;
    add(lists.items, hidden);

    TestMachine *n1 = TestMachine::registry().find("n1");
    n1->state = "Running";
    n1->load = 3;
    TestStatus *s1 = addMachine(lists.machines, "n1");
    s1->state = 1;
    s1->message = "step 1.0 running";
    s1->usage = 4200;
    TestMachine *n2 = TestMachine::registry().find("n2");
    n2->state = "Idle";
    TestStatus *s2 = addMachine(lists.machines, "n2");
    s2->state = 2;
    s2->message = "step 1.1 idle";
    TestMachine *n3 = TestMachine::registry().find("n3");
    // The flag sits on the registered machine, not on this list's entry, so other users of n3 in
    // the process see it too.
    n3->routeFlag = 0;
    addMachine(lists.machines, "n3")->state = 3;
}

// beta and n2 also occur in the sender's content with other values (count 2 against 20, state 2
// against 20), while omega occurs only here. After a read, this tells entries that were updated
// from entries that were merely left or dropped.
void fillReceiverSample(SampleLists &lists) {
    registerSampleMachines();
    add(lists.items, item("beta", 20, "local", 0));
    add(lists.items, item("omega", 99, "local only", 0));
    TestStatus *s2 = addMachine(lists.machines, "n2");
    s2->state = 20;
    s2->message = "stale";
}

int routeInForm(Context &list, WireForm form, ZqStream &s) {
    if (form == WireForm::Tagged) return list.route(s);
    if (form == WireForm::Untagged) return list.routeFastPath(s);
    // Must live until the routing is done; the return expression is evaluated before this object
    // is destroyed.
    ScopedPeer older(kOlderPeerVersion);
    return list.routeFastPath(s);
}

int routeSample(SampleLists &lists, WireForm form, ZqStream &s) {
    // The chain stops at the first failure, so the values after it are neither written nor read.
    return lists.numbers.route(s) && lists.words.route(s) && routeInForm(lists.items, form, s) &&
           routeInForm(lists.machines, form, s);
}

std::vector<std::string> itemIds(SampleItemList &list) {
    std::vector<std::string> out;
    for (auto *l = list.elements.firstLink(); l && l->elem; l = l->next)
        out.push_back(l->elem->id.c_str());
    return out;
}

std::vector<int> itemCounts(SampleItemList &list) {
    std::vector<int> out;
    for (auto *l = list.elements.firstLink(); l && l->elem; l = l->next)
        out.push_back(l->elem->count);
    return out;
}

std::vector<std::string> machineNames(SampleMachineList &list) {
    std::vector<std::string> out;
    for (auto *l = list.associations.firstLink(); l && l->elem; l = l->next)
        out.push_back(l->elem->object->name.c_str());
    return out;
}

std::vector<int> statusStates(SampleMachineList &list) {
    std::vector<int> out;
    // An entry without a status gives -1 instead of being skipped, so that positions still match
    // those of machineNames.
    for (auto *l = list.associations.firstLink(); l && l->elem; l = l->next)
        out.push_back(l->elem->attribute ? l->elem->attribute->state : -1);
    return out;
}

// Gives eight cases: the two arrays once each, and the two lists in each of three forms.
std::vector<GoldenCase> goldenCases() {
    std::vector<GoldenCase> cases = {
        {"vector_int.bin", [](SampleLists &l, ZqStream &s) { return l.numbers.route(s); }},
        {"vector_string.bin", [](SampleLists &l, ZqStream &s) { return l.words.route(s); }},
    };
    const struct {
        WireForm form;
        const char *suffix;
    } forms[] = {{WireForm::Tagged, "tagged"},
                 {WireForm::Untagged, "untagged"},
                 {WireForm::OlderUntagged, "older_untagged"}};
    for (const auto &f : forms) {
        // Copied so that the lambdas capture a value; they outlive the local table of forms.
        WireForm form = f.form;
        cases.push_back(
            {std::string("context_list_") + f.suffix + ".bin",
             [form](SampleLists &l, ZqStream &s) { return routeInForm(l.items, form, s); }});
        cases.push_back(
            {std::string("attributed_list_") + f.suffix + ".bin",
             [form](SampleLists &l, ZqStream &s) { return routeInForm(l.machines, form, s); }});
    }
    return cases;
}
