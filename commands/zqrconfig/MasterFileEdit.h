// The master configuration file as zqrconfig -i edits it: a keyword's
// value, lines of a keyword put out of force with a "#" in front, the
// text written back as it was when the initialisation fails.
#pragma once

#include <sys/types.h>

#include <string>

// The value of the last line assigning keyword (any case); false when no
// line does or the file cannot be read.
bool get_config_value(const std::string &path, const char *keyword, std::string &value);

// The file's contents, each line followed by "\n"; false when it cannot be
// read.
bool readLines(const std::string &path, std::string &contents);
// Replaces the file's contents; false when it cannot be written.
bool writeContents(const std::string &path, const std::string &contents);

// contents with "#" in front of every line that is neither blank nor a
// comment and whose lower-case text holds needle but not unless (when
// unless is given).
std::string commentOutLines(const std::string &contents, const char *needle,
                            const char *unless = nullptr);

// Puts the file back as it was (when there is something to put back) with
// its saved mode, and tells the user that nothing was initialised.
void file_rollback(const std::string &path, const std::string &text, mode_t mode);
