// The adapter status path: one record for every watched IPv4 interface of
// the region's execution-daemon machines, keyed by the address text in
// strcmp order, with its heartbeat state, last heartbeat and missed beats;
// beside it the subnet map, which counts each subnet's interfaces by state
// and knows whether the subnet as a whole is up. Times and the interval
// are in one unit the caller chooses; the dump prints them as the
// daemon keeps them, in milliseconds.
//
// One lock guards both: heartbeats are applied in batches and a status
// pass over every record takes well under the heartbeat interval, so a
// lock per record would only add memory to every interface.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "regmgr/HeartbeatStatus.h"

class AdapterStatusTree {
  public:
    // One interface as an adapter report names it.
    struct Interface {
        std::string machine;
        std::string name;  // the interface name
        std::string address;
        std::string netmask;
    };
    // What the path holds of one interface.
    struct Record {
        std::shared_ptr<const std::string> machine;
        std::string name;
        uint32_t netmask = 0;  // network order
        uint32_t subnet = 0;   // network order; 0: on no subnet
        int64_t lastHeartbeat = 0;
        int32_t missed = 0;
        int32_t state = HB_UNKNOWN;
    };
    struct Subnet {
        int total = 0, unknown = 0, up = 0, down = 0;
        bool isUp = true;
    };
    // An interface whose state changed: its machine and address.
    struct Change {
        std::string machine;
        std::string address;
    };
    struct Pass {
        std::vector<Change> down;
        // Subnets that went down in this pass (each mailed once).
        std::vector<std::string> subnetsDown;
    };
    enum class Added { Inserted, HeldByOther, NoSubnet, Invalid };

    // The network of address and netmask, 0 when either is no IPv4 address
    // text or the result is 0.0.0.0.
    static uint32_t subnetOf(const std::string &address, const std::string &netmask);
    static std::string dotted(uint32_t networkOrder);
    // An address or netmask that can be watched: a dotted IPv4 text other
    // than 0.0.0.0.
    static bool usable(const std::string &text);

    // Adds the interface in HB_UNKNOWN with a last heartbeat of now. An
    // address another record holds is refused and counted nowhere.
    Added add(const Interface &interface, int64_t now);
    // Removes every record of the machine; how many.
    int removeMachine(const std::string &machine);
    // A heartbeat from address at when: false for an address not in the
    // path; otherwise the record's machine and whether the interface came
    // up by it.
    bool heartbeat(const std::string &address, int64_t when, std::string &machine, bool &cameUp);
    // Every record to HB_UNKNOWN, its subnet counts moved with it.
    void resetAll();
    // The status timer's count of missed beats at now, with interval I and
    // retries R (0 acts as 1): the interfaces that went down and the
    // subnets that went down with them.
    Pass check(int64_t now, int interval, int retries);

    // The subnets that are down now, in subnet text order.
    std::vector<std::string> downSubnets() const;
    bool find(const std::string &address, Record &out) const;
    bool subnet(const std::string &subnetText, Subnet &out) const;
    size_t size() const;
    // The state of every interface of machine, by address.
    AdapterHeartbeatField::States statesOf(const std::string &machine) const;

    // The log dumps (category 0x100000).
    void dumpPath() const;
    void dumpSubnets() const;

  private:
    void countIn(uint32_t subnet, int state);
    // The subnet counts of a state change; true when the subnet went down.
    bool moveIn(uint32_t subnet, int from, int to);
    static int &counter(Subnet &s, int state, int &none);
    std::shared_ptr<const std::string> machineName(const std::string &name);

    mutable std::shared_mutex lock_;
    std::map<std::string, Record> path_;
    // By subnet text, in strcmp order; never removed while the daemon runs.
    std::map<std::string, Subnet> subnets_;
    // One shared name per machine for all its records.
    std::map<std::string, std::weak_ptr<const std::string>> names_;
};
