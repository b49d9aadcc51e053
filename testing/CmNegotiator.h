// The central manager's stand-in as the negotiator of a cluster: every step
// of a job that arrives (JobArrived, 7) is placed on machines that run an
// execution daemon (the next one in turn, or the machine list the
// placement file gives the job) and started with JobStart (3) to the
// step's job-queue daemon, each with a job key of its own, at most
// maxStarters at once; a slot is free
// again when the daemon reports the step's end (completion 10, rejection
// 11, removal 8 or vacate 12). A rejected step is tried again, up to
// kRejectRetries times. A start the daemon did not answer (it was not up,
// or died meanwhile) is held: the step is started again when the daemon
// reports it rejected or vacated, or lists it idle. At its own start and whenever the daemon resets
// the central manager's view (ResetCM, 22, as it does when it starts), the
// stand-in learns the queue anew: SendAllJobs (25) gives every job, whose
// idle steps it does not know yet are started, and EnableNegotiatorQueue
// (118) releases the daemon's held reports.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class Job;
class Step;

namespace standin {

struct NegotiatorShape {
    std::string address;  // the central manager's own: JobStart leaves from it
    // The job-queue daemons' machines and their addresses.
    std::map<std::string, std::string> schedds;
    // The address of a machine by any of its names (a step names its
    // job-queue daemon's machine by the host name it runs under).
    std::function<std::string(const std::string &machine)> addressOf;
    int scheddPort = 0;
    // The machines that run an execution daemon, taken in turn.
    std::vector<std::string> machines;
    // Each line the machine list (MACHINE[,MACHINE...]) of the next job
    // that arrives; read at each arrival. Empty: every job in turn.
    std::string placement;
    int maxStarters = 1;
    std::string events;
};

class Negotiator {
  public:
    static constexpr int kRejectRetries = 5;

    explicit Negotiator(const NegotiatorShape &shape);
    ~Negotiator() = delete;  // lives until the process is killed

    // Takes the steps of an arrived job (a step it knows already is left
    // alone: the daemon may report a job twice).
    void jobArrived(Job &job);
    // A report of the step's end (the report's number); frees its slot.
    void stepEnded(const std::string &id, int number);
    // Learns the daemon's queue anew, on a thread of its own.
    void relearnSoon();

  private:
    // Takes the steps of job; with idleOnly, only those in the idle state.
    // An arrived job takes the placement file's next line.
    void takeSteps(Job &job, bool idleOnly, bool arrived);
    // The machines of a step of job: its placement, else the next in turn.
    std::vector<std::string> machinesFor(const std::string &jobId, bool arrived);
    // The placement file's next unread line, or nothing.
    std::vector<std::string> nextPlacement();
    void relearn();
    void relearnFrom(const std::string &scheddAddress);
    void slotLoop();
    // JobStart for the step: the daemon's answer, or kNoAnswer.
    int jobStart(Step &step);

    NegotiatorShape shape_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Step *> idle_;
    std::set<std::string> known_;
    std::set<std::string> running_;
    std::map<std::string, int> rejects_;
    std::map<std::string, Step *> unanswered_;  // starts without an answer
    std::map<std::string, std::vector<std::string>> placed_;  // by job id
    size_t placementsRead_ = 0;
    size_t nextMachine_ = 0;
    std::atomic<int> nextJobKey_{0};
    std::vector<std::thread> slots_;
};

}  // namespace standin
