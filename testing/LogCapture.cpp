#include "testing/LogCapture.h"

#include <algorithm>

#include "runtime/base/Log.h"

namespace {
// Owned by the logging module once installed; writes into the capture's
// shared record, which outlives it.
class CapturePrinter : public Printer {
public:
    explicit CapturePrinter(LogCapture::Shared *shared) : shared_(shared) {}

protected:
    void write(const char *text, int length) override {
        std::lock_guard<std::mutex> guard(shared_->lock);
        shared_->lines.emplace_back(text, static_cast<size_t>(length));
    }

private:
    LogCapture::Shared *shared_;
};
}  // namespace

LogCapture::LogCapture(uint64_t debugFlags) : shared_(new Shared) {
    auto *printer = new CapturePrinter(shared_);
    printer->setDebugFlags(debugFlags);
    Printer::setDefPrinter(printer);
}

LogCapture::~LogCapture() {
    Printer::setDefPrinter(nullptr);
    delete shared_;
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> guard(shared_->lock);
    return shared_->lines;
}

bool LogCapture::has(const std::string &text) const {
    std::vector<std::string> all = lines();
    return std::find(all.begin(), all.end(), text) != all.end();
}
