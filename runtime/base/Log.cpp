#include "runtime/base/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "runtime/base/Catalog.h"
#include "runtime/sync/Futex.h"

namespace {
// Both never destroyed: a detached thread may still log while the process
// exits.
const std::shared_ptr<Printer> &fallbackPrinter() {
    static auto *printer = new std::shared_ptr<Printer>(std::make_shared<PrinterToStderr>());
    return *printer;
}
std::atomic<std::shared_ptr<Printer>> &current() {
    static auto *installed = new std::atomic<std::shared_ptr<Printer>>();
    return *installed;
}
// The debug flags of the default printer, so that a line it does not take
// costs no reference to it; kept by setDefPrinter and setDebugFlags under
// flagsLock, which know the default by its address.
std::mutex flagsLock;
const Printer *defaultIdentity = nullptr;
std::atomic<uint64_t> defaultFlags{D::ALWAYS};
char progName[64] = "tarvex";
}  // namespace

Printer::Printer() = default;
Printer::~Printer() = default;

void Printer::print(const char *text, int length) {
    std::unique_lock<std::mutex> queue(queueLock_);
    queuedText_.append(text, static_cast<size_t>(length));
    queuedEnds_.push_back(queuedText_.size());
    writeQueued(queue, ++queuedCount_);
}

void Printer::printAll(const std::string &text, const std::vector<size_t> &ends) {
    if (ends.empty()) return;
    std::unique_lock<std::mutex> queue(queueLock_);
    const size_t base = queuedText_.size();
    queuedText_.append(text, 0, ends.back());
    for (size_t end : ends) queuedEnds_.push_back(base + end);
    queuedCount_ += ends.size();
    writeQueued(queue, queuedCount_);
}

// Returns once line is on the destination (with the queue's lock given
// up). The thread that finds nobody writing writes everything queued, up
// to and including its own line; a thread whose line came meanwhile takes
// over once that write ends.
void Printer::writeQueued(std::unique_lock<std::mutex> &queue, uint64_t line) {
    for (;;) {
        if (writtenCount_.load(std::memory_order_acquire) >= line) break;
        if (writing_) {
            // A write is on: its end counts under the lock, so a wait for
            // the count seen here cannot miss it.
            const uint32_t ends = writesEnded_.load(std::memory_order_relaxed);
            queue.unlock();
            Futex::wait(writesEnded_, ends);
            if (writtenCount_.load(std::memory_order_acquire) >= line) return;
            queue.lock();
            continue;
        }
        writing_ = true;
        std::string text;
        std::vector<size_t> ends;
        text.swap(queuedText_);
        ends.swap(queuedEnds_);
        const uint64_t upTo = queuedCount_;
        queue.unlock();
        {
            std::lock_guard<std::mutex> guard(writeLock_);
            size_t from = 0;
            for (size_t end : ends) {
                write(text.data() + from, static_cast<int>(end - from));
                from = end;
            }
            flush();
        }
        queue.lock();
        writtenCount_.store(upTo, std::memory_order_release);
        writing_ = false;
        writesEnded_.fetch_add(1, std::memory_order_release);
        queue.unlock();
        Futex::wake(writesEnded_, INT_MAX);
        return;
    }
    queue.unlock();
}

std::shared_ptr<Printer> Printer::defPrinter() {
    std::shared_ptr<Printer> p = current().load(std::memory_order_acquire);
    return p ? p : fallbackPrinter();
}

void Printer::setDefPrinter(Printer *printer) {
    std::lock_guard<std::mutex> guard(flagsLock);
    const Printer *now = printer ? printer : fallbackPrinter().get();
    current().store(std::shared_ptr<Printer>(printer), std::memory_order_release);
    defaultIdentity = now;
    defaultFlags.store(now->debugFlags(), std::memory_order_relaxed);
}

void Printer::setDebugFlags(uint64_t flags) {
    std::lock_guard<std::mutex> guard(flagsLock);
    debugFlags_ = flags | D::ALWAYS;
    const Printer *now = defaultIdentity ? defaultIdentity : fallbackPrinter().get();
    if (now == this) defaultFlags.store(debugFlags_, std::memory_order_relaxed);
}

void PrinterToStdout::write(const char *text, int length) {
    fwrite(text, 1, static_cast<size_t>(length), stdout);
}

void PrinterToStdout::flush() {
    fflush(stdout);
}

void PrinterToStderr::write(const char *text, int length) {
    fwrite(text, 1, static_cast<size_t>(length), stderr);
}

PrinterToFile::PrinterToFile(const char *path, long maxBytes, bool truncateOnOpen)
    : path_(path), maxBytes_(maxBytes) {
    file_ = fopen(path, truncateOnOpen ? "w" : "a");
    if (file_) {
        struct stat st;
        if (fstat(fileno(file_), &st) == 0) size_ = st.st_size;
    }
}

PrinterToFile::~PrinterToFile() {
    if (file_) fclose(file_);
}

void PrinterToFile::rotate() {
    fclose(file_);
    string old = path_ + ".old";
    rename(path_.c_str(), old.c_str());
    file_ = fopen(path_.c_str(), "w");
    size_ = 0;
}

void PrinterToFile::write(const char *text, int length) {
    if (!file_) return;
    time_t now = time(nullptr);
    if (now != stampSecond_) {
        struct tm local;
        localtime_r(&now, &local);
        stampLength_ = strftime(stamp_, sizeof stamp_, "%m/%d %H:%M:%S ", &local);
        stampSecond_ = now;
    }
    const char *stamp = stamp_;
    size_t n = stampLength_;
    // The stamp counts towards the size, so the file stays within maxBytes.
    if (maxBytes_ > 0 && size_ + static_cast<long>(n) + length > maxBytes_ && size_ > 0) rotate();
    if (!file_) return;
    fwrite(stamp, 1, n, file_);
    fwrite(text, 1, static_cast<size_t>(length), file_);
    size_ += static_cast<long>(n) + length;
}

void PrinterToFile::flush() {
    if (file_) fflush(file_);
}

void setProgramName(const char *name) {
    if (!name) return;
    const char *base = std::strrchr(name, '/');
    snprintf(progName, sizeof progName, "%s", base ? base + 1 : name);
}

const char *programName() { return progName; }

namespace {
// The lines of this thread's innermost LogBatch, one after the other, where
// each ends, and the batch.
thread_local std::string batchedText;
thread_local std::vector<size_t> batchedEnds;
thread_local LogBatch *currentBatch = nullptr;
// Lines a batch gathers before it writes them.
constexpr size_t kBatchLines = 4096;

void writeBatch() {
    if (batchedEnds.empty()) return;
    Printer::defPrinter()->printAll(batchedText, batchedEnds);
    batchedText.clear();
    batchedEnds.clear();
}

// A line formatted on the stack when it fits, which most do.
class FormattedLine {
  public:
    FormattedLine(const char *fmt, va_list ap) {
        va_list copy;
        va_copy(copy, ap);
        int n = std::vsnprintf(stack_, sizeof stack_, fmt, copy);
        va_end(copy);
        if (n < 0) return;
        length_ = n;
        if (static_cast<size_t>(n) < sizeof stack_) return;
        heap_ = string::vformat(fmt, ap);
        text_ = heap_.c_str();
        length_ = heap_.length();
    }
    const char *text() const { return text_; }
    int length() const { return length_; }

  private:
    char stack_[512];
    const char *text_ = stack_;
    int length_ = 0;
    string heap_;
};
}  // namespace

LogBatch::LogBatch() : outer_(currentBatch) {
    currentBatch = this;
}

LogBatch::~LogBatch() {
    currentBatch = outer_;
    if (!currentBatch) writeBatch();
}

void vdprintfx(uint64_t flags, int set, int number, const char *fmt, va_list ap) {
    if (!fmt) return;
    LogBuffer &buffer = LogBuffer::instance();
    const bool printed = (flags & ~D::CATALOG) & defaultFlags.load(std::memory_order_relaxed);
    if (!printed && !buffer.wants(flags)) return;
    const char *format = set >= 0 ? Catalog::format(set, number, fmt) : fmt;
    FormattedLine text(format, ap);
    if (buffer.wants(flags)) buffer.add(text.text(), text.length());
    if (!printed) return;
    if (currentBatch) {
        batchedText.append(text.text(), static_cast<size_t>(text.length()));
        batchedEnds.push_back(batchedText.size());
        if (batchedEnds.size() >= kBatchLines) writeBatch();
        return;
    }
    // Held for the write: a printer replaced meanwhile lives until it ends.
    std::shared_ptr<Printer> printer = Printer::defPrinter();
    if (printer->wants(flags)) printer->print(text.text(), text.length());
}

bool logWants(uint64_t flags) {
    return ((flags & ~D::CATALOG) & defaultFlags.load(std::memory_order_relaxed)) ||
           LogBuffer::instance().wants(flags);
}

void dprintfx(uint64_t flags, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vdprintfx(flags, -1, 0, fmt, ap);
    va_end(ap);
}

void dprintfx(uint64_t flags, int set, int number, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vdprintfx(flags, set, number, fmt, ap);
    va_end(ap);
}

void dprintfToBuf(string &out, uint64_t flags, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    out = string::vformat(fmt, ap);
    va_end(ap);
}

void dprintfToBuf(string &out, uint64_t flags, int set, int number, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    out = string::vformat(Catalog::format(set, number, fmt), ap);
    va_end(ap);
}

LogBuffer &LogBuffer::instance() {
    // Never destroyed: detached threads may still log while the process
    // exits.
    static LogBuffer *buffer = new LogBuffer;
    return *buffer;
}

void LogBuffer::setCapacity(size_t lines) {
    std::lock_guard<std::mutex> guard(lock_);
    // The newest lines that fit, oldest first.
    std::vector<std::string> kept;
    const size_t keep = std::min(count_, lines);
    kept.reserve(keep);
    for (size_t i = count_ - keep; i < count_; ++i)
        kept.push_back(std::move(lines_[(first_ + i) % lines_.size()]));
    lines_ = std::move(kept);
    first_ = 0;
    count_ = keep;
    capacity_ = lines;
}

void LogBuffer::add(const char *text, int length) {
    std::lock_guard<std::mutex> guard(lock_);
    if (capacity_ == 0) return;
    if (lines_.size() < capacity_) {
        lines_.emplace_back(text, static_cast<size_t>(length));
        ++count_;
        return;
    }
    // Full: the oldest line's storage takes the new one.
    lines_[first_].assign(text, static_cast<size_t>(length));
    first_ = (first_ + 1) % lines_.size();
}

size_t LogBuffer::size() {
    std::lock_guard<std::mutex> guard(lock_);
    return count_;
}

int LogBuffer::dumpToFile(const char *path) {
    std::lock_guard<std::mutex> guard(lock_);
    // Dumps go to names anyone can foresee ("/tmp/<program>.fatal.<pid>"),
    // often as root: the lines go to a new file (O_EXCL|O_NOFOLLOW, so
    // nothing planted is written through) that is renamed over the name,
    // which replaces a link rather than following it.
    for (int attempt = 0; attempt < 100; ++attempt) {
        string temp = string::format("%s.%d.%d", path, static_cast<int>(getpid()), attempt);
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return -1;
        FILE *f = fdopen(fd, "w");
        if (!f) {
            close(fd);
            unlink(temp.c_str());
            return -1;
        }
        bool ok = true;
        for (size_t i = 0; i < count_; ++i) {
            const std::string &line = lines_[(first_ + i) % lines_.size()];
            ok = fwrite(line.data(), 1, line.size(), f) == line.size() && ok;
        }
        ok = fclose(f) == 0 && ok;
        if (ok && rename(temp.c_str(), path) == 0) return 0;
        unlink(temp.c_str());
        return -1;
    }
    return -1;
}

int dumpLogsToFile(const char *path) { return LogBuffer::instance().dumpToFile(path); }
