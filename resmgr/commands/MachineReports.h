// The machines' reports: ScheddInfo (19), StartdInfo (20) and
// SendAllAdapters (120) are read whole into a byte block on the
// connection's thread and applied later by a local twin on the sending
// machine's own queue, so that one machine's reports apply in order and a
// slow machine holds up no other; ScheddReset (22), ScheddShutdown (24)
// and StartdShutdown (27) act at once.
#pragma once

#include <vector>

#include "resmgr/commands/ResMgrTransActions.h"


// Reads the report into a buffer and queues its twin.
class BufferedReport : public InboundColTransAction {
  public:
    using InboundColTransAction::InboundColTransAction;
    void do_command() override;

  protected:
    virtual const char *name() const = 0;
    // The log line of a report that could not be read (one "%s": the
    // machine).
    virtual const char *readFailure() const = 0;
};

#define TARV_BUFFERED_REPORT(Class, Name, Failure)                    \
    class Class : public BufferedReport {                             \
      public:                                                         \
        using BufferedReport::BufferedReport;                         \
                                                                      \
      protected:                                                      \
        const char *name() const override { return Name; }            \
        const char *readFailure() const override { return Failure; }  \
    };

TARV_BUFFERED_REPORT(ScheddInfoReport, "ScheddInfo", "Cannot receive context buffer from schedd at %s\n")
TARV_BUFFERED_REPORT(StartdInfoReport, "StartdInfo", "Cannot receive context buffer from startd at %s\n")
TARV_BUFFERED_REPORT(SendAllAdaptersReport, "SendAllAdapters",
                     "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n")
#undef TARV_BUFFERED_REPORT

using ScheddInfoInboundTransaction =
    WithoutThreadControl<FromConfiguredDaemon<ScheddInfoReport, ResMgrFilter::Runs::Schedd>>;
using StartdInfoInboundTransaction =
    WithoutThreadControl<FromConfiguredDaemon<StartdInfoReport, ResMgrFilter::Runs::Startd>>;
using SendAllAdaptersInboundTransaction =
    WithoutThreadControl<FromConfiguredDaemon<SendAllAdaptersReport, ResMgrFilter::Runs::Startd>>;

// The twin of a buffered report, run by the machine's own queue.
class ReportLocalTransaction : public OutboundTransAction {
  public:
    ReportLocalTransaction(int code, ResMgrMachine *machine, std::vector<char> bytes);
    ~ReportLocalTransaction() override;
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
    int reInit(int) override { return kGiveUp; }

  private:
    ResMgrMachine *machine_;
    std::vector<char> bytes_;
};

class ScheddResetBase : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};
using ScheddResetCommand = FromConfiguredDaemon<ScheddResetBase, ResMgrFilter::Runs::Schedd>;

class ScheddShutdownBase : public InboundColTransAction {
  public:
    using InboundColTransAction::InboundColTransAction;
    void do_command() override;
};
using ScheddShutdownCommand = FromConfiguredDaemon<ScheddShutdownBase, ResMgrFilter::Runs::Schedd>;

class StartdShutdownBase : public InboundColTransAction {
  public:
    using InboundColTransAction::InboundColTransAction;
    void do_command() override;
};
using StartdShutdownCommand = FromConfiguredDaemon<StartdShutdownBase, ResMgrFilter::Runs::Startd>;
