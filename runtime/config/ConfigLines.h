// The line syntax shared by every configuration file: comment lines begin
// with "#", a line that ends with a backslash continues on the next one,
// "NAME = value" assigns, and (in the administration file) "name:" opens a
// stanza.
#pragma once

#include <string_view>
#include <vector>

#include "runtime/base/String.h"

struct ConfigLine {
    int number;  // the first physical line
    string text;
};

// Reads a whole configuration file (at most kMaxConfigFileBytes). In a
// set-user-id or set-group-id process only a file owned by root and
// writable by root alone is read. On failure answers false with why set
// to the reason.
constexpr long kMaxConfigFileBytes = 16L << 20;
bool readConfigFile(const string &path, string &contents, string &why);

// The lines that carry something: comments and blank lines left out,
// continued lines joined with one blank.
std::vector<ConfigLine> logicalLines(std::string_view contents);

// "NAME = value": the name (letters, digits and underscores, not starting
// with a digit) and the value with surrounding blanks removed.
bool splitAssignment(std::string_view line, string &name, string &value);

// "name:" followed by anything: the stanza name (letters, digits, '_', '.',
// '-') and what follows the colon, blanks removed. A colon after an "="
// belongs to a value, so such a line is not a label.
bool splitLabel(std::string_view line, string &name, string &rest);
