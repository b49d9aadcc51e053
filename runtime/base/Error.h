// ZqError: what a runtime call throws (as a pointer) when it cannot go on;
// the caller catches it, logs explain() and continues with a failure result.
// zqAssert: the fatal assertion for conditions ordinary input cannot reach.
#pragma once

#include "runtime/base/String.h"

class ZqError {
public:
    ZqError(int code, const char *text) : code_(code), text_(text) {}
    virtual ~ZqError() = default;
    int code() const { return code_; }
    const string &text() const { return text_; }
    // The error's full text, for the log.
    virtual string explain() const { return string::format("error %d: %s", code_, text_.c_str()); }

private:
    int code_;
    string text_;
};

// Logs file and line, leaves the log buffer in the log directory and aborts.
[[noreturn]] void zqAssertFailed(const char *expr, const char *file, int line);

#define ZQ_ASSERT(cond) \
    ((cond) ? (void)0 : zqAssertFailed(#cond, __FILE__, __LINE__))
