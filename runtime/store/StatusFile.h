// StatusFile: the status file of a job step ("job_status.<step id>"),
// shared by the execution daemon and the step's starter. It holds items by
// number; an item holds a 32-bit or 64-bit integer, a string, a list of
// strings, environment entries (each save appends one) or raw bytes.
//
// Every save rewrites the whole file atomically (SealedFile) under an
// exclusive lock on the current file, so that the daemon and the starter
// never lose each other's items and a writer's crash leaves the previous
// content. The rewrites are not synced: the file serves a restart on a
// machine that stays up (a lost machine ends its steps all the same).
// Reads take no lock.
//
// The directory is one others can write: only a regular file of this
// process's user is taken as the status file (StepFileEntry); anything
// else at its name is never read and is removed when the file is made.
//
// Answers: 0 success; 2 an input/output error (the file cannot be opened,
// read or written, or is damaged); 3 the item is there but does not hold
// what was asked for (another kind, or more bytes than the buffer takes);
// 4 the item is absent.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "runtime/base/String.h"
#include "runtime/store/StatusItems.h"

class Element;

class StatusFile {
  public:
    enum Answer { OK = 0, EXISTS = 1, IO_ERROR = 2, UNREADABLE = 3, ABSENT = 4 };

    static constexpr const char *kPrefix = "job_status";

    // The status file of stepId in directory.
    StatusFile(const string &directory, const string &stepId, mode_t mode = 0640);
    // An existing status file named by its path; host, job number and step
    // number come from the file name.
    explicit StatusFile(const string &path);

    // directory + "/job_status." + stepId.
    static string fileName(const string &directory, const string &stepId);
    // directory + "/" + prefix + "." + stepId: the name of any per-step file.
    static string stepFileName(const string &directory, const char *prefix,
                               const string &stepId);
    // A step id fit to become part of a file name: host.job.step text with
    // no "/", no NUL or control character, not "." or "..", at most 255
    // characters.
    static bool validStepId(const string &stepId);

    const string &path() const { return path_; }
    const string &stepId() const { return stepId_; }
    const string &host() const { return host_; }
    int jobNumber() const { return jobNumber_; }
    int stepNumber() const { return stepNumber_; }

    // Creates the file empty: 0 created, 1 it exists already, 2 I/O error.
    // Here and at the commit, an entry at the name that is not our file is
    // removed and the file made in its place.
    int create();
    // A new file made in one atomic write: the saves made until
    // commitCreate collect in memory (and the reads see them). 0, or 2 for
    // a file without a valid name. Whether the name is taken is learned at
    // the commit: a look now would wait for the directory as the commit does.
    int beginCreate();
    // Writes the collected items as the new file: 0, 1 when the file
    // exists already (nothing is written), 2 I/O error.
    int commitCreate();
    // Drops the collected items; no file is made.
    void abandonCreate() { pending_.reset(); }

    // The item that holds this machine's Status of the step (written by
    // Status::state when the status has the file).
    static constexpr int kStatusItem = 1;
    // 1 when the file exists (as our own file), else 0.
    int fileExists() const;

    int saveInt(int item, int value);
    int saveInt64(int item, int64_t value);
    int saveString(int item, const string &value);
    int saveList(int item, const std::vector<string> &values);
    int saveBytes(int item, const void *data, size_t length);
    // Routes the element (its element form) into the item.
    int saveElement(int item, Element &element);
    // Appends one entry to the item's environment entries.
    int appendEnvironment(int item, const string &entry);
    // Appends the entries in order, with one rewrite of the file.
    int appendEnvironment(int item, const std::vector<string> &entries);
    int remove(int item);
    // Runs saves with their changes collected, then makes them in one
    // rewrite of the file (when saves made any): its answer. The saves
    // inside answer 0 at once, and reads meanwhile see the file as it
    // was. Inside a file being made or another batch, the changes join it.
    int saveTogether(const std::function<void()> &saves);

    int restoreInt(int item, int &value) const;
    int restoreInt64(int item, int64_t &value) const;
    int restoreString(int item, string &value) const;
    int restoreList(int item, std::vector<string> &values) const;
    int restoreBytes(int item, std::vector<char> &bytes) const;
    // Into a caller's buffer of capacity bytes; 3 when the item is larger.
    int restoreBytes(int item, void *buffer, size_t capacity, size_t &length) const;
    // Decodes the item into the given element (whose type must match).
    int restoreElement(int item, Element &element) const;
    int restoreEnvironment(int item, std::vector<string> &entries) const;

  private:
    // Links content in as the new file: 0, 1 when our file is there
    // already, 2 I/O error (also an entry at the name that cannot go).
    int make(const std::vector<char> &content);
    // Reads, changes and rewrites the file under its lock.
    int modify(const std::function<void(StatusItems &)> &change);
    int load(StatusItems &items) const;
    // The item of the given kind: 0, 3 or 4 (or 2 from load).
    int find(int item, StatusItem::Kind kind, StatusItem &out) const;

    string path_;
    string stepId_;
    string host_;
    int jobNumber_ = -1;
    int stepNumber_ = -1;
    mode_t mode_ = 0640;
    bool valid_ = false;
    // The items of a file being made (beginCreate .. commitCreate).
    std::unique_ptr<StatusItems> pending_;
    // The changes of a saveTogether under way, or null.
    std::vector<std::function<void(StatusItems &)>> *batch_ = nullptr;
};
