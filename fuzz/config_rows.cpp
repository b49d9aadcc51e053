// The configuration database's rows: the rows of the configuration tables
// (as a driver hands them over) turned into the configuration and built
// into the configuration objects, as the loader does after its queries.
// The input is lines of fields separated by tabs; the first field says the
// table: "C" the cluster row (directory), "G" a keyword row (keyword,
// value, file, line), "S" a stanza row (seq, name, type, inherit, file,
// line, inherit line), "E" a stanza keyword row (stanza, keyword, value,
// line).
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/db/ConfigTables.h"

namespace {
std::vector<std::string> split(const std::string &line) {
    std::vector<std::string> fields;
    size_t at = 0;
    for (;;) {
        size_t tab = line.find('\t', at);
        fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) return fields;
        at = tab + 1;
    }
}

string field(const std::vector<std::string> &f, size_t i) {
    return i < f.size() ? string(f[i].c_str(), static_cast<int>(f[i].size())) : string();
}

int64_t number(const std::vector<std::string> &f, size_t i) {
    return i < f.size() ? std::strtoll(f[i].c_str(), nullptr, 10) : 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quietLog();
    const std::string text(reinterpret_cast<const char *>(data), size);
    ConfigTables::ConfigRows rows;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::vector<std::string> f = split(text.substr(at, end - at));
        at = end + 1;
        if (f[0] == "C") {
            rows.haveCluster = true;
            rows.configDir = field(f, 1);
        } else if (f[0] == "G") {
            rows.globals.push_back({field(f, 1), field(f, 2), field(f, 3), number(f, 4)});
        } else if (f[0] == "S") {
            rows.stanzas.push_back({number(f, 1), field(f, 2), field(f, 3), field(f, 4),
                                    field(f, 5), number(f, 6), number(f, 7)});
        } else if (f[0] == "E") {
            rows.entries.push_back({number(f, 1), field(f, 2), field(f, 3), number(f, 4)});
        }
    }
    FileKeywords files;
    std::vector<StanzaRecord> stanzas;
    uint64_t stamp = 0;
    ConfigReport report;
    string why;
    if (!ConfigTables::fromRows(rows, files, stanzas, stamp, report, why)) return 0;
    auto *config = new ZqConfig;
    config->buildFrom(files, stanzas, stamp, report);
    config->deallocate();
    return 0;
}
