/*
 * Writes the parsed configuration files to database tables and rebuilds the same structures from
 * them. store replaces the rows inside one transaction, numbering them, since a table keeps no
 * order of its own. load reads the tables in that order into ConfigRows, and fromRows, which needs
 * no database, checks the rows, links keyword lines to their stanzas and computes the stamp.
 * createSchema has to come first on a new database. Failures come back as false with the text in
 * why, except in schemaVersion and holdsConfiguration, which fold them into their answer.
 */
#include "runtime/db/ConfigTables.h"

#include <algorithm>
#include <cstdlib>

#include "runtime/config/ConfigReport.h"
#include "runtime/config/Keyword.h"
#include "runtime/db/DBObj.h"

namespace ConfigTables {
namespace {
// IF NOT EXISTS lets createSchema run on a database that has some or all of the tables.
// TZQ_StanzaKeyword.stanza holds the seq of a TZQ_Stanza row, but no foreign key enforces this, so
// fromRows checks it.
const char *const kTables[] = {
    "CREATE TABLE IF NOT EXISTS TZQ_Version (version INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS TZQ_Cluster (config_dir VARCHAR(4096) NOT NULL)",
    "CREATE TABLE IF NOT EXISTS TZQ_Global (seq INTEGER PRIMARY KEY, keyword VARCHAR(64) NOT "
    "NULL, value VARCHAR(65536) NOT NULL, file VARCHAR(4096) NOT NULL, line INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS TZQ_Stanza (seq INTEGER PRIMARY KEY, name VARCHAR(1024) NOT "
    "NULL, type VARCHAR(64) NOT NULL, inherit VARCHAR(1024) NOT NULL, file VARCHAR(4096) NOT "
    "NULL, line INTEGER NOT NULL, inherit_line INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS TZQ_StanzaKeyword (stanza INTEGER NOT NULL, seq INTEGER NOT "
    "NULL, keyword VARCHAR(1024) NOT NULL, value VARCHAR(65536) NOT NULL, line INTEGER NOT "
    "NULL, PRIMARY KEY (stanza, seq))",
    "CREATE TABLE IF NOT EXISTS TZQ_Host (name VARCHAR(1024) PRIMARY KEY, registered_by "
    "VARCHAR(1024) NOT NULL)",
};
// TZQ_Version and TZQ_Host are left out on purpose of this list: the schema version and the
// registered hosts outlive a replaced configuration.
const char *const kConfigurationTables[] = {"DELETE FROM TZQ_Cluster", "DELETE FROM TZQ_Global",
                                            "DELETE FROM TZQ_Stanza",
                                            "DELETE FROM TZQ_StanzaKeyword"};

bool run(DBConnection &db, const char *sql, string &why) {
    DBObj s(db, sql);
    if (s.execute()) return true;
    why = s.error();
    return false;
}

// Returns false in every case, so a caller can report and leave in one expression, as in
// "execute() || failed(s, why)".
bool failed(DBObj &s, string &why) {
    why = s.error();
    return false;
}

// The rows' texts folded into the stamp, each with its length so that
// moving text between columns changes it.
void fold(uint64_t &stamp, const string &text) {
    // Without the length, "ab" then "c" would feed the same bytes as "a" then "bc". With it, the
    // first pair starts with 2 and the second with 1.
    const int length = text.length();
    stamp = foldStamp(stamp, std::string_view(reinterpret_cast<const char *>(&length), sizeof length));
    stamp = foldStamp(stamp, std::string_view(text.c_str(), static_cast<size_t>(length)));
}

bool clearRows(DBConnection &db, string &why) {
    for (const char *sql : kConfigurationTables)
        if (!run(db, sql, why)) return false;
    return true;
}

bool storeRows(DBConnection &db, const FileKeywords &files,
               const std::vector<StanzaRecord> &stanzas, string &why) {
    // The numbering below starts at 1 again, so old rows left in place would clash with the new
    // ones on the primary keys. The deletes belong to the transaction that store began, and its
    // rollback brings the rows back.
    if (!clearRows(db, why)) return false;
    DBObj dir(db, "INSERT INTO TZQ_Cluster (config_dir) VALUES (?)");
    dir.bind(1, files.configDir);
    if (!dir.execute()) return failed(dir, why);

    std::vector<const KeywordAssignment *> assignments;
    for (const auto &[id, a] : files.byKeyword) assignments.push_back(&a);
    // Prepared once and bound anew for each keyword; every parameter is set again before each
    // execute, so no value of the row before remains.
    DBObj global(db, "INSERT INTO TZQ_Global (seq, keyword, value, file, line) VALUES (?, ?, ?, ?, ?)");
    int64_t seq = 0;
    for (const KeywordAssignment *a : assignments) {
        global.bind(1, ++seq);
        global.bind(2, string(a->def->name));
        global.bind(3, a->text);
        global.bind(4, a->file);
        global.bind(5, static_cast<int64_t>(a->line));
        if (!global.execute()) return failed(global, why);
    }
    DBObj stanza(db,
                 "INSERT INTO TZQ_Stanza (seq, name, type, inherit, file, line, inherit_line) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?)");
    DBObj entry(db,
                "INSERT INTO TZQ_StanzaKeyword (stanza, seq, keyword, value, line) VALUES (?, ?, "
                "?, ?, ?)");
    int64_t index = 0;
    for (const StanzaRecord &r : stanzas) {
        stanza.bind(1, ++index);
        stanza.bind(2, r.name);
        stanza.bind(3, r.typeWord);
        stanza.bind(4, r.inherit);
        stanza.bind(5, r.file);
        stanza.bind(6, static_cast<int64_t>(r.line));
        stanza.bind(7, static_cast<int64_t>(r.inheritLine));
        if (!stanza.execute()) return failed(stanza, why);
        // index links the entry to its stanza, and n starts again for each stanza: the third
        // keyword line of the second stanza is stored as (2, 3).
        int64_t n = 0;
        for (const StanzaEntry &e : r.entries) {
            entry.bind(1, index);
            entry.bind(2, ++n);
            entry.bind(3, e.keyword);
            entry.bind(4, e.text);
            entry.bind(5, static_cast<int64_t>(e.line));
            if (!entry.execute()) return failed(entry, why);
        }
    }
    return true;
}
}  // namespace

bool createSchema(DBConnection &db, string &why) {
    for (const char *sql : kTables)
        if (!run(db, sql, why)) return false;
    // The tables exist by now, so the query in schemaVersion has one to read. A version already
    // recorded is kept, whatever its number, and no second row is added.
    if (schemaVersion(db) >= 0) return true;
    DBObj version(db, "INSERT INTO TZQ_Version (version) VALUES (?)");
    version.bind(1, static_cast<int64_t>(kSchemaVersion));
    return version.execute() || failed(version, why);
}

int schemaVersion(DBConnection &db) {
    // MAX over an empty table still gives one row, holding NULL, so the null test below is what
    // detects a database without a version.
    DBObj s(db, "SELECT MAX(version) FROM TZQ_Version");
    int64_t version = -1;
    if (!s.execute() || !s.fetch()) return -1;
    string text;
    bool null = false;
    if (!s.column(1, text, &null) || null) return -1;
    char *end = nullptr;
    // The column is read as text and parsed here; anything left after the digits, as in "1x",
    // gives -1.
    version = std::strtoll(text.c_str(), &end, 10);
    return *end ? -1 : static_cast<int>(version);
}

bool holdsConfiguration(DBConnection &db) {
    // A query that fails, for instance because the table is missing, also answers false.
    DBObj s(db, "SELECT config_dir FROM TZQ_Cluster");
    return s.execute() && s.fetch();
}

bool store(DBConnection &db, const FileKeywords &files, const std::vector<StanzaRecord> &stanzas,
           string &why) {
    if (!db.begin(why)) return false;
    // A failure at any row undoes the deletes and the inserts before it, so the configuration
    // stored earlier stays in place.
    if (!storeRows(db, files, stanzas, why)) {
        db.rollback();
        return false;
    }
    return db.commit(why);
}

bool load(DBConnection &db, FileKeywords &files, std::vector<StanzaRecord> &stanzas,
          uint64_t &stamp, ConfigReport &report, string &why) {
    // The rows are collected in full before any is interpreted. Each query has its own block, so
    // its statement object is gone before the next one is prepared.
    ConfigRows rows;
    {
        DBObj dir(db, "SELECT config_dir FROM TZQ_Cluster");
        if (!dir.execute()) return failed(dir, why);
        // fetch gives false both when the rows run out and when it fails; the error text tells the
        // two apart. An empty table is no error here: haveCluster stays false and fromRows refuses
        // the rows.
        if (dir.fetch()) {
            rows.haveCluster = true;
            if (!dir.column(1, rows.configDir)) return failed(dir, why);
        } else if (!dir.error().empty()) {
            return failed(dir, why);
        }
    }
    {
        DBObj global(db, "SELECT keyword, value, file, line FROM TZQ_Global ORDER BY seq");
        if (!global.execute()) return failed(global, why);
        while (global.fetch()) {
            // The row is added before its columns are read. If a column fails, the half-filled row
            // goes away with the local rows.
            ConfigRows::Global &g = rows.globals.emplace_back();
            if (!global.column(1, g.keyword) || !global.column(2, g.value) ||
                !global.column(3, g.file) || !global.column(4, g.line))
                return failed(global, why);
        }
        if (!global.error().empty()) return failed(global, why);
    }
    {
        DBObj stanza(db,
                     "SELECT seq, name, type, inherit, file, line, inherit_line FROM TZQ_Stanza "
                     "ORDER BY seq");
        if (!stanza.execute()) return failed(stanza, why);
        while (stanza.fetch()) {
            ConfigRows::Stanza &r = rows.stanzas.emplace_back();
            if (!stanza.column(1, r.seq) || !stanza.column(2, r.name) ||
                !stanza.column(3, r.type) || !stanza.column(4, r.inherit) ||
                !stanza.column(5, r.file) || !stanza.column(6, r.line) ||
                !stanza.column(7, r.inheritLine))
                return failed(stanza, why);
        }
        if (!stanza.error().empty()) return failed(stanza, why);
    }
    {
        // fromRows walks the stanzas and these entries side by side in one pass, so the order by
        // stanza is required, not cosmetic.
        DBObj entry(db,
                    "SELECT stanza, keyword, value, line FROM TZQ_StanzaKeyword ORDER BY stanza, "
                    "seq");
        if (!entry.execute()) return failed(entry, why);
        while (entry.fetch()) {
            ConfigRows::Entry &e = rows.entries.emplace_back();
            if (!entry.column(1, e.stanza) || !entry.column(2, e.keyword) ||
                !entry.column(3, e.value) || !entry.column(4, e.line))
                return failed(entry, why);
        }
        if (!entry.error().empty()) return failed(entry, why);
    }
    return fromRows(rows, files, stanzas, stamp, report, why);
}

bool fromRows(const ConfigRows &rows, FileKeywords &files, std::vector<StanzaRecord> &stanzas,
              uint64_t &stamp, ConfigReport &report, string &why) {
    if (!rows.haveCluster) {
        why = "the database holds no configuration";
        return false;
    }
    // Results are built in locals and handed over at the end, so on failure the caller's files,
    // stanzas and stamp are untouched. Warnings already given to report remain.
    FileKeywords f;
    uint64_t h = 0;
    f.configDir = rows.configDir;
    fold(h, f.configDir);
    for (const ConfigRows::Global &g : rows.globals) {
        // Folded before the keyword is looked up, so a row that is then skipped as unknown still
        // counts in the stamp.
        fold(h, g.keyword);
        fold(h, g.value);
        const KeywordDef *def = Keywords::byName(g.keyword);
        if (!def) {
            report.warn(g.file, static_cast<int>(g.line), g.keyword,
                        "unknown keyword " + g.keyword + "; the line is ignored");
            continue;
        }
        // Each file is listed once, in the order of its first known keyword.
        if (std::find(f.files.begin(), f.files.end(), g.file) == f.files.end())
            f.files.push_back(g.file);
        // Keyed by keyword id: if two rows name the same keyword, the later one replaces the
        // earlier.
        f.byKeyword[def->id] = KeywordAssignment{def, g.value, g.file, static_cast<int>(g.line)};
    }
    std::vector<StanzaRecord> records;
    for (const ConfigRows::Stanza &r : rows.stanzas) {
        StanzaRecord &out = records.emplace_back();
        out.name = r.name;
        out.typeWord = r.type;
        out.inherit = r.inherit;
        out.file = r.file;
        out.line = static_cast<int>(r.line);
        out.inheritLine = static_cast<int>(r.inheritLine);
        fold(h, r.name);
        fold(h, r.type);
        fold(h, r.inherit);
    }
    // at only moves forward, and records[at] belongs to rows.stanzas[at] because the loop above
    // adds one record per row. With stanzas 1, 2, 3 and entries for 1, 1, 3, at stays 0 twice and
    // then moves to 2. An entry for stanza 4 runs off the end and fails.
    size_t at = 0;
    for (const ConfigRows::Entry &e : rows.entries) {
        while (at < rows.stanzas.size() && rows.stanzas[at].seq < e.stanza) ++at;
        if (at == rows.stanzas.size() || rows.stanzas[at].seq != e.stanza) {
            why = string::format("a stanza keyword row names the stanza %lld, which is not stored",
                                 static_cast<long long>(e.stanza));
            return false;
        }
        fold(h, e.keyword);
        fold(h, e.value);
        records[at].entries.push_back({e.keyword, e.value, static_cast<int>(e.line)});
    }
    f.stamp = h;
    files = std::move(f);
    stanzas = std::move(records);
    stamp = h;
    return true;
}

bool registerHost(DBConnection &db, const string &host, const string &by, string &why) {
    // One transaction: two registrations of a host at once leave one row.
    if (!db.begin(why)) return false;
    // Deleting first lets a host register again: the insert would otherwise break the primary key
    // on name, and registered_by takes the new value.
    DBObj gone(db, "DELETE FROM TZQ_Host WHERE name = ?");
    gone.bind(1, host);
    DBObj add(db, "INSERT INTO TZQ_Host (name, registered_by) VALUES (?, ?)");
    add.bind(1, host);
    add.bind(2, by);
    if (!gone.execute() || !add.execute()) {
        // If the delete fails, the insert is not run, so the delete's error is looked at first.
        // The text is taken before rollback.
        why = gone.error().length() ? gone.error() : add.error();
        db.rollback();
        return false;
    }
    return db.commit(why);
}

bool deregisterHost(DBConnection &db, const string &host, string &why) {
    DBObj gone(db, "DELETE FROM TZQ_Host WHERE name = ?");
    gone.bind(1, host);
    return gone.execute() || failed(gone, why);
}

bool registeredHosts(DBConnection &db, std::vector<string> &hosts, string &why) {
    DBObj s(db, "SELECT name FROM TZQ_Host ORDER BY name");
    if (!s.execute()) return failed(s, why);
    // Emptied only once the query has run, so a failed query leaves the caller's list alone. A
    // failure while fetching leaves the names read so far.
    hosts.clear();
    while (s.fetch()) {
        string name;
        if (!s.column(1, name)) return failed(s, why);
        hosts.push_back(name);
    }
    // An empty error text means the loop ended because the rows ran out, not because a fetch
    // failed.
    return s.error().empty() || failed(s, why);
}
}  // namespace ConfigTables
