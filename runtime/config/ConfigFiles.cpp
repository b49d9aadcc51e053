/*
 * Gathers the assignments of the global file and then of the local file into one map, and expands
 * $() references against such a map. readConfigFiles runs readOne once per file in that order, so
 * a plain overwrite in byKeyword is what lets the local file win. Texts are stored raw;
 * LOCAL_CONFIG alone is expanded during reading, because its value is needed to find the second
 * file. Bad lines become warnings, while an unreadable file or a LOCAL_CONFIG that cannot be
 * resolved fails the whole read.
 */
#include "runtime/config/ConfigFiles.h"

#include <unistd.h>

#include <set>

#include "runtime/config/ConfigLines.h"
#include "runtime/config/ConfigValue.h"

namespace {
constexpr uint64_t kFnvOffset = 1469598103934665603ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;
constexpr int kMaxExpansionDepth = 32;

// /etc/a.conf gives /etc, /a.conf gives /, and a bare a.conf gives the current directory.
string directoryOf(const string &path) {
    int slash = path.rfind('/');
    if (slash <= 0) return slash == 0 ? string("/") : string(".");
    return path.substr(0, slash);
}

string hostName() {
    // The array is zeroed and its last byte withheld from gethostname, so even a truncated name is
    // terminated.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return string();
    return string(buf);
}

string suggestion(const string &name, unsigned scopes) {
    const KeywordDef *near = Keywords::closest(name, scopes);
    return near ? string::format(" (did you mean %s?)", near->name) : string();
}

// Reads one file's lines into out; false when the file cannot be read.
bool readOne(const string &path, FileKeywords &out, ConfigReport &report) {
    string contents, why;
    if (!readConfigFile(path, contents, why)) {
        report.refuse(path, 0, why);
        return false;
    }
    out.files.push_back(path);
    // Path and contents both go in before any line is parsed, so moving a file or editing just a
    // comment counts as a change.
    out.stamp = foldStamp(foldStamp(out.stamp, path), contents);
    std::set<Kw> seenHere;
    for (const ConfigLine &line : logicalLines(contents)) {
        string name, value, rest;
        if (!splitAssignment(line.text, name, value)) {
            if (splitLabel(line.text, name, rest))
                report.warn(path, line.number, name,
                            "stanza " + name +
                                ": stanzas belong in the administration file (ADMIN_FILE); "
                                "ignored");
            else
                report.warn(path, line.number, string(),
                            "\"" + line.text + "\" is not a \"KEYWORD = value\" line; ignored");
            continue;
        }
        const KeywordDef *def = Keywords::byName(name);
        if (!def) {
            report.warn(
                path, line.number, name,
                "unknown keyword " + name + suggestion(name, Scope::F) + "; the line is ignored");
            continue;
        }
        if (!(def->scopes & Scope::F)) {
            report.warn(path, line.number, name,
                        string("keyword ") + def->name +
                            " belongs in an administration stanza, not in a configuration "
                            "file; the line is ignored");
            continue;
        }
        // seenHere lasts for one call, so a local value that replaces a global one does not raise
        // this warning.
        if (!seenHere.insert(def->id).second)
            report.warn(path, line.number, name,
                        string("keyword ") + def->name +
                            " is given twice in this file; the later value is used");
        out.byKeyword[def->id] = {def, value, path, line.number};
    }
    return true;
}

bool expandDepth(const FileKeywords &files, const string &text, string &out, string &why,
                 std::vector<Kw> &visiting) {
    // visiting holds the keywords being expanded at this moment, outermost first: 32 nested
    // references pass and the 33rd is refused.
    if (static_cast<int>(visiting.size()) > kMaxExpansionDepth) {
        why = "$() references nest too deeply";
        return false;
    }
    string result;
    int i = 0;
    while (i < text.length()) {
        if (text[i] != '$' || text[i + 1] != '(') {
            result += text[i++];
            continue;
        }
        // For $(HOST)/log with i = 0, close is 6, the name is the 4 characters from index 2, and
        // the scan resumes at 7. The first ) ends the name, so a reference cannot be built out of
        // another one.
        int close = text.find(')', i + 2);
        if (close < 0) {
            why = "a $( reference is not closed";
            return false;
        }
        string name = text.substr(i + 2, close - i - 2);
        i = close + 1;
        if (name == "CONFIG_DIR") {
            result += files.configDir;
            continue;
        }
        if (name == "HOST") {
            result += hostName();
            continue;
        }
        const KeywordDef *def = Keywords::byName(name);
        if (!def || !(def->scopes & Scope::F)) {
            why = "$(" + name + ") names no keyword of the configuration files";
            return false;
        }
        // The search covers the current chain alone, since each keyword is popped after its
        // expansion: $(A)$(A) is accepted, while A = $(B) with B = $(A) is refused.
        for (Kw v : visiting)
            if (v == def->id) {
                why = "$(" + name + ") refers back to itself";
                return false;
            }
        const KeywordAssignment *a = files.find(def->id);
        string expanded;
        visiting.push_back(def->id);
        bool ok =
            expandDepth(files, a ? a->text : string(def->defaultText), expanded, why, visiting);
        visiting.pop_back();
        if (!ok) return false;
        result += expanded;
    }
    out = result;
    return true;
}
}  // namespace

uint64_t foldStamp(uint64_t stamp, std::string_view bytes) {
    uint64_t h = stamp ? stamp : kFnvOffset;
    // Bytes are taken as unsigned so that values from 0x80 up do not sign-extend into the high
    // bits of h.
    for (unsigned char c : bytes) {
        h ^= c;
        h *= kFnvPrime;
    }
    return h;
}

const KeywordAssignment *FileKeywords::find(Kw id) const {
    auto it = byKeyword.find(id);
    return it == byKeyword.end() ? nullptr : &it->second;
}

bool expandReferences(const FileKeywords &files, const string &text, string &out, string &why) {
    std::vector<Kw> visiting;
    return expandDepth(files, text, out, why, visiting);
}

bool readConfigFiles(const string &path, FileKeywords &out, ConfigReport &report) {
    // Results collect in a local object, so out is left as it was when a later step fails.
    FileKeywords files;
    files.configDir = directoryOf(path);
    if (!readOne(path, files, report)) return false;
    if (const KeywordAssignment *local = files.find(Kw::LOCAL_CONFIG)) {
        string localPath, why;
        ConfigValue parsed;
        if (!expandReferences(files, local->text, localPath, why) ||
            !parseValue(*local->def, localPath, parsed, why)) {
            report.refuse(local->file, local->line, "LOCAL_CONFIG: " + why);
            return false;
        }
        if (!parsed.text().empty()) {
            // This must be a copy: local points into the map, and the next readOne may overwrite
            // that very entry.
            KeywordAssignment kept = *local;
            if (!readOne(parsed.text(), files, report)) return false;
            const KeywordAssignment *again = files.find(Kw::LOCAL_CONFIG);
            if (again && again->file != kept.file)
                report.warn(again->file, again->line, "LOCAL_CONFIG",
                            "LOCAL_CONFIG in the local file is ignored");
            // Puts the global assignment back, so the entry keeps naming the local file that was
            // read. A LOCAL_CONFIG inside that file is not followed.
            files.byKeyword[Kw::LOCAL_CONFIG] = kept;
        }
    }
    out = std::move(files);
    return true;
}
