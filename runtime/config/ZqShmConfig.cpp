/*
 * Publishes a configuration image in a System V shared-memory segment and copies it out again. A
 * writer marks the segment incomplete, replaces it when it is too small, copies the image in under
 * an odd sequence number and then marks it complete. A reader checks owner, size and mode, copies
 * the bytes between two looks at the sequence, and retries until a deadline. Both work through
 * shmid_, which stays cached once a lookup or creation has set it. writeImage does not take the
 * semaphore itself, so loaders that must exclude each other hold lock() around it.
 */
#include "runtime/config/ZqShmConfig.h"

#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "runtime/base/Error.h"

namespace {
constexpr size_t kFirstSize = 4096;

// Reads errno, so it has to be called before any other call can change it.
string failure(const char *what, int key) {
    return string::format("%s for the configuration segment 0x%08x: %s", what,
                          static_cast<unsigned>(key), std::strerror(errno));
}

// delta -1 blocks while the semaphore is 0, and +1 gives it back. SEM_UNDO lets the kernel reverse
// the change when the process ends, so a holder that dies does not leave the others blocked.
int semaphoreOp(int semid, short delta) {
    struct sembuf op {
        0, delta, SEM_UNDO
    };
    for (;;) {
        if (semop(semid, &op, 1) == 0) return 0;
        if (errno != EINTR) return -1;
    }
}
}  // namespace

ZqShmConfig::ZqShmConfig(int key, int attachType, int, int) : key_(key), attachType_(attachType) {}

// The segment is detached but not removed, so a published image outlives the object that wrote it.
ZqShmConfig::~ZqShmConfig() {
    detachShm();
    if (locked_) unlock();
    // A private semaphore is nobody else's: it goes with this object.
    if (key_ == IPC_PRIVATE && semid_ >= 0) semctl(semid_, 0, IPC_RMID);
}

// The caller owns the result. When the identifier names no segment, key_ stays IPC_PRIVATE, which
// keeps exists() from searching by key.
ZqShmConfig *ZqShmConfig::forId(int shmid) {
    auto *segment = new ZqShmConfig();
    segment->shmid_ = shmid;
    struct shmid_ds ds {};
    if (segment->stat(ds)) segment->key_ = static_cast<int>(ds.shm_perm.__key);
    return segment;
}

bool ZqShmConfig::stat(struct shmid_ds &ds) {
    return shmid_ >= 0 && shmctl(shmid_, IPC_STAT, &ds) == 0;
}

// An identifier already held is not looked up again, even if its segment has since been removed;
// readStable resets shmid_ for that case.
bool ZqShmConfig::exists() {
    if (shmid_ < 0 && key_ != IPC_PRIVATE) shmid_ = shmget(key_, 0, 0);
    struct shmid_ds ds {};
    return stat(ds);
}

bool ZqShmConfig::create(size_t size, string &error) {
    // IPC_EXCL turns an existing segment into an error, so createdHere_ does mean that this object
    // made it. The incomplete mode keeps readers off until an image is in place.
    shmid_ = shmget(key_, size, IPC_CREAT | IPC_EXCL | kIncompleteMode);
    if (shmid_ < 0) {
        error = failure("shmget", key_);
        return false;
    }
    createdHere_ = true;
    return true;
}

// Locks do not nest: a second lock() does nothing, and one unlock() releases however many calls
// came before.
int ZqShmConfig::lock() {
    if (locked_) return 0;
    if (semid_ < 0) {
        if (attachType_ == kLoader) {
            // IPC_EXCL shows which process made the semaphore. The creator alone sets it to 1;
            // setting it again on an existing semaphore would free a lock that another loader
            // holds.
            semid_ = semget(key_, 1, IPC_CREAT | IPC_EXCL | 0600);
            if (semid_ >= 0) {
                if (semctl(semid_, 0, SETVAL, 1) != 0) return -1;
            } else if (errno == EEXIST) {
                semid_ = semget(key_, 1, 0);
            }
        } else if (key_ != IPC_PRIVATE) {
            semid_ = semget(key_, 1, 0);
        }
        if (semid_ < 0) return -1;
    }
    if (semaphoreOp(semid_, -1) != 0) return -1;
    locked_ = true;
    return 0;
}

int ZqShmConfig::unlock() {
    if (!locked_) return 0;
    // Cleared first, so the object counts as unlocked even when the semaphore operation fails.
    locked_ = false;
    return semaphoreOp(semid_, 1);
}

void ZqShmConfig::attachShm() {
    if (address_) return;
    if (shmid_ < 0) {
        string error;
        if (key_ != IPC_PRIVATE) shmid_ = shmget(key_, 0, 0);
        // errno means something here only after the shmget above, which a private key skips; hence
        // the key is tested first.
        if (shmid_ < 0 && attachType_ == kLoader && (key_ == IPC_PRIVATE || errno == ENOENT))
            create(kFirstSize, error);
        if (shmid_ < 0) throw new ZqError(errno, failure("shmget", key_).c_str());
    }
    struct shmid_ds ds {};
    if (!stat(ds)) throw new ZqError(errno, failure("shmctl", key_).c_str());
    void *at = shmat(shmid_, nullptr, attachType_ == kLoader ? 0 : SHM_RDONLY);
    // shmat reports failure as -1, not as a null pointer.
    if (at == reinterpret_cast<void *>(-1))
        throw new ZqError(errno, failure("shmat", key_).c_str());
    address_ = at;
    attachedSize_ = ds.shm_segsz;
}

void ZqShmConfig::detachShm() {
    if (!address_) return;
    shmdt(address_);
    address_ = nullptr;
    attachedSize_ = 0;
}

int ZqShmConfig::verifyShm() {
    if (!address_) return 0;
    // The size is tested first so that the comparison stays inside the segment.
    if (attachedSize_ >= sizeof(ShmImage::Header) &&
        std::memcmp(address_, ShmImage::kMagic, sizeof ShmImage::kMagic) == 0)
        return 1;
    return createdHere_ ? 1 : 0;
}

int ZqShmConfig::getShmPerm(struct ipc_perm &perm) {
    struct shmid_ds ds {};
    if (!stat(ds)) return -1;
    perm = ds.shm_perm;
    return 0;
}

int ZqShmConfig::setShmMode(int mode) {
    struct shmid_ds ds {};
    // IPC_SET writes owner, group and mode together, so the present values are fetched first and
    // kept.
    if (!stat(ds)) return -1;
    ds.shm_perm.mode = static_cast<unsigned short>(mode);
    return shmctl(shmid_, IPC_SET, &ds) == 0 ? 0 : -1;
}

int ZqShmConfig::writeImage(const ShmImage::Buffers &buffers, uint64_t sourceStamp, string &error) {
    if (buffers.size() != ShmImage::kBufferCount) {
        error = "an image has six buffers";
        return -1;
    }
    const std::vector<char> image = ShmImage::layout(buffers, sourceStamp, time(nullptr));
    try {
        attachShm();
    } catch (ZqError *e) {
        error = e->explain();
        delete e;
        return -1;
    }
    // The mode changes before any byte does: it stops readers that have yet to check it, while the
    // sequence covers those already copying.
    if (setShmMode(kIncompleteMode) != 0) {
        error = failure("shmctl IPC_SET", key_);
        return -1;
    }
    // A 10000-byte image does not fit a segment of kFirstSize, 4096 bytes, so a loader removes
    // that one and creates another of exactly 10000.
    if (image.size() > attachedSize_) {
        if (attachType_ != kLoader) {
            error = "the segment is too small for the image";
            return -1;
        }
        // Readers still attached keep the old segment until they let go.
        detachShm();
        shmctl(shmid_, IPC_RMID, nullptr);
        shmid_ = -1;
        if (!create(image.size(), error)) return -1;
        try {
            attachShm();
        } catch (ZqError *e) {
            error = e->explain();
            delete e;
            return -1;
        }
    }
    // The sequence goes odd before the first byte changes and even again
    // after the last, so that readers copying meanwhile know to retry.
    auto *segment = static_cast<ShmImage::Header *>(address_);
    const uint32_t before = __atomic_load_n(&segment->sequence, __ATOMIC_ACQUIRE);
    // A fresh, zero-filled segment goes 0, 1, 2. If an earlier writer stopped at 5, the OR keeps 5
    // and the finished image gets 6.
    const uint32_t writing = before | 1u;
    __atomic_store_n(&segment->sequence, writing, __ATOMIC_RELEASE);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // The image carries a sequence field of its own; copying it as laid out would overwrite the
    // odd number in mid-write, so the staged copy holds the odd value too.
    std::vector<char> staged = image;
    reinterpret_cast<ShmImage::Header *>(staged.data())->sequence = writing;
    std::memcpy(address_, staged.data(), staged.size());
    __atomic_store_n(&segment->sequence, writing + 1, __ATOMIC_RELEASE);
    if (setShmMode(kCompleteMode) != 0) {
        error = failure("shmctl IPC_SET", key_);
        return -1;
    }
    return 0;
}

// True means the outcome is final, and an empty copy then means failure; false means try again.
bool ZqShmConfig::copyStable(void *at, size_t segmentSize, std::vector<char> &copy,
                             string &why) {
    const auto *segment = static_cast<const ShmImage::Header *>(at);
    copy.clear();
    if (std::memcmp(segment->magic, ShmImage::kMagic, sizeof ShmImage::kMagic) != 0) {
        why = "the segment holds no configuration image";
        return true;
    }
    const uint32_t first = __atomic_load_n(&segment->sequence, __ATOMIC_ACQUIRE);
    if (first & 1u) return false;
    ShmImage::Header h;
    // The header is checked and used from this one local copy, so totalSize cannot change between
    // the check and the memcpy.
    std::memcpy(&h, at, sizeof h);
    if (!ShmImage::checkHeader(h, segmentSize, why)) {
        copy.clear();
    } else {
        copy.resize(h.totalSize);
        std::memcpy(copy.data(), at, h.totalSize);
    }
    // Keeps the reads of the image ahead of the second look at the sequence. A header that looked
    // unsound during a rewrite is also retried, because the sequence has moved.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return __atomic_load_n(&segment->sequence, __ATOMIC_ACQUIRE) == first;
}

int ZqShmConfig::readStable(std::vector<char> &copy, string &why) {
    const time_t deadline = time(nullptr) + kWaitSeconds;
    for (;;) {
        struct shmid_ds ds {};
        if (!exists() || !stat(ds)) {
            // A loader that outgrew the segment put a new one under the key.
            if (key_ != IPC_PRIVATE && shmid_ >= 0) {
                // Forgetting the old identifier makes exists() search by key again.
                shmid_ = -1;
                if (exists() && stat(ds)) continue;
            }
            why = "there is no configuration segment";
            return -1;
        }
        if (ds.shm_perm.uid != 0 && ds.shm_perm.uid != geteuid()) {
            why = string::format("the segment belongs to user %u, not to root",
                                 static_cast<unsigned>(ds.shm_perm.uid));
            return -1;
        }
        if (ds.shm_segsz < sizeof(ShmImage::Header)) {
            why = "the segment is smaller than an image header";
            return -1;
        }
        // The mask drops the status bits the kernel keeps above the permissions, such as the mark
        // of a segment awaiting removal.
        const bool complete = (ds.shm_perm.mode & 0777) == kCompleteMode;
        if (complete) {
            void *at = shmat(shmid_, nullptr, SHM_RDONLY);
            if (at == reinterpret_cast<void *>(-1)) {
                why = failure("shmat", key_);
                return -1;
            }
            const bool stable = copyStable(at, ds.shm_segsz, copy, why);
            shmdt(at);
            if (stable) return copy.empty() ? -1 : 0;
        } else {
            why = string::format("the segment is not complete (mode %03o)",
                                 ds.shm_perm.mode & 0777);
        }
        // A loader is at work: its image is complete within moments.
        if (time(nullptr) >= deadline) {
            if (complete)
                why = "the segment was being rewritten throughout the wait";
            return -1;
        }
        struct timespec pause {
            0, 2 * 1000 * 1000
        };
        nanosleep(&pause, nullptr);
    }
}

bool ZqShmConfig::readImage(ShmImage::Buffers &buffers, uint64_t &sourceStamp, string &why) {
    std::vector<char> copy;
    if (readStable(copy, why) != 0) return false;
    // The checksum is checked over the copy: a foreign writer shows there.
    return ShmImage::split(copy, buffers, sourceStamp, why);
}

// Goes through the full read and its checks, so a stamp counts only when its whole image can be
// read; the buffers are thrown away.
bool ZqShmConfig::imageStamp(uint64_t &sourceStamp) {
    ShmImage::Buffers buffers;
    string why;
    return readImage(buffers, sourceStamp, why);
}
