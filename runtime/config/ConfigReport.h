// What reading a configuration found wrong. Every entry is logged when it
// is added (always, naming the file, the line and the keyword) and kept, so
// that the caller can show or test them. A warning means the line or value
// was ignored and the default used; a refusal means the whole configuration
// is refused.
#pragma once

#include <vector>

#include "runtime/base/String.h"

class ConfigReport {
public:
    enum class Severity { Warning, Refusal };

    struct Entry {
        Severity severity;
        string file;
        int line;  // 0 when the finding is not about one line
        string keyword;
        string text;
    };

    void warn(const string &file, int line, const string &keyword, const string &text);
    void refuse(const string &file, int line, const string &text);

    bool refused() const { return refusals_ > 0; }
    int warnings() const { return static_cast<int>(entries_.size()) - refusals_; }
    const std::vector<Entry> &entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
    int refusals_ = 0;
};
