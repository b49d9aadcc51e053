// The submit client stand-in as a program: submits jobs to a job-queue
// daemon's Unix socket and prints one line per job with the daemon's
// answers (testing/README.md).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/Log.h"
#include "testing/SubmitStandin.h"

namespace {
void usage(const char *program) {
    fprintf(stderr,
            "usage: %s [--program PATH [--arg TEXT]...] [--input FILE] [--stdio DIR]\n"
            "          SOCKET OWNER JOBS [EXECUTABLE_BYTES [JCF_BYTES [STEPS]]]\n"
            "  submits JOBS jobs claimed for OWNER to the daemon at SOCKET\n",
            program);
}

// The options before the positional arguments; the index of the first
// positional one, or -1 for a wrong option.
int parseOptions(int argc, char **argv, standin::JobShape &shape) {
    int i = 1;
    // Options go in pairs, so the step is two. With "--program p --arg a sock me 3" argc is 8, i
    // goes 1, 3, 5 and 5 is returned. The first word without a leading "--" ends the options, so
    // an option after a positional argument is not seen as one.
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        // An option in last place has no value to take.
        if (i + 1 >= argc) return -1;
        const std::string option = argv[i];
        const char *value = argv[i + 1];
        if (option == "--program")
            shape.program = value;
        else if (option == "--arg")
            shape.arguments.emplace_back(value);
        else if (option == "--input")
            shape.input = value;
        else if (option == "--stdio")
            shape.outputDir = value;
        else
            return -1;
    }
    // Checked after the loop, so --arg may come before --program but not without it.
    if (!shape.arguments.empty() && shape.program.empty()) return -1;
    return i;
}

// A non-negative count from text, or -1.
long count(const char *text) {
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    // "12x" fails as end stops at the x, empty text as end never leaves text; "0" passes.
    return end && *end == '\0' && end != text && v >= 0 ? v : -1;
}

std::string answerText(int v) {
    return v == standin::kNoAnswer ? "none" : std::to_string(v);
}
}  // namespace

int main(int argc, char **argv) {
    setProgramName(argv[0]);
    standin::JobShape shape;
    const int first = parseOptions(argc, argv, shape);
    // A wrong option counts as no arguments, so the check below ends the program before first,
    // then -1, is used as an offset into argv.
    const int given = first < 0 ? 0 : argc - first;
    if (given < 3 || given > 6) {
        usage(argv[0]);
        return 2;
    }
    char **arg = argv + first;
    long jobs = count(arg[2]);
    long executableBytes = given > 3 ? count(arg[3]) : 4096;
    long jcfBytes = given > 4 ? count(arg[4]) : 2048;
    long steps = given > 5 ? count(arg[5]) : 1;
    // Zero jobs is allowed: the loop is skipped and the exit status is 0. A step count must be at
    // least 1.
    if (jobs < 0 || executableBytes < 0 || jcfBytes < 0 || steps < 1) {
        usage(argv[0]);
        return 2;
    }
    std::vector<char> program;
    // Tried once before the loop, so an unreadable program ends with 2 and no job submitted.
    if (!shape.program.empty() && !standin::fileBytes(shape.program, program)) {
        fprintf(stderr, "%s: cannot read %s\n", argv[0], shape.program.c_str());
        return 2;
    }
    shape.owner = arg[1];
    shape.steps = static_cast<int>(steps);
    shape.executableSizes = {static_cast<size_t>(executableBytes)};
    shape.jcfSize = static_cast<size_t>(jcfBytes);
    int failed = 0;
    for (long i = 0; i < jobs; ++i) {
        standin::JobNumber number;
        standin::ArrivalAnswer a = standin::submitOnce(arg[0], shape, &number);
        printf("job %s.%d accepted %s done %s%s%s%s%s\n", number.host.c_str(), number.number,
               answerText(a.accepted).c_str(), answerText(a.done).c_str(),
               a.message.empty() ? "" : " message ", a.message.c_str(),
               a.failure.empty() ? "" : " failure ", a.failure.c_str());
        // A job that was not stored does not stop the rest; it only turns the exit status to 1.
        if (!a.stored()) ++failed;
    }
    return failed ? 1 : 0;
}
