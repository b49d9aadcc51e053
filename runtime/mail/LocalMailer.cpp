/*
 * Sends a message by starting a mail program as a child process and writing the text to its
 * standard input. send() first settles the recipients, the program and its arguments, then forks,
 * feeds the child over a socket pair, closes its end so that the child sees the end of input, and
 * waits for the exit status. The program setting is shared by the whole process, so it is read and
 * written under a mutex.
 */
#include "runtime/mail/LocalMailer.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "runtime/base/Log.h"

namespace {

std::mutex programLock;
string programSetting = LocalMailer::kDefaultProgram;

// Writes all of text to the program; false when it stopped reading.
bool feed(int fd, const string &text) {
    int done = 0;
    while (done < text.length()) {
        // One call may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed
        // reader into an error return; otherwise SIGPIPE could end this process.
        ssize_t n = ::send(fd, text.c_str() + done, static_cast<size_t>(text.length() - done),
                           MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<int>(n);
    }
    return true;
}

}  // namespace

void LocalMailer::setMailProgram(const string &commandLine) {
    std::lock_guard<std::mutex> hold(programLock);
    programSetting = commandLine.empty() ? string(kDefaultProgram) : commandLine;
}

string LocalMailer::mailProgram() {
    std::lock_guard<std::mutex> hold(programLock);
    return programSetting;
}

// Splits at blanks only. Quotes have no meaning: -s "a b" yields three arguments, with the quote
// characters kept in them.
std::vector<string> LocalMailer::programArguments() {
    string line = mailProgram();
    std::vector<string> args;
    int i = 0;
    while (i < line.length()) {
        while (i < line.length() && (line[i] == ' ' || line[i] == '\t')) ++i;
        int start = i;
        while (i < line.length() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) args.push_back(line.substr(start, i - start));
    }
    return args;
}

int LocalMailer::send() {
    if (addresses().empty()) {
        dprintfx(D::ALWAYS, "LocalMailer: no usable recipient in \"%s\"; mail not sent.\n",
                 recipients_.c_str());
        return -1;
    }
    std::vector<string> args = programArguments();
    // execv does not search PATH, so a bare program name is refused here.
    if (args.empty() || args[0][0] != '/') {
        dprintfx(D::ALWAYS, "LocalMailer: the mail program \"%s\" is not an absolute path.\n",
                 mailProgram().c_str());
        return -1;
    }
    // Everything the child needs is made before the fork.
    std::vector<char *> argv;
    // The pointers lead into args, which must stay unchanged until the child has called execv.
    for (string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    string text = message();

    long openMax = ::sysconf(_SC_OPEN_MAX);
    if (openMax < 0) openMax = 1024;
    int sv[2];
    // A socket pair rather than a pipe, because send() and its MSG_NOSIGNAL work only on sockets.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        dprintfx(D::ALWAYS, "LocalMailer: cannot make the mail program's input, errno = %d\n",
                 errno);
        return -1;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        // _exit ends the child without running the parent's exit handlers or flushing its copied
        // buffers. The parent sees 127 as a failed delivery.
        if (::dup2(sv[1], 0) < 0) ::_exit(127);
        // The mail program gets standard input, output and error only.
        if (::close_range(3, ~0U, 0) != 0)
            for (int fd = 3; fd < openMax; ++fd) ::close(fd);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(sv[1]);
    if (pid < 0) {
        dprintfx(D::ALWAYS, "LocalMailer: cannot start %s, errno = %d\n", argv[0], errno);
        ::close(sv[0]);
        return -1;
    }
    // The parent's copy of the child's end is closed by now, so a child that quits early makes
    // feed() fail instead of leaving it blocked.
    bool fed = feed(sv[0], text);
    ::close(sv[0]);
    int status = 0;
    pid_t waited;
    // Waits even when feeding failed, so that no zombie is left behind.
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) {
        dprintfx(D::ALWAYS, "LocalMailer: cannot learn how %s ended, errno = %d\n", argv[0], errno);
        return -1;
    }
    if (!fed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // Logs the raw wait status: an exit code of 75 appears as 0x4b00.
        dprintfx(D::ALWAYS, "LocalMailer: %s did not take the mail (status 0x%x).\n", argv[0],
                 status);
        return -1;
    }
    return 0;
}
