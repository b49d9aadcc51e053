/*
 * Finds the cfgloc file's path and reads the data source name from it.
 */
#include "runtime/db/CfgLoc.h"

#include <cstdlib>

#include "runtime/config/ConfigLines.h"

string defcfgloc() {
    const char *env = secure_getenv("TARV_CFGLOC");
    // A variable set to nothing counts as not set.
    if (env && *env) return string(env);
    return string("/etc/Tarv.cfgloc");
}

string get_dsn(const string &path) {
    string contents, why;
    if (!readConfigFile(path, contents, why)) return {};
    for (const ConfigLine &line : logicalLines(contents)) {
        string name, value;
        // The first DSN line wins; later ones are not looked at.
        if (splitAssignment(line.text, name, value) && name.caseCompare("DSN") == 0)
            return value;
    }
    return {};
}
