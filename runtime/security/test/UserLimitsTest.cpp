/*
 * Parses a sample limits text for two users and checks which lines take effect and in what units.
 * userLimitsFrom receives the text, the user and the user's groups as arguments, so no system file
 * or account is involved, and find picks one resource from its result.
 */
#include "runtime/security/UserLimits.h"

#include <gtest/gtest.h>

namespace {

// The pointer refers into the given vector, so that vector must outlive it; null means no line set
// the resource.
const UserLimit *find(const std::vector<UserLimit> &limits, int resource) {
    for (const UserLimit &l : limits)
        if (l.resource == resource) return &l;
    return nullptr;
}

// The user's own line beats a group line, which beats "*"; among lines of
// one kind the later wins; units are KiB and minutes; junk is skipped.
TEST(UserLimits, PrecedenceUnitsAndJunk) {
    const char *text =
        "*        hard nofile 100\n"
        "@staff   hard nofile 200\n"
        "alice    hard nofile 300\n"
        "@staff   hard nofile 250\n"
        "*        soft stack  8192   # KiB\n"
        "alice    -    cpu    3\n"
        "alice    soft fsize  unlimited\n"
        "@other   soft nproc  1\n"
        "bob      soft core   0\n"
        "alice    soft maxlogins 2\n"
        "alice    soft nofile\n"
        "alice    bogus nproc 5\n"
        "alice    soft nproc  -5\n";
    std::vector<UserLimit> limits = userLimitsFrom(text, "alice", {"users", "staff"});

    const UserLimit *files = find(limits, RLIMIT_NOFILE);
    ASSERT_NE(files, nullptr);
    EXPECT_TRUE(files->hasHard);
    EXPECT_FALSE(files->hasSoft);
    // The lines for nofile give 100, 200, 300 and 250 in that order. alice's own 300 stands
    // although a group line follows it.
    EXPECT_EQ(files->hard, 300u);

    const UserLimit *stack = find(limits, RLIMIT_STACK);
    ASSERT_NE(stack, nullptr);
    // 8192 KiB come out as 8388608 bytes, and the trailing comment on that line is ignored.
    EXPECT_EQ(stack->soft, 8192u * 1024);

    const UserLimit *cpu = find(limits, RLIMIT_CPU);
    ASSERT_NE(cpu, nullptr);
    // The type "-" sets both limits, and 3 minutes become 180 seconds.
    EXPECT_EQ(cpu->soft, 180u);
    EXPECT_EQ(cpu->hard, 180u);

    const UserLimit *fsize = find(limits, RLIMIT_FSIZE);
    ASSERT_NE(fsize, nullptr);
    EXPECT_EQ(fsize->soft, RLIM_INFINITY);

    EXPECT_EQ(find(limits, RLIMIT_NPROC), nullptr) << "other group, bad type, negative value";
    EXPECT_EQ(find(limits, RLIMIT_CORE), nullptr) << "another user's line";
    // Just nofile, stack, cpu and fsize remain, so the maxlogins line and the one without a value
    // added nothing.
    EXPECT_EQ(limits.size(), 4u);

    std::vector<UserLimit> groupOnly = userLimitsFrom(text, "carol", {"staff"});
    ASSERT_NE(find(groupOnly, RLIMIT_NOFILE), nullptr);
    // carol has no line of her own, so the staff lines decide, and the later 250 replaces the
    // earlier 200.
    EXPECT_EQ(find(groupOnly, RLIMIT_NOFILE)->hard, 250u);
}

}  // namespace
