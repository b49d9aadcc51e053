// A machine of its own for the configuration loader's tests: the test
// process moves into a new System V IPC namespace (so that the segments of
// other tests on this machine are neither seen nor removed), writes a
// configuration into a scratch directory and runs Tarv_configurator as a
// real process. The segments and semaphores a test made are removed at its
// end.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace loader {

struct Result {
    int status = -1;  // the exit status; -1 when the program did not exit
    std::string out, err;
};

struct RunOptions {
    std::vector<std::pair<std::string, std::string>> env;  // besides TARV_CONFIG
    uid_t uid = 0;  // root: unchanged
    gid_t gid = 0;
    std::string program;  // the loader by default
    bool withConfig = true;  // TARV_CONFIG names the site's master file
};

class LoaderSite {
  public:
    LoaderSite();
    ~LoaderSite();
    LoaderSite(const LoaderSite &) = delete;
    LoaderSite &operator=(const LoaderSite &) = delete;

    bool ready() const { return why_.empty(); }
    const std::string &why() const { return why_; }
    const std::string &dir() const { return dir_; }
    std::string masterFile() const { return dir_ + "/Tarv.cfg"; }

    // Writes a file of the directory; answers its path.
    std::string write(const std::string &name, const std::string &text) const;
    std::string read(const std::string &name) const;
    // The sample configuration: master file, global file, administration file.
    void writeConfiguration(const std::string &masterText = "TarvConfig = Tarv_config\n");

    // Runs the loader with the arguments after its name.
    Result run(const std::vector<std::string> &args, const RunOptions &options = {}) const;
    // Runs a bash script with LOADER naming the loader, in a new process
    // and mount namespace with its own /proc (ps sees only its processes).
    Result runIsolated(const std::string &script,
                    const std::vector<std::pair<std::string, std::string>> &env = {}) const;

    // The first key the loader tries for the master file.
    int firstKey() const;
    int generatedKey(int attempt) const;
    // The segment identifier of key, -1 when there is none.
    static int segmentOf(int key);
    static int modeOf(int key);
    // The write sequence of the image under key (0 when none).
    static unsigned sequenceOf(int key);

  private:
    std::string dir_;
    std::string why_;
};

}  // namespace loader
