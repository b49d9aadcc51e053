// ApiProcess: the process object of the commands. A command does its work
// in its own main (through the client interface or its own transactions);
// the object gives the frame its small settings: a 65536-byte log, no log
// buffer, no listeners and no signal hooks.
#pragma once

#include "runtime/process/ZqSingleNetProcess.h"

class ApiProcess : public ZqSingleNetProcess {
  public:
    ApiProcess();
    ~ApiProcess() override;

    void startThreads() override {}
    void listen() override {}
    void set_sigs() override {}
    uint64_t get_debugflags() override { return debugFlags; }
    long get_max_log_size() override { return 65536; }
    int get_max_logbuffer_size() override { return 0; }
    int get_trunc_on_open() override { return 0; }
    const char *myName() override { return "ZqNetProcess"; }
    void handleSigquit() override {}
    void handleSigint() override {}
    void handleSigterm() override {}
    void handleSighup() override {}

    // The process's debug-flag word.
    uint64_t debugFlags = 1;

  protected:
    int serve() override { return 0; }
};
