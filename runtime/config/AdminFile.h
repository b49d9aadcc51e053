// Reading the administration file: stanzas, each opened by a label line
// "name:" and made of "keyword = value" lines up to the next label:
//
//   node1: type = machine
//       machine_group = racks
//       adapter_stanzas = node1_eth0
//
// Every stanza names its type; "inherit = other" makes a stanza take the
// values of another stanza of its type where it sets none itself.
#pragma once

#include <vector>

#include "runtime/config/ConfigReport.h"

struct StanzaEntry {
    string keyword;
    string text;
    int line;
};

struct StanzaRecord {
    string name;
    string typeWord;  // as written after "type ="
    string inherit;   // empty when the stanza inherits from no other
    string file;
    int line = 0;
    int inheritLine = 0;
    std::vector<StanzaEntry> entries;  // every keyword but type and inherit
};

// Reads the stanzas of path. A file that cannot be read, or a stanza
// without a type, is refused (false); lines outside any stanza and lines
// that are no assignment are reported and skipped.
bool readAdminFile(const string &path, std::vector<StanzaRecord> &out, uint64_t &stamp,
                   ConfigReport &report);
