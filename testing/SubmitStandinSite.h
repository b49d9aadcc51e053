// A scratch site for submitting to a real job-queue daemon: a directory
// with the daemon's configuration (spool, communication directory, log,
// loopback ports, and a mail program that appends each mail to the site's
// "mail.out"), the daemon process started on it, and the log checks
// the submit tests and the submit benchmark make.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/process/Process.h"
#include "runtime/sync/Semaphore.h"
#include "testing/ReservedPort.h"

namespace standin {

// The address the site's central manager is configured at; nothing
// listens there unless a test starts a stand-in on it.
inline constexpr const char *kSiteCmAddress = "127.0.0.2";

class SubmitSite {
  public:
    // A new directory in base named after prefix; the site directory and
    // the communication directory may be searched by every user, the spool
    // is private.
    explicit SubmitSite(const std::string &prefix = "submit-site",
                        const std::string &base = "/tmp");
    // Removes the directory.
    ~SubmitSite();
    SubmitSite(const SubmitSite &) = delete;
    SubmitSite &operator=(const SubmitSite &) = delete;

    // Writes the daemon's configuration, extra lines appended.
    void configure(const std::string &extra = "", const std::string &debugFlags = "0x100000");
    void write(const std::string &name, const std::string &text) const;

    // False when the directory or a port could not be had.
    bool ready() const { return ready_; }
    const std::string &dir() const { return dir_; }
    std::string spool() const { return dir_ + "/spool"; }
    std::string comm() const { return dir_ + "/comm"; }
    // The daemon's Unix stream socket.
    std::string unixPath() const { return comm() + "/.schedd_sun"; }
    std::string log() const { return dir_ + "/ScheddLog"; }
    std::string queuePath() const { return spool() + "/job_queue"; }
    std::string mailPath() const { return dir_ + "/mail.out"; }
    // The environment the daemon runs with.
    std::vector<string> daemonEnv() const;

    int streamPort() const { return ports_[0].port(); }
    int statusPort() const { return ports_[1].port(); }
    int negotiatorPort() const { return ports_[2].port(); }
    int collectorPort() const { return ports_[3].port(); }
    int resmgrPort() const { return ports_[4].port(); }

  private:
    std::string dir_;
    bool ready_ = false;
    ReservedPort ports_[5];
};

// A program run for the site (the daemon, a stand-in); killed with SIGKILL
// when the object goes, unless it ended before.
class SiteProgram {
  public:
    SiteProgram(const char *path, const std::vector<string> &argv,
                const std::vector<string> &env = {});
    ~SiteProgram();
    SiteProgram(const SiteProgram &) = delete;
    SiteProgram &operator=(const SiteProgram &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    int signal(int sig) { return process_.kill(sig); }
    // The exit code once the program ended within timeoutMs (128 + the
    // signal for a killed one), -1 when it did not.
    int exitCode(long timeoutMs);
    // SIGKILL, and waits for the end; true once reaped.
    bool killHard(long timeoutMs);

  private:
    Process process_;
    Event exited_;
    pid_t pid_ = -1;
};

// The job-queue daemon program at path, started on the site.
std::unique_ptr<SiteProgram> startScheddOn(const char *path, const SubmitSite &site);

// Whether the daemon answers GetJobid on the site's Unix socket within
// timeoutMs (polled every pollUs microseconds).
bool waitUntilAnswering(const SubmitSite &site, long timeoutMs, long pollUs = 10000);

// Lines of file holding text.
int countLines(const std::string &path, const std::string &text);
// Waits (bounded by timeoutMs) until file holds text on at least times lines.
bool waitForLines(const std::string &path, const std::string &text, int times = 1,
                  long timeoutMs = 20000);

// The resident set of a process from /proc/<pid>/status (kB), -1 unknown.
long residentKb(pid_t pid);

}  // namespace standin
