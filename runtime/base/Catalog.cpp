#include "runtime/base/Catalog.h"

#include <nl_types.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {
std::once_flag opened;
nl_catd catalog = reinterpret_cast<nl_catd>(-1);

nl_catd tryOpen(const char *name) {
    return catopen(name, NL_CAT_LOCALE);
}

std::string besideProgram() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    self[n] = '\0';
    std::string dir(self);
    dir.erase(dir.rfind('/') + 1);
    return dir + "tarv.cat";
}

void doOpen() {
    const char *explicitPath = std::getenv("TARV_CATALOG");
    if (explicitPath && *explicitPath) catalog = tryOpen(explicitPath);
    if (catalog == reinterpret_cast<nl_catd>(-1)) catalog = tryOpen("tarv.cat");
    if (catalog == reinterpret_cast<nl_catd>(-1)) {
        std::string path = besideProgram();
        if (!path.empty() && access(path.c_str(), R_OK) == 0) catalog = tryOpen(path.c_str());
    }
}
}  // namespace

namespace Catalog {
void open() { std::call_once(opened, doOpen); }

const char *text(int set, int number, const char *fallback) {
    open();
    if (catalog == reinterpret_cast<nl_catd>(-1)) return fallback;
    return catgets(catalog, set, number, fallback);
}

void close() {
    if (catalog != reinterpret_cast<nl_catd>(-1)) catclose(catalog);
    catalog = reinterpret_cast<nl_catd>(-1);
}
}  // namespace Catalog
