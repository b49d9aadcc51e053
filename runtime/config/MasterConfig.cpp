/*
 * Picks the master file's path and turns the file at a given path into a MasterConfig record.
 * readMasterConfig gathers the assignments in a local record, derives the source flags once every
 * line is read, and falls back to the administrator's home directory when no source is named.
 * Lines it cannot use only cause warnings, and the caller's record is written only on success.
 */
#include "runtime/config/MasterConfig.h"

#include <pwd.h>

#include <cstdlib>
#include <vector>

#include "runtime/config/ConfigLines.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ConfigValue.h"

namespace {
// "Tarv.cfg" gives ".", "/Tarv.cfg" gives "/" and "/etc/Tarv.cfg" gives "/etc".
string directoryOf(const string &path) {
    int slash = path.rfind('/');
    if (slash < 0) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A relative TarvConfig is taken relative to the master file's directory.
string resolve(const string &path, const string &masterPath) {
    // An empty value stays empty, so it does not count as a files source later. With the master
    // file /etc/Tarv.cfg, "site/global" becomes "/etc/site/global".
    if (path.empty() || path[0] == '/') return path;
    return directoryOf(masterPath) + "/" + path;
}

// A failed lookup, an unknown user and a missing directory all give an empty string. The strings
// in pw point into buf, so the directory is copied before buf is freed.
string homeOf(const string &user) {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd *found = nullptr;
    if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return {};
    return found->pw_dir ? string(found->pw_dir) : string();
}
}  // namespace

string get_tarv_cfg() {
    // secure_getenv answers null in set-user-id and set-group-id processes,
    // so a user cannot point a privileged program at a file of their own.
    const char *env = secure_getenv("TARV_CONFIG");
    // A variable that is set but empty counts as unset.
    if (env && *env) return string(env);
    return string(MasterConfig::kDefaultPath);
}

bool readMasterConfig(const string &path, MasterConfig &out, ConfigReport &report) {
    string contents, why;
    if (!readConfigFile(path, contents, why)) {
        report.refuse(path, 0, "the master configuration file cannot be read: " + why);
        return false;
    }
    MasterConfig m;
    m.path = path;
    // Zero passes as a key, so shmKey alone cannot show whether one was given.
    bool haveShmKey = false;
    for (const ConfigLine &line : logicalLines(contents)) {
        string name, value;
        if (!splitAssignment(line.text, name, value)) {
            report.warn(path, line.number, string(),
                        "\"" + line.text + "\" is not a \"Keyword = value\" line; ignored");
            continue;
        }
        if (name.caseCompare("TarvUserid") == 0) {
            m.userid = value;
        } else if (name.caseCompare("TarvGroupid") == 0) {
            m.groupid = value;
        } else if (name.caseCompare("TarvConfig") == 0) {
            m.configFile = resolve(value, path);
        } else if (name.caseCompare("TarvDB") == 0) {
            // The last assignment wins, so "none" also clears a DSN from an earlier line.
            m.dsn = value.caseCompare("none") == 0 ? string() : value;
        } else if (name.caseCompare("TarvConfigServer") == 0) {
            m.servers = splitWords(value);
        } else if (name.caseCompare("TarvConfigShmKey") == 0) {
            char *end = nullptr;
            long key = std::strtol(value.c_str(), &end, 10);
            // *end catches trailing text such as "12x", and the range test keeps the cast to int
            // from changing the value.
            if (value.empty() || *end || key < INT32_MIN || key > INT32_MAX) {
                report.warn(path, line.number, name,
                            "TarvConfigShmKey: \"" + value + "\" is not a decimal key; ignored");
                continue;
            }
            m.shmKey = static_cast<int>(key);
            haveShmKey = true;
        } else {
            report.warn(path, line.number, name, "unknown keyword " + name + "; ignored");
        }
    }
    if (!m.dsn.empty()) m.flags |= MasterConfig::DATABASE;
    if (!m.servers.empty()) m.flags |= MasterConfig::SERVER;
    if (!m.configFile.empty()) m.flags |= MasterConfig::FILES;
    if (haveShmKey) m.flags |= MasterConfig::SHM_KEY;
    // SHM_KEY does not count as a source: with TarvConfigShmKey = 1234 alone the flags are 8, the
    // home directory is still looked up, and they end as 8 | 2 = 10.
    if (!(m.flags & (MasterConfig::DATABASE | MasterConfig::SERVER | MasterConfig::FILES))) {
        // Nothing named: the files in the administrator's home directory.
        string home = homeOf(m.userid);
        if (home.empty()) {
            report.refuse(path, 0,
                          "neither TarvConfig, TarvDB nor TarvConfigServer is given, and the "
                          "administrator " +
                              m.userid + " has no home directory to look in");
            return false;
        }
        m.configFile = home + "/Tarv_config";
        m.flags |= MasterConfig::FILES;
    }
    out = std::move(m);
    return true;
}
