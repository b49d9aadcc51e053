// A client of the resource manager's queries as the commands send them:
// QueryJobs (31), QueryMachines (32), QueryRegions (207) and
// GetActiveScheddsCmd (14), over the daemon's Unix socket (where the
// connection proves the calling user) or from a loopback address over TCP
// (where it proves only the machine). Each reads the reply's elements up to
// the ending integer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/net/ConnectionStream.h"

class QueryParms;

namespace standin {

// Where the client speaks from: a Unix path, or an address to a host and
// port.
struct ResMgrAddress {
    std::string unixPath;
    std::string fromAddress, host;
    int port = 0;
    std::unique_ptr<ConnectionStream> open() const;
};

struct ResMgrAnswer {
    struct Job {
        std::string id;
        std::vector<std::string> steps;
    };
    std::vector<Job> jobs;
    // The machines, regions or job-queue daemons named, in reply order.
    std::vector<std::string> names;
    // The ending integer; -1 when the reply did not end with one.
    int ending = -1;
};

ResMgrAnswer queryJobs(const ResMgrAddress &to, const QueryParms &parms);
ResMgrAnswer queryMachines(const ResMgrAddress &to, const QueryParms &parms);
ResMgrAnswer queryRegions(const ResMgrAddress &to, const QueryParms &parms);
ResMgrAnswer activeSchedds(const ResMgrAddress &to);
// Any request: the header, what body writes, then the reply read as a
// query's.
ResMgrAnswer request(const ResMgrAddress &to, int number,
                     const std::function<bool(ConnectionStream &)> &body);

// A request answered by one int (RmApiEvent, RegisterScheduler): the int,
// or nothing when none came. The connection is shut for writing once the
// request is sent, so a daemon that answers nothing ends it at once.
std::optional<int> requestInt(const ResMgrAddress &to, int number, int sourceKind,
                              const std::function<bool(ConnectionStream &)> &body);

}  // namespace standin
