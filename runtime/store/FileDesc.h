// FileDesc: an open file descriptor owned by one object, with the reads and
// writes the stores use. Every operation answers -1 with errno set on
// failure; write() and read() carry on over short transfers and EINTR.
#pragma once

#include <sys/types.h>

#include <memory>

class FileDesc {
  public:
    explicit FileDesc(int fd) : fd_(fd) {}
    ~FileDesc();
    FileDesc(const FileDesc &) = delete;
    FileDesc &operator=(const FileDesc &) = delete;

    // The file opened with open(2)'s flags and mode (close-on-exec added),
    // or null with errno set.
    static std::unique_ptr<FileDesc> open(const char *path, int flags, mode_t mode = 0);

    int fd() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }

    // Reads up to n bytes; 0 only at end of file.
    long read(void *buf, long n);
    // Reads exactly n bytes; -1 (errno EIO at a premature end) otherwise.
    long readFully(void *buf, long n);
    // Writes all n bytes or answers -1.
    long write(const void *buf, long n);
    // Data (and the size needed to read it) on stable storage.
    int sync();
    int close();
    // Gives the descriptor up without closing it.
    int detach_fd();

  private:
    int fd_;
};

// Writes all n bytes to fd (over short writes and EINTR), or answers -1.
long writeAll(int fd, const void *buf, long n);

// Removes the file; 0 when it is gone (or was never there), -1 with errno.
int removeFile(const char *path);

// Makes the names in a directory durable (after a create, rename or unlink
// in it); 0 or -1 with errno.
int syncDirectoryOf(const char *path);
