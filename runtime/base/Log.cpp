#include "runtime/base/Log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include "runtime/base/Catalog.h"

namespace {
std::mutex defLock;
std::unique_ptr<Printer> defaultPrinter;
PrinterToStderr *fallbackPrinter() {
    static PrinterToStderr printer;
    return &printer;
}
std::atomic<Printer *> current{nullptr};
char progName[64] = "tarvex";

// The conversions of a format in order ("sdld" for "%s %d %ld"), so that a
// catalog text is used only when it takes the same arguments as the
// built-in one.
std::string conversions(const char *fmt) {
    std::string out;
    for (const char *p = fmt; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        while (*p && !std::strchr("diouxXeEfFgGaAcspn", *p)) {
            if (std::strchr("hlLqjzt", *p)) out += *p;
            ++p;
        }
        if (!*p) break;
        out += *p;
    }
    return out;
}

const char *chooseFormat(int set, int number, const char *fallback) {
    const char *text = Catalog::text(set, number, fallback);
    if (text == fallback || conversions(text) == conversions(fallback)) return text;
    return fallback;
}
}  // namespace

Printer::Printer() = default;
Printer::~Printer() = default;

void Printer::print(const char *text, int length) {
    std::lock_guard<std::mutex> guard(writeLock_);
    write(text, length);
}

Printer *Printer::defPrinter() {
    Printer *p = current.load(std::memory_order_acquire);
    return p ? p : fallbackPrinter();
}

void Printer::setDefPrinter(Printer *printer) {
    std::lock_guard<std::mutex> guard(defLock);
    current.store(printer, std::memory_order_release);
    // The previous printer is kept alive until the next change so that a
    // thread still writing through it does not touch freed memory.
    static std::unique_ptr<Printer> previous;
    previous = std::move(defaultPrinter);
    defaultPrinter.reset(printer);
}

void PrinterToStdout::write(const char *text, int length) {
    fwrite(text, 1, static_cast<size_t>(length), stdout);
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
    if (maxBytes_ > 0 && size_ + length > maxBytes_ && size_ > 0) rotate();
    if (!file_) return;
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[32];
    size_t n = strftime(stamp, sizeof stamp, "%m/%d %H:%M:%S ", &local);
    fwrite(stamp, 1, n, file_);
    fwrite(text, 1, static_cast<size_t>(length), file_);
    fflush(file_);
    size_ += static_cast<long>(n) + length;
}

void setProgramName(const char *name) {
    if (!name) return;
    const char *base = std::strrchr(name, '/');
    snprintf(progName, sizeof progName, "%s", base ? base + 1 : name);
}

const char *programName() { return progName; }

void vdprintfx(uint64_t flags, int set, int number, const char *fmt, va_list ap) {
    if (!fmt) return;
    Printer *printer = Printer::defPrinter();
    const char *format = set >= 0 ? chooseFormat(set, number, fmt) : fmt;
    string text = string::vformat(format, ap);
    LogBuffer &buffer = LogBuffer::instance();
    if (buffer.wants(flags)) buffer.add(text.c_str(), text.length());
    if (printer->wants(flags)) printer->print(text.c_str(), text.length());
}

void dprintfx(uint64_t flags, const char *fmt, ...) {
    // Neither printed nor kept: skip the formatting.
    if (!Printer::defPrinter()->wants(flags) && !LogBuffer::instance().wants(flags)) return;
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
    out = string::vformat(chooseFormat(set, number, fmt), ap);
    va_end(ap);
}

LogBuffer &LogBuffer::instance() {
    static LogBuffer buffer;
    return buffer;
}

void LogBuffer::setCapacity(size_t lines) {
    std::lock_guard<std::mutex> guard(lock_);
    capacity_ = lines;
    while (lines_.size() > capacity_) lines_.pop_front();
}

void LogBuffer::add(const char *text, int length) {
    std::lock_guard<std::mutex> guard(lock_);
    if (capacity_ == 0) return;
    if (lines_.size() >= capacity_) lines_.pop_front();
    lines_.emplace_back(text, static_cast<size_t>(length));
}

size_t LogBuffer::size() {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_.size();
}

int LogBuffer::dumpToFile(const char *path) {
    std::lock_guard<std::mutex> guard(lock_);
    FILE *f = fopen(path, "a");
    if (!f) return -1;
    for (const auto &line : lines_) fwrite(line.data(), 1, line.size(), f);
    int rc = fclose(f) == 0 ? 0 : -1;
    return rc;
}

int dumpLogsToFile(const char *path) { return LogBuffer::instance().dumpToFile(path); }
