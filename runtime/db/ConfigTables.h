// The configuration tables of the configuration database: the keywords
// of the configuration files as written, the stanzas of the administration
// file with their keyword lines, the directory $(CONFIG_DIR) stands for,
// the schema version and the hosts registered by the configuration loader.
//
//   TZQ_Version(version)
//   TZQ_Cluster(config_dir)
//   TZQ_Global(seq, keyword, value, file, line)
//   TZQ_Stanza(seq, name, type, inherit, file, line, inherit_line)
//   TZQ_StanzaKeyword(stanza, seq, keyword, value, line)
//   TZQ_Host(name, registered_by)
//
// What is read back is what the files gave, so the configuration built
// from the database is the one built from the files. Every statement is
// prepared with its values bound.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/config/AdminFile.h"
#include "runtime/config/ConfigFiles.h"
#include "runtime/db/DBConnectionPool.h"

namespace ConfigTables {
constexpr int kSchemaVersion = 1;

// Makes the tables that are missing and records the version.
bool createSchema(DBConnection &db, string &why);
// The recorded schema version; -1 when the database has none.
int schemaVersion(DBConnection &db);
// True when the database holds a stored configuration (its cluster row).
bool holdsConfiguration(DBConnection &db);
// Replaces the stored configuration, in one transaction.
bool store(DBConnection &db, const FileKeywords &files, const std::vector<StanzaRecord> &stanzas,
           string &why);
// Reads the stored configuration. Rows naming an unknown keyword are
// reported (report) and skipped, as the files' lines are. stamp changes
// when any stored row does.
bool load(DBConnection &db, FileKeywords &files, std::vector<StanzaRecord> &stanzas,
          uint64_t &stamp, ConfigReport &report, string &why);
// The rows of the configuration tables as they were read.
struct ConfigRows {
    struct Global {
        string keyword, value, file;
        int64_t line = 0;
    };
    struct Stanza {
        int64_t seq = 0;
        string name, type, inherit, file;
        int64_t line = 0, inheritLine = 0;
    };
    struct Entry {
        int64_t stanza = 0;
        string keyword, value;
        int64_t line = 0;
    };
    bool haveCluster = false;
    string configDir;
    std::vector<Global> globals;
    std::vector<Stanza> stanzas;  // in seq order
    std::vector<Entry> entries;   // in stanza, then seq order
};
// The configuration of the rows; false with why when they do not form one
// (no cluster row, a keyword row of a stanza that is not there).
bool fromRows(const ConfigRows &rows, FileKeywords &files, std::vector<StanzaRecord> &stanzas,
              uint64_t &stamp, ConfigReport &report, string &why);

bool registerHost(DBConnection &db, const string &host, const string &by, string &why);
bool deregisterHost(DBConnection &db, const string &host, string &why);
bool registeredHosts(DBConnection &db, std::vector<string> &hosts, string &why);
}  // namespace ConfigTables
