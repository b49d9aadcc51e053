// Test users made with useradd for the identity tests (we run as root) and
// removed when the tests end: two users and a group that the first user
// also belongs to.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct TestUsers {
    std::string first, second, group;
    bool made = false;
    std::string why;  // when not made

    static TestUsers &get();  // made on first use
    void remove();
};

// Runs a program directly (no shell) and answers its exit status, -1 when
// it could not run.
int runProgram(const std::vector<std::string> &argv);

// Forks; the child runs body and exits with its result (0..255). The
// parent answers the child's exit status, or -1 when it did not exit.
int inChild(int (*body)(void *), void *arg);
