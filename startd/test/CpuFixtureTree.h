// A fixture tree of the system's CPU files: cpu<k> directories with their
// "physical_id" and "online" files, node<n> directories with "meminfo" and
// links to their CPUs as the kernel makes them, and the device tree's
// "cpus" directory with its PowerPC cores.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "startd/CpuFiles.h"

class CpuFixtureTree {
  public:
    // Made below base (a file system in memory, as /sys is, for timings).
    explicit CpuFixtureTree(const std::string &base = "/tmp") {
        std::string pattern = base + "/cpu-fixture-XXXXXX";
        const char *made = mkdtemp(pattern.data());
        root_ = made ? made : "";
        std::filesystem::create_directories(cpuDir());
        std::filesystem::create_directories(nodeDir());
        CpuFiles::setRoots({root_ + "/sys", root_ + "/device-tree"});
    }
    ~CpuFixtureTree() {
        CpuFiles::setRoots({});
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    CpuFixtureTree(const CpuFixtureTree &) = delete;
    CpuFixtureTree &operator=(const CpuFixtureTree &) = delete;

    std::string cpuDir() const { return root_ + "/sys/devices/system/cpu"; }
    std::string nodeDir() const { return root_ + "/sys/devices/system/node"; }
    std::string cpuPath(int cpu) const { return cpuDir() + "/cpu" + std::to_string(cpu); }

    // A CPU with its id text ("" for no physical_id file) and online byte
    // (0 for no online file).
    void cpu(int k, const std::string &id, char online) {
        std::filesystem::create_directories(cpuPath(k));
        if (!id.empty()) write(cpuPath(k) + "/physical_id", id + "\n");
        if (online) write(cpuPath(k) + "/online", std::string(1, online) + "\n");
    }
    // CPUs first to last, numbered by their names, all online.
    void cpus(int first, int last, char online = '1') {
        for (int k = first; k <= last; ++k) cpu(k, std::to_string(k), online);
    }
    void online(int k, char byte) { write(cpuPath(k) + "/online", std::string(1, byte) + "\n"); }
    char onlineByte(int k) const {
        std::ifstream in(cpuPath(k) + "/online");
        char c = 0;
        in.get(c);
        return c;
    }
    // A NUMA node with its memory (kB) and CPUs first to last.
    void node(int n, long memoryKb, int first, int last) {
        const std::string dir = nodeDir() + "/node" + std::to_string(n);
        std::filesystem::create_directories(dir);
        write(dir + "/meminfo", "Node " + std::to_string(n) + " MemTotal:       " +
                                    std::to_string(memoryKb) + " kB\nNode " + std::to_string(n) +
                                    " MemFree:        100 kB\n");
        for (int k = first; k <= last; ++k)
            std::filesystem::create_directory_symlink(
                "../../cpu/cpu" + std::to_string(k), dir + "/cpu" + std::to_string(k));
    }
    void dropNode(int n) { std::filesystem::remove_all(nodeDir() + "/node" + std::to_string(n)); }
    // The device tree lists that many PowerPC cores.
    void cores(int count) {
        const std::string dir = root_ + "/device-tree/cpus";
        std::filesystem::create_directories(dir);
        for (int c = 0; c < count; ++c)
            std::filesystem::create_directories(dir + "/PowerPC,POWER8@" + std::to_string(c * 8));
    }
    void write(const std::string &path, const std::string &text) {
        std::ofstream(path, std::ios::trunc) << text;
    }
    const std::string &root() const { return root_; }

  private:
    std::string root_;
};
