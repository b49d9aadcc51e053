// What the power-cut writer reports after each operation that answered
// success (one write on a pipe: atomic), and the jobs it stores.
#pragma once

#include <string>

#include "runtime/base/String.h"
#include "runtime/model/Job.h"
#include "runtime/model/Step.h"

struct QueueCrashReport {
    static constexpr int kHandedOut = 0;
    static constexpr int kStored = 1;
    static constexpr int kCheckpoint = 2;
    int number;
    int what;
    long long journalSize;  // bytes of the journal after the operation
    // Which file the journal was then (its inode), and the same of the
    // journal a checkpoint under way has started (-1 without one).
    long long journalInode;
    long long nextSize;
    long long nextInode;
};

// The command file a job of that number carries.
inline std::string crashTestCommandFile(int number) {
    std::string text(2048, ' ');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + (number + static_cast<int>(i)) % 26);
    return text;
}

inline Job *crashTestJob(int number) {
    Job *job = Job::createJob();
    job->setScheddHost("powercut.test");
    job->setNumber(number);
    Step *step = Step::createStep();
    step->setNumber(0);
    step->messages(string(crashTestCommandFile(number).c_str()));
    job->addStep(step);
    return job;
}
