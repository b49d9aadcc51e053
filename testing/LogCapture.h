// Collects the log lines written while it lives, for tests that check the
// messages a component logs. It installs itself as the process's default
// printer and restores the built-in one when it goes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class LogCapture {
public:
    explicit LogCapture(uint64_t debugFlags);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> lines() const;
    // True when some line equals text exactly.
    bool has(const std::string &text) const;

    struct Shared {
        std::mutex lock;
        std::vector<std::string> lines;
    };

private:
    // Shared with the printer: a thread still writing through the printer
    // after the capture has gone writes into a record that still exists.
    std::shared_ptr<Shared> shared_;
};
