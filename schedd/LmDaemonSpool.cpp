// A job's spool files: its job command file and executables received from
// the submit client, their removal, the checkpoint-file list, and the
// removal of files no job owns.
#include "runtime/base/Log.h"
#include "runtime/store/FileDesc.h"
#include "schedd/LmDaemon.h"

std::unique_ptr<FileDesc> LmDaemon::initReceiveSubmitUsersJCF(int, string &) { return nullptr; }
int LmDaemon::receiveSubmitUsersJCF(ZqStream &, Job *) { return 0; }
std::unique_ptr<FileDesc> LmDaemon::initReceiveSubmitExecutable(int, int, string &, string &) {
    return nullptr;
}
int LmDaemon::receiveSubmitExecutables(ZqStream &, Job *) { return 0; }
void LmDaemon::clearSpoolDirectory(Job *, int) {}
void LmDaemon::recordCkptFileName(Step *) {}
int LmDaemon::removeJobFilesFromSpool() { return 0; }
