// Shared pieces of the configuration tests: a scratch directory for the
// files a test writes, and a printer that keeps what is logged.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "runtime/base/Log.h"
#include "runtime/config/ConfigReport.h"

class ScratchDir {
public:
    ScratchDir() {
        char pattern[] = "/tmp/tarvex-config-XXXXXX";
        const char *made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        path_ = made ? made : "/tmp";
    }
    ~ScratchDir() {
        std::string cmd = "rm -rf '" + path_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return path_; }
    // Writes text into the named file of the directory; answers its path.
    std::string write(const std::string &name, const std::string &text) const {
        std::string full = path_ + "/" + name;
        std::ofstream out(full, std::ios::trunc);
        out << text;
        EXPECT_TRUE(out.good()) << full;
        return full;
    }

private:
    std::string path_;
};

// Keeps every line logged while it is the default printer.
class CapturePrinter : public Printer {
public:
    std::string text() {
        std::lock_guard<std::mutex> guard(lock_);
        return text_;
    }

protected:
    void write(const char *text, int length) override {
        std::lock_guard<std::mutex> guard(lock_);
        text_.append(text, static_cast<size_t>(length));
    }

private:
    std::mutex lock_;
    std::string text_;
};

// Installs a capturing printer for the scope (the previous default is the
// built-in one again afterwards).
class LogCapture {
public:
    LogCapture() : printer_(new CapturePrinter) { Printer::setDefPrinter(printer_); }
    ~LogCapture() { Printer::setDefPrinter(nullptr); }
    std::string text() { return printer_->text(); }

private:
    CapturePrinter *printer_;  // owned by the printer registry
};

inline bool mentions(const ConfigReport &report, const std::string &needle) {
    for (const ConfigReport::Entry &e : report.entries())
        if (std::string(e.text.c_str()).find(needle) != std::string::npos) return true;
    return false;
}
