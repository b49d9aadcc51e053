/*
 * Expands the keyword list into a constant table and answers lookups from it: by enum value, by
 * position, by name in any case, by specification code, and by likeness to a misspelt name. The
 * enum in the header expands the same list, so a Kw value is also the index of its row. Name and
 * code lookups go through two hash maps that are filled on the first such call and then just read;
 * the misspelling search walks the table itself. Results refer to rows of the static table, so
 * callers hold them without owning them.
 */
#include "runtime/config/Keyword.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {
using namespace Scope;

// Rows stand in list order, so row i belongs to Kw value i. The row macro supplies Kw:: and
// ValueKind::, while scope names resolve through the using directive above: F | M | MG becomes
// 0x31.
const KeywordDef kTable[] = {
#define TARV_KW_ROW(id, name, spec, kind, scopes, def, min, max, words) \
    {Kw::id, name, spec, ValueKind::kind, scopes, def, min, max, words},
    TARV_KEYWORDS(TARV_KW_ROW)
#undef TARV_KW_ROW
};
// Compares the number of rows only. That the order agrees too follows from the enum and the table
// expanding the same list, so a row added by hand to just one of them stops the build here.
static_assert(sizeof kTable / sizeof kTable[0] == static_cast<size_t>(Kw::COUNT));

// Both maps hold plain pointers into kTable, which stay valid because the table is static and
// never changes.
struct Index {
    std::unordered_map<std::string, const KeywordDef *> byName;  // lower case
    std::unordered_map<int, const KeywordDef *> bySpec;
};

// Lowers a copy byte by byte. The cast to unsigned char is needed because tolower is undefined for
// negative values other than EOF, and a plain char above 127 may be negative.
std::string lowered(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Fills the maps on the first call. call_once makes other threads wait until the filling is done,
// so none sees a half-built map; after that nothing writes to them and lookups need no lock.
const Index &index() {
    static Index idx;
    static std::once_flag once;
    std::call_once(once, [] {
        for (const KeywordDef &d : kTable) {
            // emplace leaves an existing entry alone, so if two rows had names differing only in
            // case, or the same code, the earlier row would be the one found.
            idx.byName.emplace(lowered(d.name), &d);
            idx.bySpec.emplace(d.spec, &d);
        }
    });
    return idx;
}

// Edit distance with adjacent transpositions, the usual measure of typing
// mistakes; stops early once it exceeds limit.
int editDistance(const std::string &a, const std::string &b, int limit) {
    const size_t n = a.size(), m = b.size();
    // Each insertion or deletion changes the length by one, so the difference in length is a lower
    // bound on the distance. A result of limit + 1 means "too far" and is not the real distance.
    if (static_cast<int>(n > m ? n - m : m - n) > limit) return limit + 1;
    // d[i][j] is the distance between the first i characters of a and the first j of b. Row 0 and
    // column 0 stand for an empty prefix, reached by i deletions or j insertions.
    std::vector<std::vector<int>> d(n + 1, std::vector<int>(m + 1));
    for (size_t i = 0; i <= n; ++i) d[i][0] = static_cast<int>(i);
    for (size_t j = 0; j <= m; ++j) d[0][j] = static_cast<int>(j);
    for (size_t i = 1; i <= n; ++i) {
        int rowMin = limit + 1;
        for (size_t j = 1; j <= m; ++j) {
            int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            int v = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // A swapped pair costs one edit instead of two: for "tsart" against "start", d[2][2]
            // falls from 2 to d[0][0] + 1 = 1. The tests on i and j come first because they keep
            // the indexes i - 2 and j - 2 in range.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                v = std::min(v, d[i - 2][j - 2] + 1);
            d[i][j] = v;
            rowMin = std::min(rowMin, v);
        }
        // Later rows cannot drop back under the limit. A swap does reach back two rows, but it
        // costs one edit, and one deletion from that same earlier row already puts a cell just as
        // cheap into this row.
        if (rowMin > limit) return limit + 1;
    }
    // This can still exceed limit, since the row may have been kept alive by another cell; callers
    // have to compare the result with their limit.
    return d[n][m];
}
}  // namespace

// Returns a string literal, so the caller has nothing to free. Int and Int64 share a wording
// because they differ only in width.
const char *valueKindName(ValueKind kind) {
    switch (kind) {
        case ValueKind::Int:
        case ValueKind::Int64:
            return "number";
        case ValueKind::Float:
            return "decimal number";
        case ValueKind::Bool:
            return "true or false";
        case ValueKind::String:
            return "text";
        case ValueKind::Path:
            return "absolute path";
        case ValueKind::List:
            return "list of words";
        case ValueKind::Flags:
            return "list of flag names";
        case ValueKind::Choice:
            return "choice";
        case ValueKind::Octal:
            return "octal mode";
        case ValueKind::Size:
            return "size";
        case ValueKind::TimeLimit:
            return "time limit";
        case ValueKind::SizeLimit:
            return "size limit";
        case ValueKind::CountLimit:
            return "count limit";
        case ValueKind::SizeRange:
            return "size range";
        case ValueKind::CountRange:
            return "count range";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "value";
}

namespace Keywords {
// Indexes without a range check: id must belong to a real keyword, and Kw::COUNT is already one
// past the last row.
const KeywordDef &def(Kw id) {
    return kTable[static_cast<int>(id)];
}

// Meant for i from 0 to Keywords::count - 1; the index is not checked.
const KeywordDef &at(int i) {
    return kTable[i];
}

// The maps are keyed by lower-case names, so the argument has to be lowered the same way before
// the search.
const KeywordDef *byName(std::string_view name) {
    const Index &idx = index();
    auto it = idx.byName.find(lowered(name));
    return it == idx.byName.end() ? nullptr : it->second;
}

// Exact match only. For example 120212 finds SCHEDD_DEBUG, while 120217 belongs to no row and
// gives null.
const KeywordDef *bySpec(int spec) {
    const Index &idx = index();
    auto it = idx.bySpec.find(spec);
    return it == idx.bySpec.end() ? nullptr : it->second;
}

// Compares the lowered name with each row that shares a scope bit with scopes. A correctly spelt
// name finds its own keyword at distance 0, provided its scopes match; a scopes value of 0 matches
// no row and gives null.
const KeywordDef *closest(std::string_view name, unsigned scopes) {
    const std::string wanted = lowered(name);
    // Short names tolerate one slip, longer ones two.
    const int limit = wanted.size() <= 5 ? 1 : 2;
    const KeywordDef *best = nullptr;
    // Starting one above the limit makes the comparison below reject the "too far" result of
    // editDistance without a separate test.
    int bestDistance = limit + 1;
    for (const KeywordDef &d : kTable) {
        // One common bit is enough: with Scope::C, "priority" (C | U | G) is considered and
        // "START" (F | M | MG) is skipped.
        if (!(d.scopes & scopes)) continue;
        int dist = editDistance(wanted, lowered(d.name), limit);
        // The strict comparison keeps the earlier row on a tie, so the order of the list decides
        // between equally close names.
        if (dist < bestDistance) {
            bestDistance = dist;
            best = &d;
        }
    }
    return best;
}
}  // namespace Keywords
