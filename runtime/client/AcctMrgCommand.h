// The accounting history merge of zqracctmrg: the job (or reservation)
// history file of each machine's job-queue daemon, asked for with
// GetHistory (49), appended to one merged file in the output directory.
// The merged file is made new (never a file or link already there); a
// daemon is told it may empty its file only once its bytes are on disk,
// and a transfer that fails leaves nothing of itself in the merged file.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/base/String.h"

class FileDesc;

class AcctMrgCommand {
  public:
    // Statuses of the last transfer.
    enum {
        SENT = 1,
        NO_CONNECTION = 0,
        SEND_FAILED = -1,
        NO_SPACE = -2,
        EMPTY = -3,
        NO_FILE = -4,
        RECEIVE_FAILED = -5,
        NOT_AUTHORISED = -6
    };
    static constexpr int kScheddDaemon = 2;

    // Reads the configuration (throws a ZqError* when there is none);
    // the output directory starts as GLOBAL_HISTORY.
    AcctMrgCommand(const string &programName, bool reservations);
    ~AcctMrgCommand();

    // 0; -1 no configuration; -2 no administrator list; -3 the caller is
    // not an administrator.
    int verifyConfig();
    // The merged file's path in the output directory, stamped with the
    // local time of the run.
    void buildFileName();
    // Makes the merged file; false with fileError set when it cannot be
    // made.
    bool openMergedFile();
    // Appends host's history to the merged file; status holds the outcome.
    void sendTransaction(int daemon, const string &host);
    // Removes a merged file that received nothing; 0 or the errno.
    int finish();

    string outputDirectory;
    string fileName;
    int status = NO_CONNECTION;
    int64_t bytes = 0;
    // Why the merged file could not be made or kept whole (empty while
    // all is well).
    string fileError;

  private:
    string program_;
    bool reservations_;
    std::unique_ptr<FileDesc> merged_;
    int64_t mergedSize_ = 0;
    bool authInstalled_ = false;
};

// The names of the cluster's machines as the resource manager knows them;
// 0, or below 0 when it cannot be asked.
int getClusterMachineNamesFromResd(std::vector<string> &names);
