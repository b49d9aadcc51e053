// The master configuration file (/etc/Tarv.cfg, or the file TARV_CONFIG
// names): who administers the system and where its configuration lives.
//
//   TarvUserid = tarv           the administrator user
//   TarvGroupid = tarv          the administrator group
//   TarvConfig = /path          the global configuration file (files)
//   TarvDB = dsn                the configuration database ("none": no database)
//   TarvConfigServer = h1 h2    masters whose configuration service holds it
//   TarvConfigShmKey = 1234     the key of the shared-memory image
#pragma once

#include <vector>

#include "runtime/base/String.h"

class ConfigReport;

struct MasterConfig {
    // Where the configuration lives (the record's flag word).
    enum Source : int { DATABASE = 1, FILES = 2, SERVER = 4, SHM_KEY = 8 };

    static constexpr const char *kDefaultPath = "/etc/Tarv.cfg";

    string path;  // the file this record was read from
    int flags = 0;
    string userid = "tarv";
    string groupid = "tarv";
    string dsn;
    string configFile;  // absolute
    std::vector<string> servers;
    int shmKey = 0;

    bool has(Source s) const { return (flags & s) != 0; }
};

// The path of the master configuration file: TARV_CONFIG when it is set
// and the process is not running with raised privileges (set-user-id or
// set-group-id), /etc/Tarv.cfg otherwise.
string get_tarv_cfg();

// Reads the master configuration file. Unknown keywords and bad values are
// reported and skipped; a file that cannot be read, or a configuration
// source that cannot be determined, is refused (false).
bool readMasterConfig(const string &path, MasterConfig &out, ConfigReport &report);
