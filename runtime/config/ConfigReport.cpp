/*
 * Logs each finding and appends it to one list. warnings() is the list size minus the refusal
 * count, so an entry of severity Refusal must also raise refusals_.
 */
#include "runtime/config/ConfigReport.h"

#include "runtime/base/Log.h"

namespace {
string where(const string &file, int line) {
    if (file.empty()) return "configuration";
    // Line numbers start at 1; 0 or less means the finding concerns the whole file, so no number
    // is printed.
    if (line <= 0) return file;
    return string::format("%s, line %d", file.c_str(), line);
}
}  // namespace

void ConfigReport::warn(const string &file, int line, const string &keyword, const string &text) {
    entries_.push_back({Severity::Warning, file, line, keyword, text});
    dprintfx(D::ALWAYS, "%s: %s: %s\n", programName(), where(file, line).c_str(), text.c_str());
}

void ConfigReport::refuse(const string &file, int line, const string &text) {
    entries_.push_back({Severity::Refusal, file, line, string(), text});
    ++refusals_;
    dprintfx(D::ALWAYS, "%s: %s: configuration refused: %s\n", programName(),
             where(file, line).c_str(), text.c_str());
}
