// A starter program that cannot be run: each kind of starter says which
// one could not be spawned, and no pid is answered.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "startd/StarterProcess.h"
#include "testing/LogCapture.h"

namespace {
// A failed spawn has to show up in two ways: the answer is -1, and the log line carries the errno
// with a wording that depends on how the starter was asked for.
TEST(StarterSpawnFailure, EachKindOfStarterSaysWhichCouldNotBeSpawned) {
    const string program("/nonexistent/Tarv_starter");
    // The program's directory does not exist, so the expected errno is ENOENT. Its number is taken
    // from the platform's header and built into the lines below at run time, which is why the
    // case's line is a std::string and not a literal.
    const std::string e = std::to_string(ENOENT);
    struct Case {
        const char *name;
        const char *stepId;
        bool recovery;
        std::string line;
    } cases[] = {
        {"a pool starter", "", false, "Can't spawn new Starter Process,  errno " + e + ".\n"},
        {"a step's starter", "node.1.0", false,
         "Can't spawn new Starter Process, Step node.1.0 errno " + e + ".\n"},
        {"a recovery starter", "node.2.0", true,
         "Can't spawn new Starter Process in recovery mode, Step node.2.0 errno " + e + ".\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(1);
        StarterProcess process{string(c.stepId), 1};
        // Only the recovery case takes the other call. An ordinary starter's wording turns on the
        // step id alone: with an empty one the line has no "Step" part.
        const int pid = c.recovery
                            ? process.exec_recover_starter(program, string("/tmp"), string())
                            : process.exec_starter(program, string("/tmp"), string());
        EXPECT_EQ(pid, -1);
        // The last captured line is shown on a mismatch. The empty check must stay, because back()
        // on an empty vector is undefined.
        EXPECT_TRUE(log.has(c.line)) << (log.lines().empty() ? "" : log.lines().back());
    }
}
}  // namespace
