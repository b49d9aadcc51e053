// Pieces the job-queue daemon's tests share: the daemon's model installed
// in the runtime's factories, a configuration in force written to a
// scratch directory, services that record what the registry asks of the
// daemon, builders of jobs and steps, and record round trips through a
// memory record stream.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/config/ConfigReport.h"
#include "runtime/config/ConfigTypes.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmJob.h"
#include "schedd/LmStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddModel.h"
#include "schedd/ScheddServices.h"
#include "schedd/ScheddStep.h"
#include "schedd/StepCounts.h"

// The counters as test failures print them.
inline void PrintTo(const StepCounts &c, std::ostream *os) {
    *os << "{idle " << c.idle << ", pending " << c.pending << ", starting " << c.starting
        << ", running " << c.running << ", remove pending " << c.removePending << ", completed "
        << c.completed << ", removed " << c.removed << ", not run " << c.notRun << ", 15 "
        << c.state15 << ", preempted " << c.preempted << ", preempt pending " << c.preemptPending
        << ", resume pending " << c.resumePending << ", held " << c.held << "}";
}

namespace schedd_test {

inline void installModel() {
    installScheddModel();
    registerConfigTypes();
}

// The registered machine of that name (made a ScheddMachine by the
// daemon's factory).
inline ScheddMachine *machine(const char *name) {
    installModel();
    return dynamic_cast<ScheddMachine *>(Machine::add_machine(name));
}

// A new directory /tmp/<tag>-XXXXXX; "/tmp", and a test failure, when none
// could be made.
std::string scratchDir(const char *tag);
// Removes a directory scratchDir made when the process exits, for one that
// a never-destroyed object holds.
void removeAtExit(const std::string &dir);

// A daemon's scratch site: a new directory holding a spool, "Tarv.cfg"
// (naming "Tarv_config", which the test writes), the admin file
// "Tarv_admin" and "mail.sh", a mail program appending each mail to
// "mail.out" (followed by a line "<end of mail>" with markMailEnd);
// TARV_CONFIG names the site. The directory goes with the object.
struct ScratchSite {
    ScratchSite(const char *tag, const std::string &admin, bool markMailEnd);
    ~ScratchSite();
    ScratchSite(const ScratchSite &) = delete;
    ScratchSite &operator=(const ScratchSite &) = delete;
    void write(const std::string &name, const std::string &text) const;
    // Writes "Tarv_config" and installs the site's configuration as the
    // one in force.
    void installConfig(const std::string &keywords) const;
    std::string dir, spool;
};

// A configuration read from files written for the test (the given stanzas
// and one machine) and installed as the configuration in force; the
// scratch directory goes with the object.
class InstalledConfig {
  public:
    explicit InstalledConfig(const std::string &adminStanzas) {
        dir_ = scratchDir("tarvex-schedd");
        write("Tarv.cfg", "TarvConfig = Tarv_config\n");
        write("Tarv_config", "ADMIN_FILE = $(CONFIG_DIR)/Tarv_admin\n");
        write("Tarv_admin", "schedd-test-node: type = machine\n" + adminStanzas);
        auto *config = new ZqConfig;
        ConfigReport report;
        EXPECT_EQ(
            config->read(string((dir_ + "/Tarv.cfg").c_str()), report, ZqConfig::ReadFrom::Files),
            0);
        for (const ConfigReport::Entry &e : report.entries()) ADD_FAILURE() << e.text.c_str();
        ZqConfig *previous = ZqConfig::install(config);
        if (previous) previous->rel_ref("ZqConfig::install");
    }
    ~InstalledConfig() { EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }
    InstalledConfig(const InstalledConfig &) = delete;
    InstalledConfig &operator=(const InstalledConfig &) = delete;

    // The configured cluster of that name (no reference kept).
    static ZqMCluster *cluster(const char *name) {
        for (ZqMCluster *c : ZqConfig::current()->getMClusterVector())
            if (c->name() == name) return c;
        ADD_FAILURE() << "no cluster " << name;
        return nullptr;
    }

  private:
    void write(const char *name, const std::string &text) {
        std::ofstream out(dir_ + "/" + name, std::ios::trunc);
        out << text;
        EXPECT_TRUE(out.good()) << name;
    }
    std::string dir_;
};

// Records every call the registry makes of the daemon; thread safe.
class RecordingServices : public ScheddServices {
  public:
    std::atomic<bool> accounting{false};
    std::atomic<int> drain{0};
    JobQueue *queue = nullptr;

    bool jobAccountingOn() override { return accounting; }
    int drainState() override { return drain; }
    void appendJobHistory(Step *step) override {
        step->setHistoryWritten(1);
        note("history " + id(step));
    }
    void storeCompleteStepStatus(Step *step, int state) override {
        note("store " + id(step) + " " + std::to_string(state));
    }
    void returnJobKey(Step *step, int key) override {
        note("key " + id(step) + " " + std::to_string(key));
    }
    void startStepsTerminatedThread(ScheddJob *job) override {
        note("job end " + std::string(job->job()->id().c_str()));
    }
    void tellClusterCMs(ScheddStep *step, int state) override {
        note("tell " + std::string(step->stepId().c_str()) + " " + std::to_string(state));
    }
    void writeGlobusLogFile(ScheddStep *step, int state) override {
        note("grid " + std::string(step->stepId().c_str()) + " " + std::to_string(state));
    }
    void queueJobDeleteEvent(const string &schedulerId, const string &fullId) override {
        note("delete event " + std::string(schedulerId.c_str()) + " " + fullId.c_str());
    }
    void purgeCredentialProxies(Job *job) override {
        note("proxies " + std::string(job->id().c_str()));
    }
    JobQueue *jobQueue() override { return queue; }
    IntervalTimer *createHeartbeatTimer(ScheddJob *) override;
    void deleteApiQueue(Job *job) override { note("api queue " + std::string(job->id().c_str())); }

    // The calls so far, in order.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> guard(lock_);
        return calls_;
    }
    // How many calls begin with prefix.
    int count(const std::string &prefix) {
        int n = 0;
        for (const std::string &c : calls())
            if (c.compare(0, prefix.size(), prefix) == 0) ++n;
        return n;
    }
    bool has(const std::string &call) {
        for (const std::string &c : calls())
            if (c == call) return true;
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.clear();
    }
    // Heartbeat timers made so far, and how often their actions ran; the
    // last one made (its record's to delete).
    std::atomic<int> heartbeatTimers{0};
    std::atomic<int> heartbeats{0};
    std::atomic<IntervalTimer *> lastHeartbeat{nullptr};

  private:
    static std::string id(Step *step) { return step->id().c_str(); }
    void note(const std::string &call) {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.push_back(call);
    }
    std::mutex lock_;
    std::vector<std::string> calls_;
};

// A job of host h and number n with one step per given state, each step an
// LmStep named h.n.i; the caller owns the reference the builder takes.
LmJob *makeJob(const char *host, int number, const std::vector<int> &states);
// Gives the step one machine per name with a Status of the given code.
void assignMachines(Step &step, const std::vector<std::pair<const char *, int>> &machines);

// One record written by write into a fresh memory record stream in route
// context word.
std::vector<char> encodeRecord(uint32_t word, const std::function<int(ZqStream &)> &write);
// Reads the first record of bytes in route context word with read.
int decodeRecord(uint32_t word, std::vector<char> bytes,
                 const std::function<int(ZqStream &)> &read);

}  // namespace schedd_test
