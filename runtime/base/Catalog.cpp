#include "runtime/base/Catalog.h"

#include <nl_types.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {
const nl_catd kNoCatalog = reinterpret_cast<nl_catd>(-1);

// The catalog is looked for once; close() lets the next use look again.
std::mutex lock;
bool attempted = false;
nl_catd catalog = kNoCatalog;

nl_catd tryOpen(const char *name) { return catopen(name, NL_CAT_LOCALE); }

std::string besideProgram() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    self[n] = '\0';
    std::string dir(self);
    dir.erase(dir.rfind('/') + 1);
    return dir + "tarv.cat";
}

// Started set-user-id or set-group-id (real and effective ids apart at
// exec): the environment is the caller's, who may have fewer rights. A
// thread's own switch of its effective id later leaves it the daemon's.
bool environmentIsTheCallers() { return getauxval(AT_SECURE) != 0; }

void openLocked() {
    if (attempted) return;
    attempted = true;
    if (!environmentIsTheCallers()) {
        const char *explicitPath = secure_getenv("TARV_CATALOG");
        if (explicitPath && *explicitPath) catalog = tryOpen(explicitPath);
        // By bare name catopen searches NLSPATH.
        if (catalog == kNoCatalog) catalog = tryOpen("tarv.cat");
    }
    if (catalog == kNoCatalog) {
        std::string path = besideProgram();
        if (!path.empty() && access(path.c_str(), R_OK) == 0) catalog = tryOpen(path.c_str());
    }
}
}  // namespace

namespace Catalog {
void open() {
    std::lock_guard<std::mutex> guard(lock);
    openLocked();
}

const char *text(int set, int number, const char *fallback) {
    std::lock_guard<std::mutex> guard(lock);
    openLocked();
    if (catalog == kNoCatalog) return fallback;
    return catgets(catalog, set, number, fallback);
}

void close() {
    std::lock_guard<std::mutex> guard(lock);
    if (catalog != kNoCatalog) catclose(catalog);
    catalog = kNoCatalog;
    attempted = false;
}
}  // namespace Catalog
