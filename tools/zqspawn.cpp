// zqspawn.stdio and zqspawn: start one more task of the running parallel
// step named by TARV_STEP_ID on a machine of that step, with a command
// line shaped as a remote shell's (host, -l user, -n, command). The
// .stdio program has the task's standard streams forwarded over the
// returned connection and copies what arrives to its standard output;
// zqspawn (the same source built with ZQSPAWN_FORWARD 0) forwards nothing.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "commands/frame/CommandFrame.h"
#include "runtime/base/Log.h"
#include "runtime/client/SpawnMpichTask.h"

#ifndef ZQSPAWN_FORWARD
#define ZQSPAWN_FORWARD 1
#endif

namespace {
constexpr const char *kProgram = ZQSPAWN_FORWARD ? "zqspawn.stdio" : "zqspawn";
constexpr size_t kMaxUser = 128;
constexpr size_t kCommandBuffer = 8192;
constexpr size_t kCopyBuffer = 1024;
constexpr uint64_t kMessage = D::ALWAYS | D::ERROR;

void handler(int) { _exit(1); }

// Drops argv[index], shifting the later arguments down.
void remove_arg(int index, int &argc, char **argv) {
    if (index >= argc) return;
    for (int i = index; i < argc; ++i) argv[i] = argv[i + 1];
    --argc;
}

bool find_args(const char *text, int argc, char **argv) {
    for (int i = 0; i < argc; ++i)
        if (argv[i] && strstr(argv[i], text)) return true;
    return false;
}

[[noreturn]] void argumentError(int status) {
    dprintfx(kMessage, "%s: Error processing arguments to %s.  Cannot continue!\n", kProgram,
             kProgram);
    endCommand(status);
}

struct Refusal {
    int result;
    int number;
    const char *format;
};
constexpr Refusal kRefusals[] = {
    {-2, 58,
     "%1$s: 7613-942 A communication error occurred while trying to connect to Tarv_startd on "
     "%2$s.\n"},
    {-7, 59, "%1$s: 7613-943 All tasks have already started on %2$s.\n"},
    {-8, 60, "%1$s: 7613-944 The step to start was not found on %2$s.\n"},
    {-9, 61, "%1$s: 7613-945 The step running on %2$s has already terminated.\n"},
};

void reportRefusal(int result, const char *host) {
    for (const Refusal &r : kRefusals) {
        if (r.result != result) continue;
        string text;
        dprintfToBuf(text, 0x82, 19, r.number, r.format, kProgram, host);
        if (write(STDOUT_FILENO, text.c_str(), text.length()) < 0) return;
        zq_spawn_mpich_error(text.c_str());
    }
}

// Copies the task's output to standard output until the connection ends.
void copyOutput(int fd) {
    char buffer[kCopyBuffer];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(STDOUT_FILENO, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return;
            done += w;
        }
    }
}
}  // namespace

int main(int argc, char **argv) {
    startCommand(kProgram);
    const bool debug = getenv("ZQSPAWN_DEBUG") != nullptr;
    signal(SIGXCPU, handler);
    signal(SIGXFSZ, handler);
    if (find_args("kill", argc, argv)) endCommand(0);
    if (argc < 2) argumentError(1);
    if (strcmp(argv[1], "-v") == 0) {
        printVersionLine();
        endCommand(0);
    }
    if (strncmp(argv[1], "-q", 2) == 0) remove_arg(1, argc, argv);
    if (argc < 2) argumentError(255);
    string host(argv[1]);
    remove_arg(1, argc, argv);

    const char *stepId = getenv("TARV_STEP_ID");
    if (!stepId) {
        dprintfx(kMessage, "%s: TARV_STEP_ID is not set! Cannot continue!\n", kProgram);
        endCommand(255);
    }
    char user[kMaxUser + 1] = "";
    bool userGiven = false;
    opterr = 0;
    optind = 1;
    for (int c; (c = getopt(argc, argv, "+l:n")) != -1;) {
        if (c == 'l') {
            strncpy(user, optarg, kMaxUser);
            userGiven = true;
        } else if (c != 'n') {
            argumentError(255);
        }
    }
    string command;
    for (int i = optind; i < argc; ++i) {
        // A command text the buffer cannot hold is refused, not cut.
        if (command.length() + strlen(argv[i]) + 1 > kCommandBuffer - 1) argumentError(255);
        command += string(argv[i]) + string(" ");
    }
    if (debug) {
        if (userGiven) dprintfx(kMessage, "%s - DEBUG - username: %s\n", kProgram, user);
        dprintfx(kMessage, "%s - DEBUG - host: %s \n\tstep_id: %s\n", kProgram, host.c_str(),
                 stepId);
        dprintfx(kMessage, "%s - DEBUG - COMMAND: %s\n", kProgram, command.c_str());
    }
    const int result =
        zq_spawn_mpich_task(host.c_str(), stepId, command.c_str(), ZQSPAWN_FORWARD);
    reportRefusal(result, host.c_str());
    if (debug)
        dprintfx(kMessage, "%s - DEBUG - The Task is started. The file descriptor is = %d.\n",
                 kProgram, result);
    if (result > 0) {
        copyOutput(result);
        close(result);
    }
    if (debug) dprintfx(kMessage, "%s - DEBUG - exiting!\n", kProgram);
    endCommand(0);
}
