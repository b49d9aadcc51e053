/*
 * Gathers history data from one daemon after another and appends it to a single local file, over a
 * new connection per host. The constructor ensures a configuration; after it come buildFileName,
 * openMergedFile, a sendTransaction for each host and finish, in that order, since each relies on
 * the path, open file or size left by the step before. mergedSize_ is the length of the good data,
 * to which a failed transfer is cut back. Outcomes are left in status, bytes and fileError.
 */
#include "runtime/client/AcctMrgCommand.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "runtime/base/Error.h"
#include "runtime/client/ClusterAuth.h"
#include "runtime/client/ResMgrClient.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqMachineStanza.h"
#include "runtime/model/Machine.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/net/SemaphoreConfig.h"
#include "runtime/net/Socket.h"
#include "runtime/security/MachineAuth.h"
#include "runtime/security/UserDatabase.h"
#include "runtime/store/FileDesc.h"
#include "runtime/store/NetFile.h"

namespace {
constexpr int kGetHistory = 49;
constexpr int kProtocolVersion = 210;
constexpr const char *kScheddSocket = "/.schedd_sun";

// Null until a configuration is current, so callers test the result before using it.
ZqCluster *cluster() { return ZqConfig::current() ? ZqConfig::this_cluster : nullptr; }

bool isThisMachine(const string &host) {
    const string me = Socket::localHostName();
    if (Machine::nameCompare(host, me) == 0) return true;
    // A name unlike the local one may still be an alias, which the host's stanza can tell. The
    // reference to the stanza is released before returning.
    ZqMachineStanza *stanza = ZqConfig::current() ? ZqConfig::current()->findMachine(host) : nullptr;
    if (!stanza) return false;
    const bool mine = stanza->answersTo(me);
    stanza->rel_ref("AcctMrgCommand");
    return mine;
}

// Bytes the output directory's file system can still take.
int64_t freeBytes(const string &dir) {
    struct statvfs fs;
    if (statvfs(dir.c_str(), &fs) != 0) return -1;
    // Both factors are widened before multiplying: 1000 free blocks of 4096 bytes give 4096000. A
    // result of -1 means the amount is unknown.
    return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
}
}  // namespace

AcctMrgCommand::AcctMrgCommand(const string &programName, bool reservations)
    : program_(programName), reservations_(reservations) {
    // A configuration already loaded in this process is kept; otherwise the files are read between
    // the semaphore's p and v.
    if (!ZqConfig::current()) {
        SemaphoreConfig::p("AcctMrgCommand");
        ConfigReport report;
        ZqConfig::reload(new ZqConfig, report, ZqConfig::ReadFrom::Files);
        SemaphoreConfig::v("AcctMrgCommand");
    }
    if (!cluster()) throw new ZqError(1, "The configuration could not be read.");
    outputDirectory = cluster()->stringValue(Kw::GLOBAL_HISTORY);
}

AcctMrgCommand::~AcctMrgCommand() = default;

int AcctMrgCommand::verifyConfig() {
    ZqCluster *c = cluster();
    if (!c) return -1;
    if (c->administrators().empty()) return -2;
    // The real user id is checked, not the effective one. An id with no user entry gets the same
    // -3 as a user who is not on the list.
    UserEntry me;
    if (lookUpUserById(getuid(), me) != 0) return -3;
    for (const string &a : c->administrators())
        if (a == me.name) return 0;
    return -3;
}

void AcctMrgCommand::buildFileName() {
    const time_t now = time(nullptr);
    struct tm tm;
    char stamp[32] = "";
    // The stamp stops at the minute: a run on 5 March at 14:07 ends in 03051407. A second run
    // within that minute builds the same name, which openMergedFile then refuses to create.
    if (localtime_r(&now, &tm)) strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &tm);
    fileName = outputDirectory + (reservations_ ? "/reservation_globalhist." : "/globalhist.") + stamp;
}

bool AcctMrgCommand::openMergedFile() {
    if (merged_) return true;
    // A new file only: a name someone else put there (a file or a link)
    // is never written through.
    merged_ = FileDesc::open(fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (!merged_) {
        fileError = string(std::strerror(errno));
        return false;
    }
    return true;
}

void AcctMrgCommand::sendTransaction(int daemon, const string &host) {
    // Set first so that each early return up to the connection check reports NO_CONNECTION with no
    // bytes.
    status = NO_CONNECTION;
    bytes = 0;
    ZqCluster *c = cluster();
    if (!c || daemon != kScheddDaemon) return;
    int error = 0;
    std::unique_ptr<ConnectionStream> conn;
    if (isThisMachine(host)) {
        const string path = c->stringValue(Kw::COMM) + kScheddSocket;
        conn = Connection::openUnix(path.c_str(), SOCK_STREAM, &error);
    }
    if (!conn) {
        // Installed at most once per object; after a failure the flag stays false and the next
        // host tries again. The connection is attempted either way.
        if (!authInstalled_ && !c->boolValue(Kw::MACHINE_AUTHENTICATION_OFF)) {
            string why;
            MachineAuth::Settings settings = MachineAuth::Settings::fromConfig();
            settings.machineName = Socket::localHostName();
            authInstalled_ = MachineAuth::install(settings, why) == 0;
        }
        const int port = c->getServicePort(ZqService::Schedd, ZqCluster::kStream);
        conn = Connection::open(host.c_str(), port, SOCK_STREAM, &error);
    }
    if (!conn) return;
    conn->encode();
    int kind = reservations_ ? 1 : 0;
    if (!Connection::writeHeader(*conn, RouteFlag::make(ZQ_ROUTE_API, ZQ_ROUTE_SCHEDD, kGetHistory),
                                 kProtocolVersion) ||
        !conn->route(kind) || !conn->endofrecord(1)) {
        status = SEND_FAILED;
        return;
    }
    conn->decode();
    int answer = 0;
    if (!conn->skiprecord() || !conn->route(answer)) {
        status = RECEIVE_FAILED;
        return;
    }
    switch (answer) {
    case 1: break;
    case -1: status = EMPTY; return;
    case -2: status = NO_FILE; return;
    case -3: status = NOT_AUTHORISED; return;
    default: status = RECEIVE_FAILED; return;
    }
    // An earlier rollback that failed leaves fileError set, and from then on nothing more is
    // appended, because the file may no longer end at mergedSize_. Returning here sends no
    // acknowledgement.
    if (!merged_ || !fileError.empty()) {
        status = RECEIVE_FAILED;
        return;
    }
    // Measured again for each host, as earlier transfers have used up some of the space.
    const int64_t room = freeBytes(outputDirectory);
    NetFile transfer(host, *merged_, *conn);
    const int64_t got = transfer.receiveFile(room);
    // Saved at once, because the sync and truncate calls below can overwrite errno.
    const int err = errno;
    // Bytes that arrived but could not be synced count as a failure too. With mergedSize_ at 5000
    // and 700 bytes written, the file is cut to 5000 and the offset moved back there; ftruncate
    // alone leaves the offset at 5700, and the next write would leave a gap of zeros.
    if (got < 0 || merged_->sync() != 0) {
        // Nothing of a failed transfer stays in the merged file.
        if (ftruncate(merged_->fd(), mergedSize_) != 0 ||
            lseek(merged_->fd(), mergedSize_, SEEK_SET) != mergedSize_)
            fileError = string(std::strerror(errno));
        status = got < 0 && err == EFBIG ? NO_SPACE : RECEIVE_FAILED;
        return;
    }
    mergedSize_ += got;
    bytes = got;
    // The bytes are on disk: the daemon may empty its file.
    conn->encode();
    // If this acknowledgement cannot be sent, the status is RECEIVE_FAILED, yet the bytes stay in
    // the merged file and in mergedSize_.
    int ack = 1;
    if (!conn->route(ack) || !conn->endofrecord(1)) {
        status = RECEIVE_FAILED;
        return;
    }
    status = SENT;
}

int AcctMrgCommand::finish() {
    if (!merged_) return 0;
    merged_->close();
    merged_.reset();
    if (mergedSize_ == 0 && unlink(fileName.c_str()) != 0) return errno;
    return 0;
}

int getClusterMachineNamesFromResd(std::vector<string> &names) {
    ZqrResMgr *handle = nullptr;
    ZqError *error = nullptr;
    if (zqr_init_resmgr(kZqrInterfaceVersion, &handle, &error) != 0) {
        delete error;
        return -1;
    }
    ZqrQuery *query = nullptr;
    void **data = nullptr;
    int rc = zqr_query_set(handle, &query, ZQR_QUERY_MACHINES, 0, nullptr, &error);
    if (rc == 0) rc = zqr_query_get_data(handle, query, 0, 0, &data, &error);
    // Cleared after deletion so that the freeing calls below are not handed a dangling pointer.
    delete error;
    error = nullptr;
    // The query owns the machine objects, so their names are collected before it is freed.
    for (void **p = data; rc == 0 && p && *p; ++p)
        names.push_back(static_cast<ZqMachine *>(*p)->name());
    zqr_query_free_data(handle, &query, &error);
    zqr_free_resmgr(&handle, &error);
    return rc == 0 ? 0 : -1;
}
