// The history files: a file as found on disk opened (which repairs a torn
// end) and read record by record into the elements the factories make.
#include <cstdlib>

#include "fuzz/FuzzSupport.h"
#include "runtime/model/Element.h"
#include "runtime/store/HistoryStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quietLog();
    static const std::string path = fuzz::scratchDir() + "/history";
    fuzz::removeFile(path + ".torn");
    fuzz::writeFile(path, data, size);
    auto history = HistoryStream::open(path.c_str(), 0600);
    if (!history) std::abort();
    history->rewind();
    for (int records = 0; records < 10000; ++records) {
        Element *e = nullptr;
        int rc = history->next(e);
        if (e) e->deallocate();
        if (rc <= 0) break;
    }
    return 0;
}
