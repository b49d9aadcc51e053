/*
 * Turns the text of a limits file into the limits of one user. Each line is stripped of its
 * comment, split into four fields and ranked by how closely its domain fits the user. The best
 * value is kept per resource and per soft or hard side, and the two sides are then joined into one
 * entry per resource.
 */
#include "runtime/security/UserLimits.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

struct Item {
    const char *name;
    int resource;
    // Multiplier from the file's number to the number setrlimit takes: cpu 2 becomes 120 seconds,
    // core 2 becomes 2048 bytes.
    rlim_t unit;
};

constexpr Item kItems[] = {
    {"core", RLIMIT_CORE, 1024},       {"data", RLIMIT_DATA, 1024},  {"fsize", RLIMIT_FSIZE, 1024},
    {"memlock", RLIMIT_MEMLOCK, 1024}, {"nofile", RLIMIT_NOFILE, 1}, {"rss", RLIMIT_RSS, 1024},
    {"stack", RLIMIT_STACK, 1024},     {"cpu", RLIMIT_CPU, 60},      {"nproc", RLIMIT_NPROC, 1},
    {"as", RLIMIT_AS, 1024},           {"locks", RLIMIT_LOCKS, 1},
};

const Item *itemNamed(const string &name) {
    for (const Item &i : kItems)
        if (name == i.name) return &i;
    return nullptr;
}

bool parseValue(const string &text, rlim_t unit, rlim_t &out) {
    if (text == "unlimited" || text == "infinity" || text == "-1") {
        out = RLIM_INFINITY;
        return true;
    }
    // strtoull would skip leading blanks and accept a sign, turning -5 into a huge number, so the
    // first character must be a digit.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    // Dividing first avoids overflow in the product. With unit 1024, 18014398509481984 (2 to the
    // 54th) would wrap to 0 and becomes unlimited instead.
    out = v > RLIM_INFINITY / unit ? RLIM_INFINITY : static_cast<rlim_t>(v) * unit;
    return true;
}

std::vector<string> fields(const string &line) {
    std::vector<string> out;
    int i = 0;
    while (i < line.length()) {
        while (i < line.length() && (line[i] == ' ' || line[i] == '\t')) ++i;
        int start = i;
        while (i < line.length() && line[i] != ' ' && line[i] != '\t') ++i;
        // Trailing blanks leave i equal to start, so they add no empty field that would spoil the
        // count of four.
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// 3 the user's own line, 2 a group of the user, 1 "*", 0 not the user's.
int specificity(const string &domain, const string &userName,
                const std::vector<string> &groupNames) {
    if (domain == userName) return 3;
    if (domain.startsWith("@")) {
        string group = domain.substr(1);
        for (const string &g : groupNames)
            if (g == group) return 2;
        return 0;
    }
    return domain == "*" ? 1 : 0;
}

struct Chosen {
    // Below the rank of any line that applies, so the first such line replaces it.
    int rank = 0;
    rlim_t value = 0;
};

}  // namespace

std::vector<UserLimit> userLimitsFrom(const string &text, const string &userName,
                                      const std::vector<string> &groupNames) {
    // (resource, hard?) -> the value of the most specific line so far.
    std::map<std::pair<int, bool>, Chosen> chosen;
    int pos = 0;
    while (pos < text.length()) {
        int end = text.find('\n', pos);
        if (end < 0) end = text.length();
        string line = text.substr(pos, end - pos);
        pos = end + 1;
        int hash = line.find('#');
        // Cut before splitting, so that a remark after the value does not count as extra fields.
        if (hash >= 0) line = line.substr(0, hash);
        std::vector<string> f = fields(line);
        if (f.size() != 4) continue;
        int rank = specificity(f[0], userName, groupNames);
        const Item *item = itemNamed(f[2]);
        rlim_t value;
        if (!rank || !item || !parseValue(f[3], item->unit, value)) continue;
        bool soft = f[1] == "soft" || f[1] == "-";
        bool hard = f[1] == "hard" || f[1] == "-";
        // The sides are ranked separately: the user's soft line can stand beside a group's hard
        // line. "-" enters both, and an unknown type enters neither.
        for (int h = 0; h < 2; ++h) {
            if (!(h ? hard : soft)) continue;
            Chosen &c = chosen[{item->resource, h == 1}];
            // With >= a later line of equal rank wins, while a "*" line (1) after the user's own
            // (3) changes nothing.
            if (rank >= c.rank) c = {rank, value};
        }
    }
    std::map<int, UserLimit> byResource;
    for (const auto &[key, c] : chosen) {
        UserLimit &l = byResource[key.first];
        l.resource = key.first;
        if (key.second) {
            l.hasHard = true;
            l.hard = c.value;
        } else {
            l.hasSoft = true;
            l.soft = c.value;
        }
    }
    std::vector<UserLimit> out;
    // The map's order makes the result ascend by resource number. It is empty when no line
    // applied.
    for (const auto &[resource, l] : byResource) out.push_back(l);
    return out;
}
