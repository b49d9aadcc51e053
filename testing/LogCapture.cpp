/*
 * Gathers log lines by standing in as the process's default printer; printer and capture hold one
 * locked record, so lines logged on other threads can be read back here.
 */
#include "testing/LogCapture.h"

#include <algorithm>

#include "runtime/base/Log.h"

namespace {
// Owned by the logging module once installed; writes into the record it
// shares with the capture.
class CapturePrinter : public Printer {
public:
    explicit CapturePrinter(std::shared_ptr<LogCapture::Shared> shared)
        : shared_(std::move(shared)) {}

protected:
    void write(const char *text, int length) override {
        std::lock_guard<std::mutex> guard(shared_->lock);
        shared_->lines.emplace_back(text, static_cast<size_t>(length));
    }

private:
    std::shared_ptr<LogCapture::Shared> shared_;
};
}  // namespace

LogCapture::LogCapture(uint64_t debugFlags) : shared_(std::make_shared<Shared>()) {
    auto *printer = new CapturePrinter(shared_);
    // The flags are set before the printer is installed, so no line meets it with its initial
    // ones.
    printer->setDebugFlags(debugFlags);
    Printer::setDefPrinter(printer);
}

LogCapture::~LogCapture() { Printer::setDefPrinter(nullptr); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> guard(shared_->lock);
    return shared_->lines;
}

bool LogCapture::has(const std::string &text) const {
    // Searches a copy, so writers are held up only while the lines are copied.
    std::vector<std::string> all = lines();
    return std::find(all.begin(), all.end(), text) != all.end();
}
