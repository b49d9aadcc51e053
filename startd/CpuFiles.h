// CpuFiles: reading and writing the system files of the CPU inventory, under
// the roots the configuration names (SYS_ROOT, DEVICE_TREE_ROOT), so that a
// test reads a fixture tree instead of this machine's.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace CpuFiles {

struct Roots {
    std::string sys = "/sys";
    std::string deviceTree = "/proc/device-tree";
};
void setRoots(const Roots &roots);
Roots roots();

std::string cpuDir();   // <sys>/devices/system/cpu
std::string nodeDir();  // <sys>/devices/system/node

// The entries of a directory but "." and ".."; false with errno in err
// when it cannot be opened.
bool listDir(const std::string &path, std::vector<std::string> &names, int &err);

enum Result { OK, NO_OPEN, NO_READ };
// The first line of a file, without its newline (bounded: a system file's
// line is short).
Result firstLine(const std::string &path, std::string &line, int &err);
// Writes one byte: OK, NO_OPEN, or NO_READ for a failed write.
Result writeByte(const std::string &path, char byte, int &err);

// A decimal number with an optional sign and nothing else but trailing
// white space; false for "", "0-", "0-3,8-11" or any other text.
bool parseDecimal(const std::string &text, int &value);
// The number after the first occurrence of prefix in name, when all that
// follows it is digits.
bool numberAfter(const std::string &name, const char *prefix, int &value);

// One cpu<k> entry of the CPU directory as one evaluation read it: its
// "physical_id" line and the first byte of its "online" file.
struct CpuEntry {
    std::string name;
    int nameNumber = -1;  // the digits after "cpu", -1 without
    Result id = NO_OPEN;
    int idErr = 0;
    std::string idLine;
    Result online = NO_OPEN;
    int onlineErr = 0;
    char onlineByte = 0;
};

// The CPU directory read once: every entry whose name contains "cpu", in
// the order listed. The files are read relative to the directory, so each
// costs one open, one read and one close; where the kernel lists the online
// CPUs beside the directories ("online"), that list gives every cpu<k>'s
// online state in one read.
struct CpuSnapshot {
    bool listed = false;
    int listErr = 0;
    std::vector<CpuEntry> entries;
    // The entry named cpu<k>, or null.
    const CpuEntry *byNumber(int k) const;
    std::unordered_map<int, size_t> numbered;
};
// A CPU's physical_id does not change while its directory is there: the
// numbers an earlier read of the directory got are taken from it (a line
// that was no number is read again).
CpuSnapshot readCpuDir(const CpuSnapshot *earlier = nullptr);

// Whether the entry's CPU is online: the first byte of its "online" file is
// '1'. A CPU without that file cannot be taken offline and is online.
// Failures are logged under label.
bool cpuOnline(const CpuEntry &entry, const char *label, int cpu);

// The effective user id root for the calling thread while it lives (the
// daemon runs as root; a failed switch leaves the thread as it was).
class AsRoot {
  public:
    AsRoot();
    ~AsRoot();
    AsRoot(const AsRoot &) = delete;
    AsRoot &operator=(const AsRoot &) = delete;

  private:
    bool switched_;
};

}  // namespace CpuFiles
