// UsageFile: the usage file of a job step ("job_usage.<step id>"), written
// whole by the execution daemon or the starter and read back after a
// restart. It holds one element (the step's dispatch usage) in its element
// form; a write replaces the file atomically, so a crash mid-write leaves
// the previous usage readable (not synced, as the status file). As the
// status file, it is read only as a regular file of this process's user;
// another entry at its name is removed when the file is written.
//
// Answers: 0 success, 2 an input/output error (or a damaged file), 3 a file
// whose content is not the element asked for, 4 no file.
#pragma once

#include <sys/types.h>

#include "runtime/base/String.h"

class Element;

class UsageFile {
  public:
    enum Answer { OK = 0, IO_ERROR = 2, UNREADABLE = 3, ABSENT = 4 };

    static constexpr const char *kPrefix = "job_usage";

    UsageFile(const string &directory, const string &stepId, mode_t mode = 0640);

    // directory + "/job_usage." + stepId.
    static string fileName(const string &directory, const string &stepId);

    const string &path() const { return path_; }

    int fileWrite(Element &usage);
    // Decodes the stored element into usage (whose type must match).
    int fileRead(Element &usage) const;

  private:
    string path_;
    mode_t mode_;
    bool valid_;
};
