/*
 * Builds the surroundings a job-queue test runs in: scratch directories, a configuration in force,
 * jobs with steps and machines, and records encoded to memory and read back. A ScratchSite writes
 * its fixed files when constructed, and installConfig then adds the keywords and puts the result
 * in force. Problems in the set-up are mostly reported as test failures rather than thrown.
 */
#include "schedd/test/ScheddTestSupport.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "runtime/process/Timer.h"

namespace schedd_test {
namespace {
class CountingHeartbeat : public IntervalTimer {
  public:
    explicit CountingHeartbeat(std::atomic<int> &beats) : beats_(beats) {}
    // Stopped here, while the object is still whole; once the base destructor runs, do_action and
    // beats_ are gone. The counter belongs to the services object, which must therefore outlive
    // the timer.
    ~CountingHeartbeat() override { stop(); }

  protected:
    void do_action() override { ++beats_; }

  private:
    std::atomic<int> &beats_;
};
}  // namespace

IntervalTimer *RecordingServices::createHeartbeatTimer(ScheddJob *) {
    ++heartbeatTimers;
    IntervalTimer *made = new CountingHeartbeat(heartbeats);
    lastHeartbeat = made;
    return made;
}

std::string scratchDir(const char *tag) {
    std::string pattern = std::string("/tmp/") + tag + "-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer ending in a null.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    const char *made = mkdtemp(buf.data());
    EXPECT_NE(made, nullptr);
    return made ? made : "/tmp";
}

void removeAtExit(const std::string &dir) {
    // Never destroyed: the exit handler reads it after other statics went.
    static auto *dirs = new std::vector<std::string>;
    static std::mutex *lock = new std::mutex;
    // A static initializer runs once, so many calls still register one handler, which removes
    // every directory listed by then.
    static const int registered = std::atexit([] {
        std::lock_guard<std::mutex> guard(*lock);
        std::error_code ignored;
        for (const std::string &d : *dirs) std::filesystem::remove_all(d, ignored);
    });
    (void)registered;
    // Not /tmp itself, which scratchDir answers when it could make none.
    if (dir.rfind("/tmp/", 0) != 0) return;
    std::lock_guard<std::mutex> guard(*lock);
    dirs->push_back(dir);
}

// dir is declared before spool and so is initialized first, which the spool path relies on.
ScratchSite::ScratchSite(const char *tag, const std::string &admin, bool markMailEnd)
    : dir(scratchDir(tag)), spool(dir + "/spool") {
    mkdir(spool.c_str(), 0700);
    write("Tarv.cfg", "TarvConfig = Tarv_config\n");
    write("Tarv_admin", admin);
    std::string mailOut = dir + "/mail.out";
    write("mail.sh", "#!/bin/sh\ncat >> " + mailOut + "\n" +
                         (markMailEnd ? "echo '<end of mail>' >> " + mailOut + "\n" : ""));
    // A file made by a stream has no execute permission, and the script needs it to be run.
    chmod((dir + "/mail.sh").c_str(), 0755);
    setenv("TARV_CONFIG", (dir + "/Tarv.cfg").c_str(), 1);
}

ScratchSite::~ScratchSite() {
    // Not /tmp itself, which scratchDir answers when it could make none.
    if (dir.rfind("/tmp/", 0) != 0) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

void ScratchSite::write(const std::string &name, const std::string &text) const {
    std::ofstream(dir + "/" + name, std::ios::trunc) << text;
}

// The environment leads to Tarv.cfg, which names the Tarv_config written here, so that file must
// exist before read. Each report entry fails the test.
void ScratchSite::installConfig(const std::string &keywords) const {
    write("Tarv_config", keywords);
    auto *config = new ZqConfig;
    ConfigReport report;
    EXPECT_EQ(config->read(string((dir + "/Tarv.cfg").c_str()), report, ZqConfig::ReadFrom::Files), 0);
    for (const ConfigReport::Entry &e : report.entries()) ADD_FAILURE() << e.text.c_str();
    if (ZqConfig *previous = ZqConfig::install(config)) previous->rel_ref("ZqConfig::install");
}

LmJob *makeJob(const char *host, int number, const std::vector<int> &states) {
    installModel();
    auto *job = static_cast<LmJob *>(Job::createJob());
    job->get_ref("test");
    job->setScheddHost(host);
    job->setNumber(number);
    for (size_t i = 0; i < states.size(); ++i) {
        Step *step = Step::createStep();
        step->setNumber(static_cast<int>(i));
        job->addStep(step);
        step->state(states[i]);
    }
    return job;
}

// insert_last leaves the cursor on the new entry, whose attribute is the Status to set. Machines
// from earlier calls stay in front.
void assignMachines(Step &step, const std::vector<std::pair<const char *, int>> &machines) {
    for (const auto &[name, code] : machines) {
        Step::MachineStatusList::cursor_t cursor = nullptr;
        step.machineList().insert_last(machine(name), cursor);
        cursor->elem->attribute->state(code);
    }
}

std::vector<char> encodeRecord(uint32_t word, const std::function<int(ZqStream &)> &write) {
    auto out = NetRecordStream::overMemory();
    out->encode();
    out->routeContext = word;
    EXPECT_TRUE(write(*out));
    EXPECT_TRUE(out->endofrecord(1));
    return out->buffer();
}

// Answers 0 when no record can be found, without calling read; otherwise the answer is read's own.
int decodeRecord(uint32_t word, std::vector<char> bytes,
                 const std::function<int(ZqStream &)> &read) {
    auto in = NetRecordStream::overMemory(std::move(bytes));
    in->decode();
    in->routeContext = word;
    if (!in->skiprecord()) return 0;
    return read(*in);
}

}  // namespace schedd_test
