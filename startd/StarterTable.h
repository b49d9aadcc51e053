// StarterTable: the register of the steps active on this machine. It holds
// one reference on the job of every step it lists; look-ups answer a step
// with a reference of the caller's. The table lock ("starter table") is
// never held while a step lock is requested.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/base/String.h"
#include "runtime/sync/Semaphore.h"
#include "startd/ProcessTable.h"

class ConnectionStream;
class StartdStep;

class StarterTable {
  public:
    StarterTable() = default;
    ~StarterTable();
    StarterTable(const StarterTable &) = delete;
    StarterTable &operator=(const StarterTable &) = delete;

    // Enters an accepted step: 1, or -2 when another active step has its
    // job key. A step that is to be started (toStart) gets the first
    // announced pool starter as it is counted in use, under the pool's
    // lock, so that the pool never counts that starter a second time.
    int addEntry(StartdStep *step, bool toStart = false);
    // The active step of that id with a reference for the caller (label),
    // or null.
    StartdStep *getEntry(const string &stepId, const char *label);
    // The step whose starter has that pid, with a reference, or null.
    StartdStep *findByStarter(int pid, const char *label);
    // Hands the requester's connection to its step's starter; -8 when it may not.
    void pass_open_socket(ConnectionStream &stream, const string &stepId, int code);

    // A walk over the active steps: answers nonzero to go on, 0 to stop
    // at that step.
    class StepFunctor {
      public:
        virtual ~StepFunctor() = default;
        virtual int operator()(StartdStep *step) = 0;
    };
    // Calls functor on each active step in order, without the table lock
    // (the steps were copied under it): the step it stopped at, with a
    // reference the caller releases, or null when it never stopped.
    StartdStep *traverse(StepFunctor &functor);
    // Logs every active step: its starter, job-queue daemon, owner, state.
    void display_table();

    // The daemon-wide state bits; starting steps is refused while any is
    // set, and the pool starts nothing while drained or flushed.
    enum GlobalState {
        STARTD_FLUSHED = 0x100,
        STARTD_DRAINED = 0x200,
        STARTD_SUSPENDED = 0x400,
        STARTD_DRAINED_ON_SWITCH_TABLE_ERROR = 0x2000,
    };
    // Sets the bits under the table lock: whether all were set already.
    bool setGlobalStatus(int bits);
    int globalStatus() const { return Global_Status.load(); }
    // A drained or flushed daemon starts no pool starter and keeps none.
    bool poolHalted() const {
        return (Global_Status.load() & (STARTD_FLUSHED | STARTD_DRAINED)) != 0;
    }
    // "Suspend", "Flush" or "Drain", by the first bit set in that order;
    // text stays as it was when none is set.
    void getGlobalStateInfo(string &text) const;
    // Whether a step may start; when not, the first bit set in the order
    // Suspend, Flush, Drain is logged.
    int startdStateOk() const;

    // The tree deliveries hold the HIC lock for write; a local start holds
    // it for read while it trims and takes up its step.
    void lockHicForRead(const char *label);
    void lockHicForWrite(const char *label);
    void unlockHic(const char *label);
    // The HIC list: steps rebuilt from the terminated directory whose final
    // status still has to go up the tree, one reference each, under its
    // own lock ("Hic table"). The look-up answers the step with a
    // reference for the caller (label), or null; removing a step not on
    // the list leaves it alone.
    StartdStep *getHicEntry(const string &stepId, const char *label);
    void addHicEntry(StartdStep *step);
    void removeHicEntry(StartdStep *step);

    // Takes the step out of the table: its files go to the terminated
    // directory, a listed step's starters are counted out of the run
    // policy and the table's reference is released. True when the step
    // was listed.
    bool removeEntry(StartdStep *step);
    // A starter has ended with wait status: its leftover children are
    // killed and its step (or pool place) is settled.
    void reaper(int pid, int status);
    // A status the starter reported (the step's status lock held).
    int receive_status(StartdStep *step);
    // Takes up the step of a status file in the execute directory.
    void reconstruct_step(const string &path);
    // A step that could not be rebuilt: listed, then ended vacated.
    void insertReconStep(StartdStep *step);
    // Enters a step whose job its running starter answered after a
    // restart and reports its status; nothing while shutting down.
    void insertStep(StartdStep *step);
    // A starter of a previous daemon, not our child, serving the step: its
    // end is learnt from a watch and taken as a reaping.
    void watchTakenOver(StartdStep *step, int pid);
    // The job-queue daemon or a failed order wants the step gone: its
    // starter is told (SIGINT for ok, SIGQUIT otherwise), a step without
    // one is rejected.
    // With an explicit signal value (the tree's orders pass one) the
    // starter gets it in a SignalJob instead of a signal of its own.
    void terminate_job(int ok, const string &stepId, const int *signal = nullptr);
    // The step's starter is told to vacate it (SIGTSTP, or SignalJob with
    // the explicit signal); a step without a starter ends vacated here.
    void vacate_order(StartdStep *step, const int *signal);
    // The step's usage recorded under an accounting event (label).
    void recordAcctingEvent(StartdStep *step, const char *label);
    // The steps of the table, each with a reference (label).
    std::vector<StartdStep *> stepsWithReferences(const char *label);
    // Whether an active step has the job key (-1 never counts); the caller
    // holds the table lock.
    bool duplicateJobKey(int key) const;
    // Sends sig to the starter of every listed step (at shutdown), after
    // each step's tree collection went to its job-queue daemon.
    void kill_starters(int sig);
    // At the orphan check: every step is vacated.
    void vacateAll();
    // The daemon-wide orders. suspend: the word gets STARTD_SUSPENDED and
    // every step with a starter is suspended. resume: the word becomes 0;
    // the steps of a suspended daemon are resumed and weighed again.
    // drain (kind 0, or 1 for a switch-table unload error): no step is
    // started from now on, running steps go on. flush: drained of its
    // steps too, each vacated.
    void suspend();
    void resume();
    void drain(int kind);
    void flush();
    // The context timer's policy pass over the steps at now (seconds).
    void evaluate_situation(int now);
    int count();

    // The run policy's count of the starters a step entering or leaving
    // the table uses, in total and in its run class.
    void countEntry(StartdStep *step, bool entering);
    struct InUse {
        int starters = 0;
        int dstgStarters = 0;
    };
    InUse startersInUse();
    // A step that became preempted gives its initiators back to the run
    // policy's counts; one no longer preempted takes them again.
    void countPreempted(StartdStep *step, bool preempted);
    // Whether the run policy has the class (an empty name needs none) and
    // it is not drained.
    bool classAvailable(const string &name);

    // The timers' passes over the steps: status reports due, accounting
    // totals, limits, and the steps the job-queue daemon should still know.
    void checkStatusUpdates();
    void send_acct_totals();
    void job_limit_check();
    void verifySteps();

    // The usage of every step's starter and process tree, read from the
    // process file system and recorded under event (label: none when
    // null): 0, or -1 when it could not be read.
    int calc_job_usage(int event, const char *label);
    // The same for one step.
    int calc_job_usage(StartdStep *step, int event, const char *label);
    // A pass when a step runs and job accounting is on.
    void job_usage(int event, const char *label);
    // What an ended starter left (its session's processes and all below
    // them, as a fresh walk finds them) is killed, each only while it is
    // the process the walk saw, before its step's end is settled.
    void kill_leftovers(int starterPid);
    // The process file system the passes read (PROC_ROOT).
    static string procRoot();
    static bool jobAccountingOn();

    ProcessTable processTable;

    // The prestarted starter pool: starters launched without a step, kept
    // at its target size by the thread "StarterTable::preStartersMain".
    enum thread_post_code { POST_RECONFIG = 1, POST_UPDATE = 2, POST_KILL = 3 };
    // Starts the pool thread; without it the daemon ends with 1.
    int startPrestartersThread();
    static void preStartersMain(void *table);
    void monitorPrestarters();
    // Resizes the pool; the caller holds the pool lock.
    void updatePrestarters(thread_post_code code);
    // Moves an announced pool starter to the available list; false when
    // the pid is no spawned pool starter.
    bool makeAvailable(int pid);
    // Kills every pool starter and posts POST_KILL.
    void cleanPrestarters();
    // Posts code unless one is pending already; a pending code is never
    // replaced, except by POST_KILL, which is never lost.
    void postPrestarters(thread_post_code code);
    // Waits for a posted code and answers it, clearing the event.
    thread_post_code waitForPost();
    // The pool starter the step got when it entered the table, now its
    // own, or 0 when it got none.
    int takeAvailablePrestarter(const StartdStep *step);
    // A pool starter the step got and did not take (its start was refused)
    // goes back to the front of the pool; while the daemon is shutting
    // down or drained it is ended instead.
    void returnPrestarter(const StartdStep *step);
    // Takes the pid off the pool lists (and a step's pool starter not yet
    // taken); whether it was a pool starter.
    bool removePrestarter(int pid);

  private:
    // Under the table lock: the word gets set and loses clear (before: as
    // it was), and the steps are copied with references (label).
    std::vector<StartdStep *> changeGlobalStatus(int set, int clear, int &before,
                                                 const char *label);
    // The 300-second rule of a pending step (its step lock held): whether
    // its status is to be verified with its job-queue daemon now.
    static bool pendingRuleDue(StartdStep &step, int now);
    void lock(const char *label);
    void unlock(const char *label);
    // The active steps, each with a reference (label), copied under a
    // shared hold of the table lock traced in the walk's form.
    std::vector<StartdStep *> traversalCopy(const char *label);

    Semaphore lock_{1, 0};
    std::vector<StartdStep *> steps_;
    // Changed under the table lock; read without it.
    std::atomic<int> Global_Status{0};
    Semaphore hicLock_{1, 0};
    void lockHicTable(const char *label);
    void unlockHicTable(const char *label);
    Semaphore hicTableLock{1, 0};
    std::vector<StartdStep *> hicSteps;

    void lockPrestarters(const char *label);
    void unlockPrestarters(const char *label);
    // Counts the entering step in use and gives it the first announced
    // pool starter, both under the pool's lock: the pid, or 0.
    int giveStepPrestarter(StartdStep *step, const char *label);
    // Pool starters by pid, in the order they were spawned or announced;
    // the process objects belong to their reaper threads.
    std::vector<int> spawned_prestarters;
    std::vector<int> availablePrestarters;
    // Steps entered to be started, with the pool starter each got.
    std::vector<std::pair<const StartdStep *, int>> givenPrestarters;
    Semaphore prestarterLock{1, 0};
    Event prestarterEvent;
    std::mutex prestarterPostLock;
    int pendingPost_ = 0;  // the code the pool thread serves next
};
