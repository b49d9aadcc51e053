// Helpers of the store tests: a temporary directory, a small file system
// that fills up, and jobs of a chosen shape.
#pragma once

#include <string>

#include "runtime/base/String.h"

class Job;

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const string &path() const { return path_; }
    string file(const char *name) const { return path_ + "/" + name; }

  private:
    string path_;
};

// A tmpfs of the given size mounted on a new directory (we run as root);
// mounted() is false, with the reason in why(), where mounting is not
// permitted.
class SmallFileSystem {
  public:
    explicit SmallFileSystem(const char *size);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem &) = delete;
    SmallFileSystem &operator=(const SmallFileSystem &) = delete;
    bool mounted() const { return mounted_; }
    const std::string &why() const { return why_; }
    string file(const char *name) const { return dir_.file(name); }
    // Fills the file system with a file of that name until it is full.
    bool fill(const char *name);

  private:
    TempDir dir_;
    bool mounted_ = false;
    std::string why_;
};

// A job numbered number with steps steps (numbered 0..), each carrying a
// message of messageBytes bytes, on host "store.test".
Job *makeJob(int number, int steps, int messageBytes);

std::string readWholeFile(const string &path);
