// ZqShmConfig: the System V shared-memory segment that holds a machine's
// configuration image (ShmImage), with the System V semaphore of the same
// key that serialises the configuration loaders of the machine.
//
// The segment's mode tells its state: 0700 while it is being written or
// removed, 0744 once an image is complete. Readers take only a complete
// segment owned by root or by their own effective user.
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdint>
#include <vector>

#include "runtime/base/String.h"
#include "runtime/config/ShmImage.h"

class ZqShmConfig {
public:
    static constexpr int kCompleteMode = 0744;
    static constexpr int kIncompleteMode = 0700;
    // Attach types.
    static constexpr int kReader = 0;
    static constexpr int kLoader = 1;
    // How long a reader waits for a loader that is writing the image.
    static constexpr int kWaitSeconds = 2;

    // A segment object for key; nothing is opened yet. The loader's
    // object creates the segment and the semaphore when they are missing.
    ZqShmConfig(int key, int attachType, int unused1 = 0, int unused2 = 0);
    // Detaches, and releases the lock when it is held.
    ~ZqShmConfig();
    ZqShmConfig(const ZqShmConfig &) = delete;
    ZqShmConfig &operator=(const ZqShmConfig &) = delete;

    // The segment of an identifier (the loader's walk over the machine's
    // segments); exists() is false when there is no such segment.
    static ZqShmConfig *forId(int shmid);

    int key() const { return key_; }
    int id() const { return shmid_; }
    // Whether a segment is there under the key (or the identifier).
    bool exists();

    // The loaders' semaphore, taken for exclusive use; 0 on success, -1
    // when it cannot be made or taken.
    int lock();
    int unlock();

    // Attaches (the loader: creating a segment of one page when there is
    // none). Throws a ZqError* when that fails.
    void attachShm();
    void detachShm();
    // Nonzero when the attached segment is one this system can use: it
    // holds an image header, or it is the empty segment this object made.
    int verifyShm();
    int getShmPerm(struct ipc_perm &perm);
    int setShmMode(int mode);

    // Writes the image of buffers: marks the segment incomplete, makes it
    // large enough (a loader's segment that is too small is replaced under
    // the same key), writes, and marks it complete. 0 on success, -1 with
    // error set.
    int writeImage(const ShmImage::Buffers &buffers, uint64_t sourceStamp, string &error);
    // Copies the image out of a complete segment and checks it; a segment
    // that a loader is rewriting is waited for (kWaitSeconds at most), so
    // the copy is the old image or the new one. False with why when the
    // segment is missing, incomplete, foreign or corrupt.
    bool readImage(ShmImage::Buffers &buffers, uint64_t &sourceStamp, string &why);
    // The source stamp of the complete image in the segment; false when
    // there is none to read.
    bool imageStamp(uint64_t &sourceStamp);

private:
    ZqShmConfig() = default;
    bool stat(struct shmid_ds &ds);
    bool create(size_t size, string &error);
    // One copy of the image between two equal even write sequences; false
    // when a loader was writing (copy is then to be retried). An image
    // whose header is unsound gives an empty copy and why.
    static bool copyStable(void *at, size_t segmentSize, std::vector<char> &copy, string &why);
    // Copies a complete image out, waiting out a loader at work; 0 or -1
    // with why.
    int readStable(std::vector<char> &copy, string &why);

    int key_ = IPC_PRIVATE;
    int attachType_ = kReader;
    int shmid_ = -1;
    int semid_ = -1;
    bool locked_ = false;
    bool createdHere_ = false;
    void *address_ = nullptr;
    size_t attachedSize_ = 0;
};
