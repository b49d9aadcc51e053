// The output of a user environment prolog as the starter reads it: every
// line goes through the command parser; the variables it keeps must be
// NAME=value entries taken from a line beginning with "env".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "starter/Environment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The parser's log lines go nowhere.
    static bool quiet = freopen("/dev/null", "w", stderr) != nullptr;
    (void)quiet;
    Environment env;
    const char *p = reinterpret_cast<const char *>(data);
    size_t start = 0;
    for (size_t i = 0; i < size; ++i) {
        if (p[i] != '\n') continue;
        string line(p + start, static_cast<int>(i - start));
        env.userPrologCommand(line, nullptr);
        start = i + 1;
    }
    for (const string &v : env.userVars()) {
        const char *eq = strchr(v.c_str(), '=');
        if (!eq || eq == v.c_str()) abort();
    }
    return 0;
}
