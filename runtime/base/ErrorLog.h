// The system error log: entries of the daemons that an administrator reads
// apart from their own logs (a daemon that failed a check, started or
// died). Each entry carries an identifier and the source file and line of
// the call. They go to syslog, or to the file that setErrorLogFile names.
#pragma once

#include <cstdint>

#include "runtime/base/String.h"

namespace ErrorLogId {
constexpr uint32_t kError = 0x7E329831;
constexpr uint32_t kNotice = 0xAF2764D6;
constexpr uint32_t kDied = 0xFDD5FA3A;
}  // namespace ErrorLogId

// An empty path sends the entries to syslog again.
void setErrorLogFile(const string &path);

void QVDErrorLog(uint32_t id, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define QVD_ERROR_LOG(id, ...) QVDErrorLog((id), __FILE__, __LINE__, __VA_ARGS__)
