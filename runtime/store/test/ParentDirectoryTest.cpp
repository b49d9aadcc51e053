// Whether a directory can take a file that is to be created there.
#include "runtime/store/ParentDirectory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {
TEST(ParentDirectory, TheDirectoryMustTakeTheFile) {
    std::string longPath(5000, 'a');
    struct Case {
        std::string path;
        int answer;
    } cases[] = {{"/tmp/new-file-here", 0},
                 {"/dev/null", 0},  // exists: nothing more is needed
                 {"/tmp/tarvex-no-such-dir/f", ENOENT},
                 {"/dev/null/f", ENOTDIR},
                 {"/" + longPath, ENAMETOOLONG}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.substr(0, 40));
        EXPECT_EQ(checkParentDirectory(c.path.c_str(), 0666), c.answer);
    }
}
}  // namespace
