// The sample content that the cross-process round trip, the golden files and
// the demo send: two arrays, a context list of items and an attributed list
// of machines with their status, routed together in one of the wire forms.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/AttributedList.h"
#include "lib/ContextList.h"
#include "lib/Vector.h"
#include "testing/TestContexts.h"

using SampleItemList = ContextList<TestItem>;
using SampleMachineList = AttributedList<TestMachine, TestStatus>;

// The forms a list travels in. The older untagged form is what a peer at
// version 150 is sent; routing in it makes the calling thread exchange with
// such a peer for the time it runs, on the writing and the reading side.
enum class WireForm { Tagged, Untagged, OlderUntagged };
inline constexpr WireForm kWireForms[] = {WireForm::Tagged, WireForm::Untagged,
                                          WireForm::OlderUntagged};
const char *wireFormName(WireForm form);
constexpr int kOlderPeerVersion = 150;

struct SampleLists {
    Vector<int> numbers;
    Vector<string> words;
    SampleItemList items;
    SampleMachineList machines;
};

// The machines a sample names, registered (shared) in this process.
void registerSampleMachines();
// The sender's content: items alpha (with child alpha.1), beta, gamma and
// a hidden one that does not route; machines n1, n2 and a hidden n3.
void fillSenderSample(SampleLists &lists);
// What a receiver holds before it reads: item beta (20), omega (99);
// machine n2 with status 20.
void fillReceiverSample(SampleLists &lists);

// Routes a list in the form (either direction, by the stream's).
int routeInForm(Context &list, WireForm form, ZqStream &s);
// Routes the four values of a sample in order, lists in the form.
int routeSample(SampleLists &lists, WireForm form, ZqStream &s);

// Item ids and counts, machine names and status states, in list order.
std::vector<std::string> itemIds(SampleItemList &list);
std::vector<int> itemCounts(SampleItemList &list);
std::vector<std::string> machineNames(SampleMachineList &list);
std::vector<int> statusStates(SampleMachineList &list);

// One golden file: its name and what it holds, routed with the stream's
// direction (sample lists of the sender when writing, of a receiver when
// reading).
struct GoldenCase {
    std::string file;
    std::function<int(SampleLists &, ZqStream &)> route;
};
std::vector<GoldenCase> goldenCases();
