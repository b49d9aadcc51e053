// A writer program run against a fresh loopback listening socket: the test
// starts it with the port (and an optional mode word) and reads what it
// sends on the accepted connection, with reads bounded in time.
#pragma once

#include <sys/types.h>

class WriterProcess {
  public:
    // Runs program with the port and mode (null: none) as its arguments;
    // connection() is -1 when the writer could not be started or did not
    // connect within waitMs.
    WriterProcess(const char *program, const char *mode, int waitMs = 20000);
    ~WriterProcess();  // the writer is killed if it is still running
    WriterProcess(const WriterProcess &) = delete;
    WriterProcess &operator=(const WriterProcess &) = delete;

    int connection() const { return connFd_; }
    // The writer's exit status once it is done, -1 when it did not exit.
    int exitStatus();

  private:
    int listenFd_ = -1;
    int connFd_ = -1;
    pid_t pid_ = -1;
};
