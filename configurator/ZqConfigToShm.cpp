/*
 * Loads the cluster configuration from a database, files or a server and puts its image into a
 * System V shared-memory segment. The master configuration must be set first, since it names the
 * source. read() then attaches a locked segment, compares its stamp with that of the source, and
 * builds and copies the buffers only if they differ. Errors travel as thrown ZqError pointers, so
 * whoever catches one must delete it or throw it on.
 */
#include "configurator/ZqConfigToShm.h"

#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "configurator/ShmKeyFile.h"
#include "runtime/base/Log.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ConfigTypes.h"
#include "runtime/config/ZqShmConfig.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/Socket.h"

namespace {
// The machine fields whose change bits the local machine carries.
constexpr int kLocalFields[] = {25033, 25005, 25053, 25073, 25086};

// Detaches, unlocks and deletes the segment object (the destructor's work).
void release(ZqShmConfig *&segment) {
    // The pointer is cleared through the reference because read() later tests it to see whether a
    // segment is still held. Deleting null does nothing, so a second release is harmless.
    delete segment;
    segment = nullptr;
}
}  // namespace

string ZqConfigToShm::refusalText(const ConfigReport &report) {
    string text;
    for (const ConfigReport::Entry &e : report.entries())
        if (e.severity == ConfigReport::Severity::Refusal)
            text.appendf("%s: %s: %s\n", programName(), e.file.c_str(), e.text.c_str());
    return text.empty() ? string::format("%s: The configuration was refused.\n", programName())
                        : text;
}

ZqConfigToShm::ZqConfigToShm(int options, int keyword) : options_(options), keyword_(keyword) {
    buffers_.resize(9);
}

ZqConfigToShm::~ZqConfigToShm() {
    ShmImage::Buffers().swap(buffers_);
}

bool ZqConfigToShm::readMasterConfigFile(const string &path, ConfigReport &report) {
    MasterConfig master;
    if (!readMasterConfig(path, master, report)) return false;
    setMasterConfig(master);
    return true;
}

void ZqConfigToShm::giveUpKeySearch() {
    fprintf(stderr, "Reach the max retry count of generate shm key!\n");
    throw new LoaderError(
        string::format("%s: Reach the max retry count of generate shm key!", kReadSignature));
}

// Tries the first key, then keys generated with attempt numbers 2 to 254, so 254 keys at most,
// before giveUpKeySearch() throws. Each candidate must be locked, attached and verified in that
// order.
ZqShmConfig *ZqConfigToShm::attachWithKeySearch() {
    int key = firstShmKey();
    int attempt = 2;
    keyChanged_ = false;
    for (;;) {
        auto *segment = new ZqShmConfig(key, ZqShmConfig::kLoader, 0, 0);
        bool usable = false;
        try {
            // This error is caught just below: a semaphore that cannot be taken is logged and
            // rules out this key only, not the whole search.
            if (segment->lock() != 0)
                throw new LoaderError(string::format(
                    "%s: The semaphore of the configuration segment 0x%08x cannot be taken: %s.",
                    programName(), static_cast<unsigned>(key), std::strerror(errno)));
            segment->attachShm();
            usable = segment->verifyShm() != 0;
        } catch (ZqError *e) {
            dprintfx(D::ALWAYS, "%s\n", e->explain().c_str());
            delete e;
        }
        if (usable) {
            attachedKey_ = key;
            return segment;
        }
        release(segment);
        if (attempt > kLastAttempt) giveUpKeySearch();
        key = generateShmKey(attempt++);
        keyChanged_ = true;
    }
}

void ZqConfigToShm::readSource() {
    // Both isUptoDate() and read() call this, and the flag makes the second call free. It is set
    // only after a source has been read without an exception.
    if (sourceRead_) return;
    const MasterConfig &master = *masterConfig();
    ConfigReport report;
    // The order of the tests decides when several sources are configured: the database comes
    // before files, and files before a server.
    if (master.has(MasterConfig::DATABASE)) {
        getRawConfigFromDB(master);
    } else if (master.has(MasterConfig::FILES)) {
        if (readFiles(master, report) != 0) throw new LoaderError(refusalText(report));
    } else if (master.has(MasterConfig::SERVER)) {
        getRawConfigFromServer();
    } else {
        throw new LoaderError(string::format("%s: Wrong source type.\n", kReadSignature));
    }
    sourceRead_ = true;
}

int ZqConfigToShm::isUptoDate(ZqShmConfig *segment) {
    struct ipc_perm perm {};
    // A segment no loader has completed holds nothing to compare.
    if (segment->getShmPerm(perm) != 0 || (perm.mode & 0777) != ZqShmConfig::kCompleteMode)
        return 0;
    // The source has to be read before sourceStamp() is asked for, as reading it is what settles
    // the stamp. An image whose own stamp cannot be had counts as out of date.
    readSource();
    uint64_t stamp = 0;
    return segment->imageStamp(stamp) && stamp == sourceStamp() ? 1 : 0;
}

int ZqConfigToShm::read() {
    MasterConfig *master = masterConfig();
    if (!master)
        throw new LoaderError(
            string::format("%s: Unable to obtain master configuration data.\n", programName()));
    ZqShmConfig *segment = attachWithKeySearch();

    struct ipc_perm perm {};
    // A segment just made: the ones of earlier keys are stale.
    if (segment->getShmPerm(perm) == 0 && (perm.mode & 0777) == ZqShmConfig::kIncompleteMode &&
        !getenv("TARV_CONFIG")) {
        try {
            // Only the key just attached is kept. An error is dropped, since leftover segments
            // need not stop the refresh.
            deleteShm(attachedKey_, nullptr, nullptr);
        } catch (ZqError *e) {
            delete e;
        }
    }
    try {
        // The pool has to be ready before isUptoDate(), which may read the source from the
        // database.
        if (master->has(MasterConfig::DATABASE) && initDBConnectionPool(*master) != 0) {
            // std::exit() does not unwind the stack, so the segment and its lock are given up by
            // hand.
            release(segment);
            std::exit(1);
        }
        if (isUptoDate(segment)) {
            release(segment);
            // With an up-to-date segment the work goes on only for RAW or PROCEED, now with a null
            // segment. Options 10 (RAW and REGISTER) send the raw buffers and return before
            // registering; options 24 (REGISTER and PROCEED) register the host and return before
            // any image is built.
            if (!(options_ & (RAW | PROCEED))) return 0;
        }
        readSource();
        if (options_ & RAW) sendRawConfigToParent();
        if (!segment && !(options_ & PROCEED)) return 0;
        if (master->has(MasterConfig::DATABASE) && (options_ & REGISTER))
            registerHost(Socket::localHostName());
        if (!segment) return 0;
        // The file is rewritten only when the search had to move away from the first key.
        if (keyChanged_) saveShmKey(attachedKey_, master->path);
        // The change bits are settled first, because prepareShmBuffers() encodes the configuration
        // as it stands at that moment.
        localChangeBits();
        prepareShmBuffers(ShmImage::kImageCommand);
        copyToSharedSegment(segment);
    } catch (ZqError *) {
        // Covers errors thrown with the segment still held as well as those after it was released;
        // the same error object then goes on to the caller.
        release(segment);
        throw;
    }
    release(segment);
    return 0;
}

int ZqConfigToShm::prepareShmBuffers(uint32_t command) {
    ShmImage::Buffers built;
    string error;
    // Encoding goes into a local set, so a failure leaves buffers_ as it was.
    if (!ShmImage::encode(*this, command, built, error)) throw new LoaderError(error);
    buffers_ = std::move(built);
    return 0;
}

int ZqConfigToShm::copyToSharedSegment(ZqShmConfig *segment) {
    string error;
    // The stamp is stored along with the image; a later isUptoDate() compares it with that of its
    // own source.
    if (segment->writeImage(buffers_, sourceStamp(), error) != 0)
        throw new LoaderError(string::format("%s: The configuration segment 0x%08x was not "
                                             "written: %s\n",
                                             programName(), static_cast<unsigned>(attachedKey_),
                                             error.c_str()));
    return 0;
}

int ZqConfigToShm::localChangeBits() {
    // The bits are cleared on every machine before they are set on the local one, so that it alone
    // carries them. The references obtained here are given back with rel_ref().
    for (ZqMachine *m : Machine::machinesByName("ZqConfigToShm::localChangeBits")) {
        for (int field : kLocalFields) m->changedFields().clear(field);
        m->rel_ref("ZqConfigToShm::localChangeBits");
    }
    if (ZqMachine *local = Machine::find_machine(Socket::localHostName(), 1)) {
        for (int field : kLocalFields) local->changedFields().set(field);
        local->rel_ref("static ZqMachine* Machine::find_machine(const string&, int)");
    }
    return 0;
}

int ZqConfigToShm::saveShmKey(int key, const string &file) {
    writeShmKeyLine(key, file);
    return 0;
}
