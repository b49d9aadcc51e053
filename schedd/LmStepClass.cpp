// The class checks of a step: what its class allows and the defaults it
// gives.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/config/ZqClass.h"
#include "runtime/config/ZqConfig.h"
#include "schedd/LmStep.h"
#include "schedd/TimeText.h"

namespace {
// The label under which classStanza takes the reference that its callers hand back; every rel_ref
// after a successful look-up uses the same one.
const char *const kStanzaLabel = "LmStep class check";

// The class stanza of that name, else the "default" class stanza, with a
// reference for the caller; null when the configuration has neither.
ZqClass *classStanza(const string &name) {
    ZqConfig *config = ZqConfig::current();
    if (!config) return nullptr;
    ConfigContext *stanza = config->get_stanza(name, ConfigType::CLASS);
    if (!stanza) return nullptr;
    // The caller's reference is taken before the other one is dropped, so the count cannot pass
    // through zero between the two calls. From here on each caller owes one rel_ref(kStanzaLabel).
    stanza->get_ref(kStanzaLabel);
    stanza->rel_ref("ZqConfig::find_stanza");
    return static_cast<ZqClass *>(stanza);
}

// One "name(amount)" word of a class's default resources; false for a word
// of another shape.
bool parseDefaultResource(const string &word, string &name, int64_t &amount) {
    const char *text = word.c_str();
    const char *open = strchr(text, '(');
    // A word needs at least one character before the parenthesis. For "memory(512)" the
    // parenthesis is at offset 6, so the name becomes "memory" and the amount 512.
    if (!open || open == text) return false;
    char *end = nullptr;
    long long value = strtoll(open + 1, &end, 10);
    // The number must have been read, the closing parenthesis must follow it at once and end the
    // word: "memory()", "memory(5mb)" and "memory(5)x" are all refused. The outputs are written
    // only after this test, so a refused word leaves them as they were.
    if (end == open + 1 || *end != ')' || end[1] != '\0') return false;
    name = string(text).substr(0, static_cast<int>(open - text));
    amount = value;
    return true;
}

// The caller owns the returned objects and deletes them. A word that does not parse is skipped
// without a message, and the others keep their order.
std::vector<ZqResourceReq *> resourceReqs(const std::vector<string> &words) {
    std::vector<ZqResourceReq *> reqs;
    for (const string &word : words) {
        string name;
        int64_t amount = 0;
        if (parseDefaultResource(word, name, amount))
            reqs.push_back(new ZqResourceReq(name, amount));
    }
    return reqs;
}

// Every call makes new objects, so one set of defaults can serve many nodes or tasks and still be
// deleted by its owner afterwards.
void appendCopies(CountedList<ZqResourceReq> &to, const std::vector<ZqResourceReq *> &reqs) {
    for (ZqResourceReq *req : reqs) to.append(new ZqResourceReq(req->name, req->amount));
}

// A node's RDMA request does not count as asking for resources. A step whose nodes ask for RDMA
// alone therefore still gets the node defaults, while a single other request on one node is enough
// to return true.
bool nodesRequestOtherThanRdma(CountedList<Node> &nodes) {
    UiList<Node>::cursor_t nodeCursor = nullptr;
    while (Node *node = nodes.next(nodeCursor)) {
        UiList<ZqResourceReq>::cursor_t reqCursor = nullptr;
        while (ZqResourceReq *req = node->resourceReqs.next(reqCursor))
            if (!(req->name == "RDMA")) return true;
    }
    return false;
}

// Here every request counts, RDMA included, and one task that has one answers for the whole step.
bool tasksRequestAnything(CountedList<Node> &nodes) {
    UiList<Node>::cursor_t nodeCursor = nullptr;
    while (Node *node = nodes.next(nodeCursor)) {
        UiList<Task>::cursor_t taskCursor = nullptr;
        while (Task *task = node->tasks.next(taskCursor))
            if (task->resourceReqs.count() > 0) return true;
    }
    return false;
}
}  // namespace

int LmStep::validClass(string &message) {
    ZqClass *stanza = classStanza(stepVars().className);
    // A class without a stanza, not even a default one, is refused in the same way as one that
    // forbids scale-across. The answer is read before the reference is given back, because the
    // stanza may not outlive it.
    bool allowed = stanza && stanza->allowsScaleAcross();
    if (stanza) stanza->rel_ref(kStanzaLabel);
    if (allowed) return 1;
    dprintfToBuf(message, 3, "Class %s does not allow jobs that require scale-across scheduling.\n",
                 stepVars().className.c_str());
    return 0;
}

int LmStep::validWallClockLimit(string &message) {
    static const char *const fn = "int LmStep::validWallClockLimit(string&)";
    const string &className = stepVars().className;
    ZqClass *stanza = classStanza(className);
    if (!stanza) {
        dprintfx(D::ALWAYS, "%s: Unable to find class stanza for class %s.\n", fn,
                 className.c_str());
        return 0;
    }
    // Both limits are copied out while the reference is held; the stanza is not touched after its
    // release.
    const int64_t classHard = stanza->wallClockHard();
    const int64_t classSoft = stanza->wallClockSoft();
    stanza->rel_ref(kStanzaLabel);

    const StepVars &vars = stepVars();
    string hardText, softText;
    // The limits are compared only when the step has one and the class's is not negative. Equal
    // values pass: with a class limit of 3600, a step asking for 3600 is accepted and one asking
    // for 7200 is refused.
    if (vars.wallClockHard != StepVars::kNoLimit && classHard >= 0 &&
        classHard < vars.wallClockHard)
        hardText = string::format(
            "The hard wall clock limit, %s, for step %s, exceeds the hard wall clock limit, %s, "
            "for class %s. ",
            FormatTimeLimit(vars.wallClockHard).c_str(), id().c_str(),
            FormatTimeLimit(classHard).c_str(), className.c_str());
    if (vars.wallClockSoft != StepVars::kNoLimit && classSoft >= 0 &&
        classSoft < vars.wallClockSoft)
        softText = string::format(
            "The soft wall clock limit, %s, for step %s, exceeds the soft wall clock limit, %s, "
            "for class %s. ",
            FormatTimeLimit(vars.wallClockSoft).c_str(), id().c_str(),
            FormatTimeLimit(classSoft).c_str(), className.c_str());
    if (hardText.empty() && softText.empty()) return 1;
    // Both sentences go out when both limits are exceeded; each ends in a space, so they join
    // without a separator.
    message = hardText + softText;
    return 0;
}

void LmStep::applyClassDefaultResources() {
    ZqClass *stanza = classStanza(stepVars().className);
    if (!stanza) return;
    std::vector<ZqResourceReq *> nodeDefaults = resourceReqs(stanza->defaultNodeResources());
    std::vector<ZqResourceReq *> taskDefaults = resourceReqs(stanza->defaultResources());
    stanza->rel_ref(kStanzaLabel);

    // The choice is made once for the whole step: either every node gets all the defaults or none
    // does. A node without requests gets nothing when another node asks for something other than
    // RDMA.
    if (!nodeDefaults.empty() && !nodesRequestOtherThanRdma(nodes())) {
        UiList<Node>::cursor_t nodeCursor = nullptr;
        while (Node *node = nodes().next(nodeCursor))
            appendCopies(node->resourceReqs, nodeDefaults);
    }
    if (!taskDefaults.empty() && !tasksRequestAnything(nodes())) {
        UiList<Node>::cursor_t nodeCursor = nullptr;
        while (Node *node = nodes().next(nodeCursor)) {
            UiList<Task>::cursor_t taskCursor = nullptr;
            while (Task *task = node->tasks.next(taskCursor)) {
                // The master task of a parallel job gets no defaults, yet a request it makes
                // itself was counted by tasksRequestAnything and keeps the defaults from the other
                // tasks too.
                if (jobType() == PARALLEL && task->type == Task::MASTER) continue;
                appendCopies(task->resourceReqs, taskDefaults);
            }
        }
    }
    // The nodes and tasks hold copies, so these originals are still owned here, whether or not
    // they were used.
    for (ZqResourceReq *req : nodeDefaults) delete req;
    for (ZqResourceReq *req : taskDefaults) delete req;
}
