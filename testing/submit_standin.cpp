// The submit client stand-in as a program: submits jobs to a job-queue
// daemon's Unix socket and prints one line per job with the daemon's
// answers (testing/README.md).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/base/Log.h"
#include "testing/SubmitStandin.h"

namespace {
void usage(const char *program) {
    fprintf(stderr,
            "usage: %s SOCKET OWNER JOBS [EXECUTABLE_BYTES [JCF_BYTES [STEPS]]]\n"
            "  submits JOBS jobs claimed for OWNER to the daemon at SOCKET\n",
            program);
}

// A non-negative count from text, or -1.
long count(const char *text) {
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    return end && *end == '\0' && end != text && v >= 0 ? v : -1;
}

std::string answerText(int v) {
    return v == standin::kNoAnswer ? "none" : std::to_string(v);
}
}  // namespace

int main(int argc, char **argv) {
    setProgramName(argv[0]);
    if (argc < 4 || argc > 7) {
        usage(argv[0]);
        return 2;
    }
    long jobs = count(argv[3]);
    long executableBytes = argc > 4 ? count(argv[4]) : 4096;
    long jcfBytes = argc > 5 ? count(argv[5]) : 2048;
    long steps = argc > 6 ? count(argv[6]) : 1;
    if (jobs < 0 || executableBytes < 0 || jcfBytes < 0 || steps < 1) {
        usage(argv[0]);
        return 2;
    }
    standin::JobShape shape;
    shape.owner = argv[2];
    shape.steps = static_cast<int>(steps);
    shape.executableSizes = {static_cast<size_t>(executableBytes)};
    shape.jcfSize = static_cast<size_t>(jcfBytes);
    int failed = 0;
    for (long i = 0; i < jobs; ++i) {
        standin::JobNumber number;
        standin::ArrivalAnswer a = standin::submitOnce(argv[1], shape, &number);
        printf("job %s.%d accepted %s done %s%s%s%s%s\n", number.host.c_str(), number.number,
               answerText(a.accepted).c_str(), answerText(a.done).c_str(),
               a.message.empty() ? "" : " message ", a.message.c_str(),
               a.failure.empty() ? "" : " failure ", a.failure.c_str());
        if (!a.stored()) ++failed;
    }
    return failed ? 1 : 0;
}
