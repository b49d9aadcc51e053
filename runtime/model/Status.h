// Status: what a step is doing on one machine, the attribute of a machine
// in a step's machine list. The execution daemons set and report it; the
// job-queue daemon derives the step's state from the statuses of all its
// machines.
#pragma once

#include "lib/UiList.h"
#include "runtime/model/Context.h"
#include "runtime/model/DispatchUsage.h"
#include "runtime/model/Rusage.h"

class Process;
class StatusFile;

// Specification codes of the status fields.
inline constexpr ZQ_Specification ZQ_StatusState = ZQ_Specification(36001);
inline constexpr ZQ_Specification ZQ_StatusPreviousState = ZQ_Specification(36002);
inline constexpr ZQ_Specification ZQ_StatusMessages = ZQ_Specification(36003);
inline constexpr ZQ_Specification ZQ_StatusMessageLevel = ZQ_Specification(36004);
inline constexpr ZQ_Specification ZQ_StatusStartTime = ZQ_Specification(36005);
inline constexpr ZQ_Specification ZQ_StatusCompletionCode = ZQ_Specification(36006);
inline constexpr ZQ_Specification ZQ_StatusSmtState = ZQ_Specification(36007);
inline constexpr ZQ_Specification ZQ_StatusPendingUpdate = ZQ_Specification(36008);
inline constexpr ZQ_Specification ZQ_StatusJobUsage = ZQ_Specification(36009);
inline constexpr ZQ_Specification ZQ_StatusStarterUsage = ZQ_Specification(36010);
inline constexpr ZQ_Specification ZQ_StatusDispatchUsage = ZQ_Specification(36011);

class StatusFile;

class Status : public Context {
  public:
    // Machine status codes (Status::state_code), the same on every wire.
    enum state_code {
        STATUS_IDLE = 0,
        STATUS_PENDING = 1,
        STATUS_STARTING = 2,
        // The starter's name of 2: set up, every task ready.
        STATUS_READY = 2,
        STATUS_STARTED = 3,
        STATUS_RUNNING = 4,
        STATUS_SUSPENDED = 5,
        STATUS_COMPLETED = 11,
        STATUS_REJECTED = 12,
        STATUS_REMOVED = 13,
        STATUS_FAILED = 14,
        STATUS_VACATED = 15,
        STATUS_SYSTEM_REMOVED = 16,
        // A tree's placeholder: nothing collected from the children yet.
        STATUS_UNSET = 17,
        STATUS_PREEMPTED = 18,
    };

    // The printable name of a status code, "UNKNOWN" for one without.
    static const char *stateName(int code);

    Status();
    ~Status() override;

    int sub_type() const override { return ZQ_TYPE_STATUS; }
    const char *type_name() const override { return "Status"; }

    int state() const { return state_; }
    // The current state becomes the previous one and code the current one;
    // with a status file the status is written to it: 0, or 2 when that
    // write fails (the state is changed all the same).
    int state(int code);
    // The step's status file the status is kept in (not owned), or null.
    StatusFile *statusFile() const { return statusFile_; }
    void statusFile(StatusFile *file) { statusFile_ = file; }
    int previousState() const { return previousState_; }

    // Final states: 6 to 17 and every code outside 1 to 20.
    bool isTerminated() const { return isTerminatedCode(state_); }
    static bool isTerminatedCode(int code);
    // A step can be preempted or resumed while its status has not ended.
    bool isPreemptable() const { return !isTerminated(); }

    // Appends a copy of text; the list's level is the highest level given.
    void setMessage(const string &text, int level);
    const UiList<string> &messages() const { return messages_; }
    // Drops every message and the level with them.
    void discardMessages() {
        clearMessages();
        messageLevel_ = 0;
    }
    int messageLevel() const { return messageLevel_; }

    int startTime() const { return startTime_; }
    void setStartTime(int t) { startTime_ = t; }
    int completionCode() const { return completionCode_; }
    void setCompletionCode(int code) { completionCode_ = code; }
    int smtState() const { return smtState_; }
    void setSmtState(int smt) { smtState_ = smt; }
    int pendingUpdate() const { return pendingUpdate_; }
    void setPendingUpdate(int mark) { pendingUpdate_ = mark; }

    Rusage &jobUsage() { return jobUsage_; }
    Rusage &starterUsage() { return starterUsage_; }
    // Adds what a reaped child used to the job's usage.
    void accumRusage(const Process &child);
    // The calling process's own usage so far becomes the starter's usage;
    // 0, or -1 when it cannot be read (errno says why).
    int setStarterRusage();

    // The machine's usage of the dispatch, held with one reference; null
    // when the status has none. Setting null drops it.
    DispatchUsage *dispatchUsage() const { return dispatchUsage_; }
    void dispatchUsage(DispatchUsage *usage);

    // Takes what a report brings: the states, the messages and their
    // level, the times, codes and marks, and both usage records. The
    // dispatch usage stays (DispatchUsage::assign replaces its contents).
    void update(const Status &report);

    // The dispatch usage travels (ZQ_StatusDispatchUsage) when there is
    // one; a reader without one gets a new one.
    int encode(ZqStream &s) override;
    int decode(ZQ_Specification spec, ZqStream &s) override;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;
    int encodeField(ZqStream &s, ZQ_Specification spec) override;
    int decodeField(ZQ_Specification spec, ZqStream &s) override;
    int routeFastPath(ZqStream &s) override;

    // The status in its item of a status file: the starter writes it as
    // the step goes, the execution daemon reads it back when it takes a
    // step up again.
    int saveStatus(StatusFile &file);
    // 0, or the file's answer (2 an I/O error, 3 unreadable, 4 absent).
    int restoreStatus(const StatusFile &file);

    // Bound on the messages one status may carry, so that a hostile count
    // cannot keep a reader busy.
    static constexpr int kMaxMessages = 1 << 16;

    void clearMessages();

  private:
    int routeMessages(ZqStream &s);
    int *intField(ZQ_Specification spec);
    Rusage *usageField(ZQ_Specification spec);

    int state_ = 0;
    int previousState_ = 0;
    StatusFile *statusFile_ = nullptr;
    int messageLevel_ = 0;
    int startTime_ = 0;
    int completionCode_ = 0;
    int smtState_ = 0;
    int pendingUpdate_ = 0;
    UiList<string> messages_;  // the texts are the status's own
    Rusage jobUsage_;
    Rusage starterUsage_;
    DispatchUsage *dispatchUsage_ = nullptr;
};
