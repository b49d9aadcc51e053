/*
 * Listens on a loopback port before forking the writer, so that the child can connect at once,
 * then accepts within waitMs; exitStatus() or the destructor reaps the child.
 */
#include "testing/WriterProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testing/Loopback.h"

WriterProcess::WriterProcess(const char *program, const char *mode, int waitMs) {
    int port = 0;
    listenFd_ = listenOnLoopback(port);
    if (listenFd_ < 0) return;
    std::string portText = std::to_string(port);
    pid_ = fork();
    if (pid_ == 0) {
        execl(program, program, portText.c_str(), mode, static_cast<char *>(nullptr));
        // Reached when execl fails; _exit skips the exit handlers and stdio buffers copied from
        // the parent.
        _exit(127);
    }
    if (pid_ < 0) return;
    connFd_ = acceptWithin(listenFd_, waitMs);
    if (connFd_ >= 0 && limitReadWait(connFd_, waitMs / 1000) != 0) {
        close(connFd_);
        connFd_ = -1;
    }
}

WriterProcess::~WriterProcess() {
    if (connFd_ >= 0) close(connFd_);
    if (listenFd_ >= 0) close(listenFd_);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);  // harmless when it has already exited
        waitpid(pid_, nullptr, 0);
    }
}

int WriterProcess::exitStatus() {
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t done = waitpid(pid_, &status, 0);
    // Once waited for, the pid may be reused, so the destructor must not signal it.
    pid_ = -1;
    return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
