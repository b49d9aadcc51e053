// The per-step files of the execution daemon and the starter: the status
// file (every kind of item) and the usage file, as written (sealed, with
// the bit 0 of the first byte) or as found on disk (the raw bytes).
#include <cstdlib>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "runtime/model/DispatchUsage.h"
#include "runtime/model/Status.h"
#include "runtime/store/SealedFile.h"
#include "runtime/store/StatusFile.h"
#include "runtime/store/UsageFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quietLog();
    static const string dir = fuzz::scratchDir().c_str();
    static const string stepId = "node1.example.com.12.0";
    if (size < 2) return 0;
    uint8_t how = data[0];
    int item = data[1] % 10;
    std::vector<char> content(data + 2, data + size);
    string path = (how & 2) ? UsageFile::fileName(dir, stepId) : StatusFile::fileName(dir, stepId);
    if (how & 1) {
        if (SealedFile::write(path, content, 0600) != SealedFile::Result::Ok) std::abort();
    } else {
        fuzz::writeFile(path.c_str(), content);
    }
    if (how & 2) {
        UsageFile usage(dir, stepId);
        DispatchUsage read;
        usage.fileRead(read);
        return 0;
    }
    StatusFile status(path);
    int i = 0;
    int64_t l = 0;
    string text;
    std::vector<string> strings;
    std::vector<char> bytes;
    char small[16];
    size_t length = 0;
    status.restoreInt(item, i);
    status.restoreInt64(item, l);
    status.restoreString(item, text);
    status.restoreList(item, strings);
    status.restoreBytes(item, bytes);
    status.restoreBytes(item, small, sizeof small, length);
    status.restoreEnvironment(item, strings);
    Status s;
    status.restoreElement(item, s);
    return 0;
}
