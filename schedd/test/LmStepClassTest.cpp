// The class checks of a step from another cluster and the class's default
// resources.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schedd/TimeText.h"
#include "schedd/test/ScheddTestSupport.h"
#include "testing/LogCapture.h"

namespace {
using namespace schedd_test;

// Checks what a step's class permits and supplies: its wall clock limits, whether it may take
// scale-across steps, and the default resources for nodes and tasks. A test installs class stanzas
// first, then makes a step that knows its class only by name, runs one check and compares the
// return value with the message, the log or the resulting requirement lists. Most tests share
// these stanzas; the fallback and refusal tests install their own text instead. Steps are
// reference counted, so a test releases the reference its helper took.
const char *const kClasses =
    "short: type = class\n"
    "    wall_clock_limit = 1:00:00,30:00\n"
    "open: type = class\n"
    "scale: type = class\n"
    "    allow_scale_across_jobs = true\n"
    "defaults: type = class\n"
    "    default_node_resources = memory(512) scratch(2)\n"
    "    default_resources = cpus(2)\n";

// Returns a step with one reference held under the label "test", which the caller must give back
// with rel_ref("test"). The cast is unchecked, so createStep has to yield an LmStep here.
LmStep *newStep(const char *className) {
    installModel();
    auto *step = static_cast<LmStep *>(Step::createStep());
    step->get_ref("test");
    step->setId("h.3.0");
    step->stepVars().className = className;
    return step;
}

TEST(LmStepClass, WallClockLimitsAgainstTheClass) {
    InstalledConfig config(kClasses);
    // The expected texts set 7200 and 2400 seconds against the limits of class short, 1:00:00
    // (3600 hard) and 30:00 (1800 soft). They go through FormatTimeLimit so that the test does not
    // depend on how a limit is spelled.
    const std::string hard = "The hard wall clock limit, " +
                             std::string(FormatTimeLimit(7200).c_str()) +
                             ", for step h.3.0, exceeds the hard wall clock limit, " +
                             FormatTimeLimit(3600).c_str() + ", for class short. ";
    const std::string soft = "The soft wall clock limit, " +
                             std::string(FormatTimeLimit(2400).c_str()) +
                             ", for step h.3.0, exceeds the soft wall clock limit, " +
                             FormatTimeLimit(1800).c_str() + ", for class short. ";
    struct Case {
        const char *className;
        // A limit of -1 draws no complaint, which lets a case exercise the hard or the soft limit
        // alone.
        int64_t hardLimit, softLimit;
        int valid;
        std::string message;
    };
    // When both limits are too high, both sentences are expected, hard before soft, so the check
    // must not stop at the first excess.
    const Case cases[] = {
        {"short", -1, -1, 1, "untouched"},
        {"short", 3600, 1800, 1, "untouched"},  // equal is not above
        {"short", 7200, -1, 0, hard},
        {"short", -1, 2400, 0, soft},
        {"short", 7200, 2400, 0, hard + soft},
        {"open", 1 << 30, 1 << 30, 1, "untouched"},  // the class has no limit
    };
    for (const Case &c : cases) {
        LmStep *step = newStep(c.className);
        step->stepVars().wallClockHard = c.hardLimit;
        step->stepVars().wallClockSoft = c.softLimit;
        // The prefilled text tells two things apart: a passing check must leave it alone, and a
        // failing one must replace it, since the expected message has no "untouched" in front.
        string message("untouched");
        EXPECT_EQ(step->validWallClockLimit(message), c.valid) << c.hardLimit << "," << c.softLimit;
        EXPECT_EQ(std::string(message.c_str()), c.message);
        step->rel_ref("test");
    }
}

TEST(LmStepClass, AnUnknownClassFallsBackToTheDefaultStanza) {
    // The step asks for 200 seconds against the 100 of the default stanza, so the refusal can only
    // come from that stanza. The message still names the step's own class, nosuch.
    InstalledConfig config("default: type = class\n    wall_clock_limit = 100\n");
    LmStep *step = newStep("nosuch");
    step->stepVars().wallClockHard = 200;
    string message;
    EXPECT_EQ(step->validWallClockLimit(message), 0);
    EXPECT_NE(std::string(message.c_str()).find("for class nosuch"), std::string::npos);
    step->rel_ref("test");
}

TEST(LmStepClass, WithoutAnyClassStanzaTheStepIsRefused) {
    // With no stanza at all there is not even a default to fall back on.
    InstalledConfig config("");
    LmStep *step = newStep("nosuch");
    LogCapture log(D::ALWAYS);
    string message("untouched");
    EXPECT_EQ(step->validWallClockLimit(message), 0);
    // The reason goes to the log alone; the caller gets a 0 and an unchanged message.
    EXPECT_TRUE(message == "untouched");
    EXPECT_TRUE(
        log.has("int LmStep::validWallClockLimit(string&): Unable to find class stanza "
                "for class nosuch.\n"));
    step->rel_ref("test");
}

TEST(LmStepClass, OnlyAClassThatAllowsItTakesScaleAcrossSteps) {
    InstalledConfig config(kClasses);
    struct Case {
        const char *className;
        int valid;
    };
    // Permission has to be given explicitly: short exists but does not mention it, and nosuch has
    // no stanza. Both are refused with the same text.
    for (const Case &c : {Case{"scale", 1}, Case{"short", 0}, Case{"nosuch", 0}}) {
        LmStep *step = newStep(c.className);
        string message;
        EXPECT_EQ(step->validClass(message), c.valid) << c.className;
        EXPECT_EQ(std::string(message.c_str()),
                  c.valid ? std::string()
                          : "Class " + std::string(c.className) +
                                " does not allow jobs that require scale-across scheduling.\n");
        step->rel_ref("test");
    }
}

// Nodes with the given node requirements; each node gets a master task and
// a second task with the given task requirements.
struct Shape {
    int jobType;
    // The outer vector has one entry per node, so {{}, {}} means two nodes that ask for nothing,
    // not a step without nodes.
    std::vector<std::vector<const char *>> nodeReqs;
    // These go to the second task of each node only; the master task starts without requirements.
    std::vector<const char *> taskReqs;
};

// Gives each requirement an amount of 1, so a default such as memory(512) can be told from
// something the step asked for. The nodes, tasks and requirements are handed to their lists and
// not deleted here. The reference taken by newStep passes on to the caller.
LmStep *shapedStep(const char *className, const Shape &shape) {
    LmStep *step = newStep(className);
    step->setJobType(shape.jobType);
    for (const auto &reqs : shape.nodeReqs) {
        auto *node = new Node;
        for (const char *r : reqs) node->resourceReqs.append(new ZqResourceReq(r, 1));
        auto *master = new Task;
        master->type = Task::MASTER;
        auto *worker = new Task;
        for (const char *r : shape.taskReqs) worker->resourceReqs.append(new ZqResourceReq(r, 1));
        // The master goes in first because the expected lines list it before the other task.
        node->tasks.append(master);
        node->tasks.append(worker);
        step->nodes().append(node);
    }
    return step;
}

// Joins the list in its stored order as name(amount) with single spaces, for example "memory(512)
// scratch(2)". An empty list gives an empty string.
std::string reqNames(CountedList<ZqResourceReq> &reqs) {
    std::string out;
    UiList<ZqResourceReq>::cursor_t c = nullptr;
    while (ZqResourceReq *r = reqs.next(c))
        out += std::string(out.empty() ? "" : " ") + r->name.c_str() + "(" +
               std::to_string(r->amount) + ")";
    return out;
}

// The choice is made for the whole step, not node by node. In the third case gpu on the second
// node keeps the node defaults off the first node too, although RDMA alone does not count as
// asking. Likewise one task asking for licence keeps cpus(2) off the master task. In a parallel
// step the master task gets no task defaults.
TEST(LmStepClass, ClassDefaultsGoWhereTheStepAsksForNothing) {
    InstalledConfig config(kClasses);
    struct Case {
        const char *name;
        const char *className;
        Shape shape;
        // Per node: node requirements | master task | other task.
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"nothing asked, serial",
         "defaults",
         {Step::SERIAL, {{}, {}}, {}},
         {"memory(512) scratch(2)|cpus(2)|cpus(2)", "memory(512) scratch(2)|cpus(2)|cpus(2)"}},
        {"only RDMA asked, parallel",
         "defaults",
         {Step::PARALLEL, {{"RDMA"}, {}}, {}},
         {"RDMA(1) memory(512) scratch(2)||cpus(2)", "memory(512) scratch(2)||cpus(2)"}},
        {"a node asks for memory",
         "defaults",
         {Step::SERIAL, {{"RDMA"}, {"gpu"}}, {}},
         {"RDMA(1)|cpus(2)|cpus(2)", "gpu(1)|cpus(2)|cpus(2)"}},
        {"a task asks for something",
         "defaults",
         {Step::SERIAL, {{}}, {"licence"}},
         {"memory(512) scratch(2)||licence(1)"}},
        {"a class without defaults", "short", {Step::SERIAL, {{}}, {}}, {"||"}},
        {"an unknown class", "nosuch", {Step::SERIAL, {{}}, {}}, {"||"}},
    };
    for (const Case &c : cases) {
        LmStep *step = shapedStep(c.className, c.shape);
        step->applyClassDefaultResources();
        std::vector<std::string> got;
        UiList<Node>::cursor_t nc = nullptr;
        while (Node *node = step->nodes().next(nc)) {
            std::string line = reqNames(node->resourceReqs);
            // Each node becomes one line with two bars, so "||" stands for a node and two tasks
            // that all have empty lists.
            UiList<Task>::cursor_t tc = nullptr;
            while (Task *task = node->tasks.next(tc)) line += "|" + reqNames(task->resourceReqs);
            got.push_back(line);
        }
        EXPECT_EQ(got, c.expected) << c.name;
        step->rel_ref("test");
    }
}

}  // namespace
