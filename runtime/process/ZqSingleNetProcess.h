// ZqSingleNetProcess: the process frame of the programs that do all their
// work on one thread (the starter, the configuration loader, the commands).
// Listeners, timers, children and signals are served by
// SingleThread::dispatcher; a connection is served to its end on the
// dispatcher thread; machine queues send on the caller's thread.
#pragma once

#include "runtime/process/NetProcess.h"

class ZqSingleNetProcess : public NetProcess {
  public:
    explicit ZqSingleNetProcess(int kind);
    ~ZqSingleNetProcess() override;

    // The command line, then an empty command table.
    int initialize(int argc, char **argv) override;
    // The listeners the hooks name; main then runs the dispatcher.
    void startThreads() override;
    virtual void shutdown();

  protected:
    int startListener(ListenInfo *info) override;
    void startSignalDelivery() override;
    int serve() override;

  private:
    void listenerReady(ListenInfo *info);
};
