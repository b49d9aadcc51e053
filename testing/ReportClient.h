// The machine-report client: speaks to the resource manager as the
// daemons of one machine do, from that machine's loopback address, so that
// a test (or the report_client program) can be a second machine of the
// cluster. It sends ScheddInfo (19), StartdInfo (20), SendAllAdapters
// (120), ScheddReset (22), ScheddShutdown (24), StartdShutdown (27) and
// MoveSpoolJobs (156) and answers with what came back; a RegistrationTaker
// stands in for that machine's job-queue daemon and records every
// SchedulerRegistrationCmd (210) it is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/net/ConnectionStream.h"
#include "testing/ManagerStandin.h"

class ZqMachine;
class ZqStream;

namespace standin {

// What a report says about the machine.
struct MachineShape {
    std::string name;
    int scheddState = 0;      // 0: the job-queue daemon runs
    int cpus = 1;
    int configTime = 1;       // the execution daemon's configuration stamp
    int consumableCpus = -1;  // the ConsumableCpus amount; -1: no such resource
    bool allCpus = false;     // ConsumableCpus given as ALL
    int64_t swapSpace = 0;    // kilobytes
    int64_t realMemory = 0;   // megabytes, as the total real memory
    int64_t totalRealMemory = 0;
    int64_t largePageSize = 0;  // bytes
    int64_t largePageCount = 0;
    // The machine's adapters, by name.
    std::vector<std::string> adapters;
    // Further consumable resources: name and amount.
    std::vector<std::pair<std::string, int64_t>> resources;
    int fenced = 0;
};

// An unregistered machine object of that shape (the caller deletes it).
ZqMachine *machineOf(const MachineShape &shape);
// A StartdInfo body: the machine group instance of the shape (its CPUs and
// real memory), then the machine.
bool routeStartdInfo(ZqStream &s, const MachineShape &shape);

class ReportClient {
  public:
    // A connection from fromAddress to the resource manager at host:port.
    ReportClient(const std::string &fromAddress, const std::string &host, int port);
    // Over a connection already made (Connection::open, which authenticates
    // as the machine whose material this process installed).
    explicit ReportClient(std::unique_ptr<ConnectionStream> c) : c_(std::move(c)) {}
    bool connected() const { return c_ != nullptr; }

    bool scheddInfo(const MachineShape &shape);
    bool startdInfo(const MachineShape &shape);
    bool sendAllAdapters(const MachineShape &shape);
    // The range start, or nothing when no reply came.
    std::optional<int> scheddReset();
    bool scheddShutdown();
    bool startdShutdown();
    // The acknowledgement; strings says how many of the three are sent.
    std::optional<int> moveSpoolJobs(const std::string &job, const std::string &source,
                                     const std::string &target, int strings = 3);
    // Any request: the header, then whatever body writes, in one record.
    bool send(int number, const std::function<bool(ConnectionStream &)> &body);
    // One int reply, or nothing.
    std::optional<int> replyInt();

  private:
    std::unique_ptr<ConnectionStream> c_;
};

// A machine's job-queue daemon as far as the resource manager's
// registration lists go: listens on address:port and appends
// "registrations <count> action <action> first <host>" to the events file
// for every SchedulerRegistrationCmd (210), after the line "schedd 210".
class RegistrationTaker {
  public:
    RegistrationTaker(const std::string &address, int port, const std::string &eventsPath);
    bool listening() const { return listener_->listening(); }

  private:
    std::unique_ptr<BackgroundListener> listener_;
};

}  // namespace standin
