/*
 * Carries out one of three jobs on a configuration kept in a database: fill it from files, edit
 * machine stanzas, or look up keywords. zqr_config() checks the arguments, opens the database and
 * hands a leased connection to initialize(), change() or display(). The first two end alike:
 * keywords and stanzas must pass buildable() before ConfigTables::store() writes them, so a
 * refused configuration does not reach the tables. change() and display() start from loadStored()
 * and work in memory. Failures travel back as a return code with a ZqError made by fail().
 */
#include "runtime/client/ZqrConfig.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "runtime/client/ClusterAuth.h"
#include "runtime/config/AdminFile.h"
#include "runtime/config/ConfigFiles.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/Keyword.h"
#include "runtime/config/MasterConfig.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/db/ConfigTables.h"
#include "runtime/db/DBConnectionPool.h"

namespace {
// Cuts spaces and tabs from both ends of a text that need not end in a null. Counting length down
// keeps both loops inside the text, so one made of blanks only comes out empty.
string trimmed(const char *text, size_t length) {
    while (length && (*text == ' ' || *text == '\t')) ++text, --length;
    while (length && (text[length - 1] == ' ' || text[length - 1] == '\t')) --length;
    return string(text, static_cast<int>(length));
}

// Returns rc unchanged, so that callers can report and leave in one statement. The ZqError
// allocated here passes to the caller of zqr_config(); with a null error only the code is given.
int fail(ZqError **error, int rc, const string &text) {
    if (error) *error = new ZqError(rc, text.c_str());
    return rc;
}

string refusals(const ConfigReport &report) {
    string text;
    for (const ConfigReport::Entry &e : report.entries()) {
        if (e.severity != ConfigReport::Severity::Refusal) continue;
        if (!text.empty()) text += "; ";
        text += e.line ? string::format("%s, line %d: %s", e.file.c_str(), e.line, e.text.c_str())
                       : e.file + ": " + e.text;
    }
    return text.empty() ? string("the configuration is refused") : text;
}

bool isMachine(const StanzaRecord &s) { return s.typeWord.caseCompare("machine") == 0; }

StanzaRecord *machineStanza(std::vector<StanzaRecord> &stanzas, const char *host) {
    for (StanzaRecord &s : stanzas)
        if (isMachine(s) && s.name.caseCompare(host) == 0) return &s;
    return nullptr;
}

const StanzaEntry *entryOf(const StanzaRecord &s, const string &keyword) {
    for (const StanzaEntry &e : s.entries)
        if (e.keyword.caseCompare(keyword.c_str()) == 0) return &e;
    return nullptr;
}

// The configuration the files give, the later files' keywords in place of
// the earlier ones' and every file's administration stanzas, a later
// stanza of the same name and type in place of the earlier one. The first
// file's ADMIN_FILE stays the one recorded.
bool readFileList(char **list, FileKeywords &merged, std::vector<StanzaRecord> &stanzas,
                  ConfigReport &report) {
    bool first = true;
    for (char **file = list; *file; ++file) {
        FileKeywords files;
        if (!readConfigFiles(string(*file), files, report)) return false;
        if (const KeywordAssignment *admin = files.find(Kw::ADMIN_FILE)) {
            string path, why;
            // The path may refer to other keywords, which are looked up in this one file and not
            // in the merged set.
            if (!expandReferences(files, admin->text, path, why)) {
                report.refuse(admin->file, admin->line, "ADMIN_FILE: " + why);
                return false;
            }
            std::vector<StanzaRecord> more;
            uint64_t stamp = 0;
            if (!readAdminFile(path, more, stamp, report)) return false;
            for (StanzaRecord &s : more) {
                bool replaced = false;
                for (StanzaRecord &old : stanzas)
                    if (old.name.caseCompare(s.name.c_str()) == 0 &&
                        old.typeWord.caseCompare(s.typeWord.c_str()) == 0) {
                        // A copy and not a move, because the loop goes on comparing s with the
                        // remaining stanzas.
                        old = s;
                        replaced = true;
                    }
                if (!replaced) stanzas.push_back(std::move(s));
            }
        }
        if (first) {
            merged = std::move(files);
            first = false;
            continue;
        }
        // A later file's ADMIN_FILE is taken only while merged has none, though its stanzas were
        // read above in either case.
        for (auto &[id, a] : files.byKeyword)
            if (id != Kw::ADMIN_FILE || !merged.find(id)) merged.byKeyword[id] = a;
        for (const string &f : files.files) merged.files.push_back(f);
    }
    return !first;
}

// The stored configuration is one the programs can build.
bool buildable(const FileKeywords &files, const std::vector<StanzaRecord> &stanzas,
               ConfigReport &report) {
    auto *config = new ZqConfig;
    const int rc = config->buildFrom(files, stanzas, 0, report);
    config->deallocate();
    return rc == 0 && !report.refused();
}

int openDatabase(ZqError **error) {
    ConfigReport report;
    MasterConfig master;
    if (!readMasterConfig(get_tarv_cfg(), master, report) || !master.has(MasterConfig::DATABASE))
        return fail(error, -11, "the master configuration file " + get_tarv_cfg() +
                                    " names no configuration database (TarvDB)");
    string why;
    if (DBLibrary::init("libodbc.so", why) != 0) return fail(error, -10, why);
    if (DBConnectionPool::instance().init(master.dsn, 1, 1, why) != 0)
        return fail(error, -4, why);
    return 0;
}

int initialize(DBConnection &db, char **list, ZqError **error) {
    FileKeywords files;
    std::vector<StanzaRecord> stanzas;
    ConfigReport report;
    if (!readFileList(list, files, stanzas, report) || !buildable(files, stanzas, report))
        return fail(error, -3, refusals(report));
    string why;
    if (!ConfigTables::createSchema(db, why) || !ConfigTables::store(db, files, stanzas, why))
        return fail(error, -2, why);
    return 0;
}

int loadStored(DBConnection &db, FileKeywords &files, std::vector<StanzaRecord> &stanzas,
               ZqError **error) {
    ConfigReport report;
    uint64_t stamp = 0;
    string why;
    // The version is compared first, so that load() does not run on tables of another layout.
    if (ConfigTables::schemaVersion(db) != ConfigTables::kSchemaVersion)
        return fail(error, -2, "the database holds no configuration of the current schema");
    if (!ConfigTables::load(db, files, stanzas, stamp, report, why)) return fail(error, -2, why);
    return 0;
}

// Applies the texts in memory to one host after another and stores once at the end, so a wrong
// host or keyword returns before anything is written. For one keyword given twice the later text
// wins, because each text first drops the entries already there.
int change(DBConnection &db, char **list, char **hosts, ZqError **error) {
    FileKeywords files;
    std::vector<StanzaRecord> stanzas;
    if (int rc = loadStored(db, files, stanzas, error)) return rc;
    for (char **host = hosts; *host; ++host) {
        StanzaRecord *s = machineStanza(stanzas, *host);
        if (!s && strcasecmp(*host, "default") == 0) {
            // The default machine gets its stanza with its first keyword.
            StanzaRecord fresh;
            fresh.name = "default";
            fresh.typeWord = "machine";
            stanzas.push_back(std::move(fresh));
            // The pointer is taken after push_back(), which may move the stanzas, and the next
            // host looks up its own.
            s = &stanzas.back();
        }
        if (!s) return fail(error, -3, string::format("%s is not a machine of the configuration", *host));
        for (char **text = list; *text; ++text) {
            const char *eq = std::strchr(*text, '=');
            const size_t length = std::strlen(*text);
            // In "machine_group = racks" the '=' is at index 14 of 21 characters, so the keyword
            // is cut from the first 14 and the value from the last 21 - 15 = 6, which trim to
            // "racks". Without '=' the value is empty.
            const string keyword = trimmed(*text, eq ? static_cast<size_t>(eq - *text) : length);
            const string value = eq ? trimmed(eq + 1, length - static_cast<size_t>(eq + 1 - *text))
                                    : string();
            const KeywordDef *def = Keywords::byName(keyword.c_str());
            if (!def || !(def->scopes & Scope::M))
                return fail(error, -3, "\"" + keyword + "\" is not a keyword of a machine stanza");
            // An empty value removes the keyword from the stanza.
            std::vector<StanzaEntry> kept;
            for (StanzaEntry &e : s->entries)
                if (e.keyword.caseCompare(def->name) != 0) kept.push_back(e);
            if (!value.empty()) kept.push_back(StanzaEntry{string(def->name), value, 0});
            s->entries = std::move(kept);
        }
    }
    ConfigReport report;
    // The edits are judged together, so a state that is wrong only between two of them does no
    // harm.
    if (!buildable(files, stanzas, report)) return fail(error, -3, refusals(report));
    string why;
    if (!ConfigTables::store(db, files, stanzas, why)) return fail(error, -2, why);
    return 0;
}

StanzaRecord *stanzaOf(std::vector<StanzaRecord> &stanzas, const char *type, const string &name) {
    for (StanzaRecord &s : stanzas)
        if (s.typeWord.caseCompare(type) == 0 && s.name.caseCompare(name.c_str()) == 0) return &s;
    return nullptr;
}

// The value of keyword for host as the display shows it: the host's own,
// else its machine group's, the default machine group's or the default
// machine's.
string displayed(std::vector<StanzaRecord> &stanzas, const char *host, const string &keyword) {
    StanzaRecord *s = machineStanza(stanzas, host);
    if (!s) return "NULL";
    if (const StanzaEntry *e = entryOf(*s, keyword)) return e->text;
    if (s->name.caseCompare("default") == 0) return "NULL";
    // Each step can fail without ending the search: no machine_group entry, no such stanza, or a
    // group that does not set the keyword all lead on to the defaults.
    if (const StanzaEntry *group = entryOf(*s, string("machine_group")))
        if (const StanzaRecord *g = stanzaOf(stanzas, "machine_group", group->text))
            if (const StanzaEntry *e = entryOf(*g, keyword)) return "#" + g->name + "#" + e->text;
    for (const char *type : {"machine_group", "machine"})
        if (const StanzaRecord *d = stanzaOf(stanzas, type, string("default")))
            if (const StanzaEntry *e = entryOf(*d, keyword)) return "#default#" + e->text;
    return "NULL";
}

// Builds one text for each pair of host and keyword, host by host: two hosts and three keywords
// give six texts in a list of seven pointers.
int display(DBConnection &db, char **list, char **hosts, char ***results, ZqError **error) {
    FileKeywords files;
    std::vector<StanzaRecord> stanzas;
    if (int rc = loadStored(db, files, stanzas, error)) return rc;
    std::vector<string> texts;
    for (char **host = hosts; *host; ++host)
        for (char **keyword = list; *keyword; ++keyword)
            texts.push_back(string(*host) + ":" + *keyword + "=" +
                            displayed(stanzas, *host, string(*keyword)));
    // calloc() zeroes the extra slot, which is the null that ends the list. The texts stay in
    // strings until this succeeds, so a failure here leaves the caller's results untouched.
    char **out = static_cast<char **>(std::calloc(texts.size() + 1, sizeof(char *)));
    if (!out) return fail(error, -1, "no memory for the results");
    for (size_t i = 0; i < texts.size(); ++i) out[i] = strdup(texts[i].c_str());
    *results = out;
    return 0;
}
}  // namespace

int zqr_config(int version, int mode, char **list, char ***results, char **hosts,
               ZqError **error) {
    if (error) *error = nullptr;
    // The change and display modes need hosts, and display alone needs results. A mode outside 0
    // to 2 fails too, so that the last else below can only mean display.
    if (version != kZqrInterfaceVersion || !list ||
        (mode != ZqrConfigMode::kInitialize && !hosts) ||
        (mode == ZqrConfigMode::kDisplay && !results) || mode < 0 || mode > 2)
        return fail(error, -1, "zqr_config: bad arguments");
    if (int rc = openDatabase(error)) return rc;
    int rc = 0;
    {
        // The inner block ends the lease's life before terminate() takes the pool down.
        string why;
        DBConnectionPool::Lease db = DBConnectionPool::instance().take(why);
        if (!db) {
            rc = fail(error, -4, why);
        } else if (mode == ZqrConfigMode::kInitialize) {
            rc = initialize(*db.get(), list, error);
        } else if (mode == ZqrConfigMode::kChange) {
            rc = change(*db.get(), list, hosts, error);
        } else {
            rc = display(*db.get(), list, hosts, results, error);
        }
    }
    DBConnectionPool::instance().terminate();
    return rc;
}
