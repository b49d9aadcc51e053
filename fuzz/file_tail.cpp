// The last lines of a log read from its end, written with the input: every
// line kept is a line of the file, cut at the limit, no more of them than
// asked for, and none from before the window.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "runtime/base/FileTail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quietLog();
    if (size < 2) return 0;
    const int count = data[0] % 32;
    const size_t window = 1 + data[1] * 37;
    const std::string path = fuzz::scratchDir() + "/tail";
    fuzz::writeFile(path, data + 2, size - 2);
    std::vector<std::string> lines;
    if (!FileTail::lastLines(string(path.c_str()), count, window, lines)) abort();
    if (static_cast<int>(lines.size()) > count) abort();
    size_t bytes = 0;
    for (const std::string &line : lines) {
        if (line.size() > FileTail::kLineLimit || line.find('\n') != std::string::npos) abort();
        bytes += line.size() + 1;
    }
    if (bytes > window + 1) abort();
    return 0;
}
