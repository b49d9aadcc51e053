// The job-queue daemon's site for dispatch tests and benchmarks: the real
// daemon, the central manager's stand-in on its own address, the port the
// execution-daemon stand-ins (StartdNode) share, the machines of seven of
// them in the administration file, and the central manager's side of
// JobStart (3) and the nodes' side of HierarchicalFailure (102).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/ReservedPort.h"
#include "testing/StartdNode.h"
#include "testing/SubmitStandinSite.h"

namespace standin {

// The addresses of the site's execution daemons.
inline constexpr const char *kStartdNodes[] = {"127.0.0.10", "127.0.0.11", "127.0.0.12",
                                               "127.0.0.13", "127.0.0.14", "127.0.0.15",
                                               "127.0.0.16"};
// An answer that did not come.
inline constexpr int kNoDispatchAnswer = -1000;

// What the central manager sends with a start order.
struct Dispatch {
    std::vector<std::string> machines;
    std::string master;  // the master task's machine; the first machine when empty
    int64_t dispatchTime = 5000;
    int flags = 0;         // the step's flag word
    int jobType = 0;       // serial (0) or parallel (1)
    bool mpich = false;    // the step's master task tells its port
    bool garbled = false;  // the step record is not one
    // The step's notification setting the order carries (it replaces the
    // submitted one): 0 mails at every end, 1 only on an error or signal.
    int notification = 0;
    bool restartable = false;   // the step may be started again after a failure
    std::string reservationId;  // the reservation occurrence it runs in, if any
};

// JobStart (3) of stepId as the machine of address from (the central
// manager's, as a rule) to the job-queue daemon on 127.0.0.1:port; the
// daemon's answer, kNoDispatchAnswer when none came. cutShort sends the
// header and a string length without the string.
int sendJobStart(const char *from, int port, const std::string &stepId, const Dispatch &d,
                 bool cutShort = false);

struct DispatchPrograms {
    const char *schedd;
    const char *cmStandin;
    const char *startdStandin;
};

// JobStatus (63) of stepId from the execution daemon on address from to
// the job-queue daemon listening on 127.0.0.1:port; the daemon's answer.
// A 99 is followed by the number of networks, and the call returns once the
// daemon has closed the connection after ours: the next report (on a
// connection of its own) then finds this one applied, as the execution
// daemon's one queue would.
int sendJobStatus(const char *from, int port, const std::string &stepId, int code,
                  int completionCode = 0, int dispatchTime = 5000);

class DispatchSite {
  public:
    // nodes: the execution daemons' addresses the site knows (empty: the
    // seven of kStartdNodes).
    explicit DispatchSite(const DispatchPrograms &programs,
                          const std::string &debugFlags = "0x320088",
                          const std::vector<std::string> &nodes = {});
    // Starts the daemon (again) and waits until it answers.
    bool start();
    std::string cmEvents() const { return site.dir() + "/cm-events"; }
    // An execution-daemon stand-in on address.
    std::unique_ptr<StartdNode> node(const char *address, const std::string &mode = "take");
    // Submits a job of one step; the step's id, empty when it was not stored.
    std::string submitStep();
    // A new step started on the node at machine (restartable) and reported
    // starting, then running, up to the central manager's report of it;
    // its id, empty when any of that failed.
    std::string runningStep(StartdNode &node, const char *machine);
    // JobStart as the central manager (or as the machine of address from);
    // the daemon's answer. cutShort sends the header and a string length
    // without the string.
    int jobStart(const std::string &stepId, const Dispatch &d, const char *from = kSiteCmAddress,
                 bool cutShort = false);
    // HierarchicalFailure (102) as the machine of address from: a start
    // order of stepId whose failed destinations are failed (name, code).
    int failureReport(const char *from, const std::string &stepId,
                      const std::vector<std::pair<std::string, int>> &failed);

    SubmitSite site;
    ReservedPort startdPort;
    std::unique_ptr<SiteProgram> cm;
    std::unique_ptr<SiteProgram> daemon;
    bool ok = false;

  private:
    DispatchPrograms programs_;
    std::vector<std::string> nodes_;
};

}  // namespace standin
