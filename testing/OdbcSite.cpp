/*
 * Looks for a readable SQLite ODBC driver, writes the two ini files that name it in a scratch
 * directory, and points unixODBC at them through the environment. The constructor stops at the
 * first thing it lacks and leaves the reason in why_, which is what ready() tests. A name in dir_
 * tells the destructor that there is something to undo.
 */
#include "testing/OdbcSite.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace standin {
namespace {
const char *const kDrivers[] = {"/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so",
                                "/usr/lib/aarch64-linux-gnu/odbc/libsqlite3odbc.so",
                                "/usr/lib/odbc/libsqlite3odbc.so"};
}  // namespace

OdbcSite::OdbcSite(const std::string &dsn, const std::string &extra) : dsn_(dsn) {
    std::string driver;
    // There is no break, so the last readable path in the list wins.
    for (const char *d : kDrivers)
        if (access(d, R_OK) == 0) driver = d;
    if (driver.empty()) {
        why_ = "the SQLite ODBC driver (libsqliteodbc) is not installed";
        return;
    }
    // mkdtemp writes the final name into its argument, so this is an array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/tarvex-odbc-XXXXXX";
    if (!mkdtemp(pattern)) {
        why_ = "no scratch directory";
        return;
    }
    dir_ = pattern;
    chmod(dir_.c_str(), 0755);
    // The driver stays loaded: what it keeps for the process is then
    // still its own when the leak check runs.
    std::ofstream(dir_ + "/odbcinst.ini") << "[TarvSQLite]\nDriver = " << driver
                                          << "\nDontDLClose = 1\n";
    std::ofstream(dir_ + "/odbc.ini") << "[" << dsn << "]\nDriver = TarvSQLite\nDatabase = "
                                      << databaseFile() << "\nTimeout = 10000\n"
                                      << extra;
    setenv("ODBCSYSINI", dir_.c_str(), 1);
    setenv("ODBCINI", (dir_ + "/odbc.ini").c_str(), 1);
}

OdbcSite::~OdbcSite() {
    if (dir_.empty()) return;
    // The variables are removed, not set back to earlier values.
    unsetenv("ODBCSYSINI");
    unsetenv("ODBCINI");
    (void)!system(("rm -rf '" + dir_ + "'").c_str());
}

}  // namespace standin
