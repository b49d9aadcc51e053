// Logging: every message goes through dprintfx(flags, ...). The 64-bit flags
// name debug categories; a message is written when they meet the default
// printer's debug flags (category 1 is always on). The four-argument form
// takes a message-catalog set and number and uses the catalog's text when
// the catalog has one, the built-in format otherwise.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/base/String.h"

namespace D {
// Debug categories used throughout the system.
constexpr uint64_t ALWAYS = 0x1;
constexpr uint64_t ERROR = 0x2;
constexpr uint64_t LOCKS = 0x20;
constexpr uint64_t CATALOG = 0x80;
constexpr uint64_t XDR = 0x40;
constexpr uint64_t ROUTE = 0x400;
constexpr uint64_t MACHINE = 0x10000;
constexpr uint64_t GENERAL = 0x20000;
constexpr uint64_t JOBFLOW = 0x100000;
constexpr uint64_t HIERARCHICAL = 0x200000;
constexpr uint64_t JOBQUEUE = 0x1000000;
constexpr uint64_t HEARTBEAT = 0x2000000;
constexpr uint64_t REFCOUNT = 0x200000000ULL;
constexpr uint64_t MULTICLUSTER = 0x800000000ULL;
constexpr uint64_t COMMAND = 0x20000000000ULL;
constexpr uint64_t PARALLEL = 0x80000000000ULL;
}  // namespace D

// Destination of log lines. Each printer carries the debug flags it accepts
// and an option word; the process has one default printer.
class Printer {
public:
    Printer();
    virtual ~Printer();

    uint64_t debugFlags() const { return debugFlags_; }
    void setDebugFlags(uint64_t flags);
    bool wants(uint64_t flags) const { return (flags & ~D::CATALOG) & debugFlags_; }
    int options() const { return options_; }
    void setOptions(int options) { options_ = options; }

    // Writes one formatted message (already in its final text).
    void print(const char *text, int length);
    // Writes the messages in order, each as print would, flushed once:
    // message i is text[ends[i-1], ends[i]) (from 0 for the first).
    void printAll(const std::string &text, const std::vector<size_t> &ends);

    // The process default. The reference keeps the printer alive while the
    // caller uses it, even when another thread installs a new default.
    static std::shared_ptr<Printer> defPrinter();
    // Installs printer as the process default and takes ownership; null
    // restores the built-in standard-error printer. The previous printer
    // goes once the last thread using it lets go of it.
    static void setDefPrinter(Printer *printer);

protected:
    virtual void write(const char *text, int length) = 0;
    // Hands what write buffered to the destination.
    virtual void flush() {}

private:
    // Lines given while another thread writes are queued and written by one
    // thread in one go, so a write that waits for the disk holds up each
    // queued line once rather than once per line before it.
    void writeQueued(std::unique_lock<std::mutex> &queue, uint64_t line);

    std::mutex queueLock_;
    std::string queuedText_;
    std::vector<size_t> queuedEnds_;
    uint64_t queuedCount_ = 0;  // lines given so far
    // Of those, lines on the destination; read without the queue's lock.
    std::atomic<uint64_t> writtenCount_{0};
    // Counts the writes ended, waited on without the queue's lock: the
    // threads whose lines a write took return from its end without
    // queueing on that lock one after the other.
    std::atomic<uint32_t> writesEnded_{0};
    bool writing_ = false;
    std::mutex writeLock_;
    uint64_t debugFlags_ = D::ALWAYS;
    int options_ = 0;
};

class PrinterToStdout : public Printer {
protected:
    void write(const char *text, int length) override;
    void flush() override;
};

class PrinterToStderr : public Printer {
protected:
    void write(const char *text, int length) override;
};

// Appends to a log file, each line stamped with the local time. When the file
// grows past maxBytes it is renamed to "<path>.old" and a new one is started.
class PrinterToFile : public Printer {
public:
    PrinterToFile(const char *path, long maxBytes, bool truncateOnOpen);
    ~PrinterToFile() override;
    bool isOpen() const { return file_ != nullptr; }
    const string &path() const { return path_; }

protected:
    void write(const char *text, int length) override;
    void flush() override;

private:
    void rotate();
    string path_;
    long maxBytes_;
    long size_ = 0;
    FILE *file_ = nullptr;
    // The stamp of the second last written, kept for the lines after it.
    time_t stampSecond_ = -1;
    char stamp_[32] = {};
    size_t stampLength_ = 0;
};

// The process name that messages begin with ("%1$s: 7613-010 ...").
void setProgramName(const char *name);
const char *programName();

void dprintfx(uint64_t flags, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Whether a line of these flags is written or kept anywhere: what is made
// only for such a line need not be made otherwise.
bool logWants(uint64_t flags);
void dprintfx(uint64_t flags, int set, int number, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void vdprintfx(uint64_t flags, int set, int number, const char *fmt, va_list ap)
    __attribute__((format(printf, 4, 0)));
// Formats into out (replacing its text) by the same rules, without printing.
void dprintfToBuf(string &out, uint64_t flags, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void dprintfToBuf(string &out, uint64_t flags, int set, int number, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

// While a LogBatch lives, the lines its thread prints are gathered and
// written together when it ends (or once many have gathered), each as it
// would have been written alone: one write for a burst of lines, such as
// one line per job when every job is released at shutdown.
class LogBatch {
public:
    LogBatch();
    ~LogBatch();
    LogBatch(const LogBatch &) = delete;
    LogBatch &operator=(const LogBatch &) = delete;

private:
    LogBatch *outer_;
};

// The last lines logged, kept in memory whatever the debug flags, so that a
// fatal exit can leave them behind.
class LogBuffer {
public:
    static LogBuffer &instance();
    void setCapacity(size_t lines);
    // The categories kept, independent of what the printer writes.
    void setDebugFlags(uint64_t flags) { flags_ = flags | D::ALWAYS; }
    bool wants(uint64_t flags) const { return (flags & ~D::CATALOG) & flags_; }
    void add(const char *text, int length);
    // Writes the buffered lines to path; 0 on success, -1 on failure.
    int dumpToFile(const char *path);
    size_t size();

private:
    std::mutex lock_;
    // A ring of the last lines, oldest at first_: a line overwrites the
    // oldest in place, reusing its storage.
    std::vector<std::string> lines_;
    size_t first_ = 0;
    size_t count_ = 0;
    size_t capacity_ = 2000;
    std::atomic<uint64_t> flags_{D::ALWAYS | D::ERROR};
};

int dumpLogsToFile(const char *path);
