// Tarv_configurator: installed set-user-id root; the runtime's
// configuration start-up of the other programs and zqrctl run it.
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "configurator/Configurator.h"
#include "runtime/base/ErrorLog.h"
#include "runtime/base/Log.h"

namespace {
// The loader runs ipcs and ps through the shell: only system directories.
constexpr const char *kSafePath = "/usr/sbin:/usr/bin:/sbin:/bin";

// Clears the environment but for what the loader uses. A set-user-id run
// keeps nothing the user set: the configuration, the key and the ODBC
// files are root's, and a path from the user could load the user's code.
void clearEnvironment() {
    static const char *const kKept[] = {"TARV_CONFIG", "TARV_SHM_KEY", "TARV_CATALOG",
                                        "ODBCSYSINI", "ODBCINI", "TZ"};
    const bool raised = getauxval(AT_SECURE) != 0;
    std::vector<std::pair<std::string, std::string>> kept;
    if (!raised)
        for (const char *name : kKept)
            if (const char *value = getenv(name)) kept.emplace_back(name, value);
    clearenv();
    setenv("PATH", kSafePath, 1);
    for (const auto &[name, value] : kept) setenv(name.c_str(), value.c_str(), 1);
    // The driver manager would otherwise read the user's own data sources
    // (~/.odbc.ini), which may name a driver library of the user's.
    if (raised) {
        setenv("ODBCSYSINI", "/etc", 1);
        setenv("ODBCINI", "/etc/odbc.ini", 1);
    }
}
}  // namespace

int main(int argc, char **argv) {
    clearEnvironment();
    if (geteuid() != 0 && seteuid(0) != 0) {
        dprintfx(D::ALWAYS,
                 "The %s binary must be owned by root and have its set-user-id bit set.\n",
                 Configurator_cmdName);
        const string text = string::format(
            "%s owner must be root, and set-user-id bit set. Exiting.", argc > 0 ? argv[0] : "");
        QVDErrorLog(ErrorLogId::kError, "configurator/Configurator", __LINE__, "%s",
                    text.c_str());
        return 1;
    }
    auto *process = new Configurator;
    process->main(argc, argv);
    const int rc = process->runAction();
    delete process;
    return rc;
}
