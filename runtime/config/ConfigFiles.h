// Reading the global configuration file and the local file that its
// LOCAL_CONFIG names: "KEYWORD = value" lines, the local file's values
// replacing the global ones. Values may use $(KEYWORD), the text of another
// keyword of the files (or its default), $(CONFIG_DIR), the directory of
// the global file, and $(HOST), the name of this machine.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "runtime/config/ConfigReport.h"
#include "runtime/config/Keyword.h"

struct KeywordAssignment {
    const KeywordDef *def;
    string text;  // as written, not expanded
    string file;
    int line;
};

struct FileKeywords {
    std::map<Kw, KeywordAssignment> byKeyword;  // the assignment in force
    std::vector<string> files;                  // every file read, in order
    string configDir;
    uint64_t stamp = 0;  // changes when the content of any file read changes

    const KeywordAssignment *find(Kw id) const;
};

// Reads path and the LOCAL_CONFIG file it names. A file that cannot be
// read is refused (false); lines and keywords that are wrong are reported
// and skipped.
bool readConfigFiles(const string &path, FileKeywords &out, ConfigReport &report);

// Expands $(NAME) references of text against the files' keywords. False,
// with why set, for an unknown name or a reference that leads back to
// itself.
bool expandReferences(const FileKeywords &files, const string &text, string &out, string &why);

// FNV-1a over bytes, folded into stamp.
uint64_t foldStamp(uint64_t stamp, std::string_view bytes);
