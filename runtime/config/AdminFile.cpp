/*
 * Turns the text of an administration file into a list of stanza records. readAdminFile() walks
 * the logical lines once: a label opens a record at the back of the list, and the assignments
 * after it go through addEntry() into that last record. Stray lines only cause warnings, while an
 * unreadable file or a stanza without a type is refused.
 */
#include "runtime/config/AdminFile.h"

#include "runtime/config/ConfigFiles.h"
#include "runtime/config/ConfigLines.h"

namespace {
// Takes one "keyword = value" of a stanza.
void addEntry(StanzaRecord &stanza, const string &name, const string &value, int line,
              ConfigReport &report) {
    // These two words go into fields of their own and not into entries, where later code looks for
    // keywords.
    if (name.caseCompare("type") == 0) {
        if (!stanza.typeWord.empty())
            report.warn(stanza.file, line, name,
                        "stanza " + stanza.name + " gives its type twice; the later one is used");
        stanza.typeWord = value;
    } else if (name.caseCompare("inherit") == 0) {
        stanza.inherit = value;
        stanza.inheritLine = line;
    } else {
        stanza.entries.push_back({name, value, line});
    }
}
}  // namespace

bool readAdminFile(const string &path, std::vector<StanzaRecord> &out, uint64_t &stamp,
                   ConfigReport &report) {
    string contents, why;
    if (!readConfigFile(path, contents, why)) {
        report.refuse(path, 0, "the administration file cannot be read: " + why);
        return false;
    }
    // Folds path and contents on top of the stamp the caller passed in, so stamp is an input as
    // well as a result.
    stamp = foldStamp(foldStamp(stamp, path), contents);
    std::vector<StanzaRecord> stanzas;
    for (const ConfigLine &line : logicalLines(contents)) {
        string name, value, rest;
        // Labels are tried first because one may carry an assignment: "node1: type = machine"
        // opens node1 and leaves the rest, "type = machine", for addEntry().
        if (splitLabel(line.text, name, rest)) {
            StanzaRecord stanza;
            stanza.name = name;
            stanza.file = path;
            stanza.line = line.number;
            stanzas.push_back(std::move(stanza));
            if (rest.empty()) continue;
            if (splitAssignment(rest, name, value))
                addEntry(stanzas.back(), name, value, line.number, report);
            else
                report.warn(path, line.number, string(),
                            "\"" + rest + "\" after the label of stanza " + stanzas.back().name +
                                " is not a \"keyword = value\"; ignored");
            continue;
        }
        if (!splitAssignment(line.text, name, value)) {
            report.warn(path, line.number, string(),
                        "\"" + line.text +
                            "\" is neither a stanza label nor a \"keyword = value\" line; ignored");
            continue;
        }
        if (stanzas.empty()) {
            report.warn(path, line.number, name,
                        "keyword " + name + " stands before the first stanza; ignored");
            continue;
        }
        addEntry(stanzas.back(), name, value, line.number, report);
    }
    bool ok = true;
    // Goes on after a stanza without a type, so that one reading reports each of them.
    for (const StanzaRecord &s : stanzas) {
        if (!s.typeWord.empty()) continue;
        report.refuse(path, s.line, "stanza " + s.name + " has no \"type =\" line");
        ok = false;
    }
    // On a refusal out keeps its old content.
    if (ok) out = std::move(stanzas);
    return ok;
}
