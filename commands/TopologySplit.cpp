/*
 * Splits a topology file into stanzas and appends them to two other files. Text of zq-config and
 * zq-setup stanzas is gathered in memory and written to the configuration file at the end, while
 * zq-regions stanzas go straight to the administration file; other stanzas are dropped. The reader
 * stays one line ahead: the label that ends one stanza is left in the line buffer and starts the
 * next.
 */
#include "commands/TopologySplit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/base/Log.h"

namespace {
const char kSignature[] = "int gen_tmp_configs(const char*, const char*, const char*)";

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// An empty line counts as blank too.
bool blankline(std::string_view line) {
    for (char c : line)
        if (!isBlank(c)) return false;
    return true;
}

bool ckcommentln(std::string_view line) {
    size_t at = 0;
    while (at < line.size() && isBlank(line[at])) ++at;
    return at < line.size() && line[at] == '#';
}

// A colon anywhere is enough, so a body line such as "a = b:c" also ends the current stanza.
bool labelLine(std::string_view line) {
    return !ckcommentln(line) && !(line.size() && line[0] == '#') && !blankline(line) &&
           line.find(':') != std::string_view::npos;
}

// The stanza name of a label line (from its first non-blank character to
// the first blank or colon after it) and what follows that character.
void splitLabel(std::string_view line, std::string &name, std::string &rest) {
    size_t at = 0;
    while (at < line.size() && isBlank(line[at])) ++at;
    size_t end = at;
    while (end < line.size() && !isBlank(line[end]) && line[end] != ':') ++end;
    name.assign(line.substr(at, end - at));
    // "zq-config: x" leaves " x", but "zq-config : x" stops at the blank and leaves ": x".
    rest.assign(end < line.size() ? line.substr(end + 1) : std::string_view());
}

bool nameIs(const std::string &name, const char *word) {
    return strcasecmp(name.c_str(), word) == 0;
}

// One line without its line end; false at the end of the file.
bool zq_getline(FILE *in, std::string &line) {
    line.clear();
    int c;
    while ((c = fgetc(in)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    // A last line without a newline is still returned, and so is an empty line in the middle of
    // the file.
    return c != EOF || !line.empty();
}
}  // namespace

int is_label_line(char *line) {
    return line && labelLine(line) ? 1 : 0;
}

// Returns how many zq-config and zq-regions stanzas were handled; zq-setup is copied but not
// counted. An unreadable topology file gives 0.
int gen_tmp_configs(const char *topologyFile, const char *configFile, const char *adminFile) {
    FILE *in = fopen(topologyFile, "re");
    if (!in) return 0;
    std::string text, line, name, rest;
    int count = 0;
    bool pending = zq_getline(in, line);
    bool stopped = false;
    while (pending && !stopped) {
        if (!labelLine(line)) {
            pending = zq_getline(in, line);
            continue;
        }
        splitLabel(line, name, rest);
        if (nameIs(name, "zq-config") || nameIs(name, "zq-setup")) {
            text += "# Automatically generated from stanza " + name + " of file " + topologyFile +
                    ".\n";
            text += "# " + name + ":\n";
            if (!rest.empty()) text += rest + "\n";
            if (nameIs(name, "zq-config")) ++count;
            while ((pending = zq_getline(in, line)) && !labelLine(line)) text += line + "\n";
        } else if (nameIs(name, "zq-regions")) {
            FILE *admin = fopen(adminFile, "ae");
            if (!admin) {
                dprintfx(D::ALWAYS | D::CATALOG, 1, 55, "%1$s: 7613-409 unable to create file %2$s.\n",
                         kSignature, adminFile);
                // Stopping here also discards the gathered configuration text, since the function
                // returns before writing it.
                stopped = true;
                break;
            }
            fprintf(admin, "\n# Automatically generated from stanza %s of file %s.\n", name.c_str(),
                    topologyFile);
            ++count;
            fprintf(admin, "%s: ", name.c_str());
            if (!rest.empty()) fputs(rest.c_str(), admin);
            fputs("\n", admin);
            // Body lines, comments and blank lines included, are copied until the next label or
            // the end of the file.
            while ((pending = zq_getline(in, line)) && !labelLine(line))
                fprintf(admin, "%s\n", line.c_str());
            fclose(admin);
        } else {
            pending = zq_getline(in, line);
        }
    }
    fclose(in);
    if (stopped) return count;
    // One zq-config plus one zq-regions makes 2 and adds this line; a single counted stanza does
    // not.
    if (count > 1) text += std::string("ADMIN_FILE = ") + adminFile + "\n";
    // Append mode keeps existing content and creates a missing file, even when no text was
    // gathered. The count is returned whether or not the open succeeds.
    if (FILE *out = fopen(configFile, "ae")) {
        fputs(text.c_str(), out);
        fclose(out);
    }
    return count;
}
