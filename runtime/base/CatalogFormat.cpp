// Catalog texts as formats: a text is used only when it takes the same
// arguments as the built-in one, so that a catalog, wherever it came from,
// makes a format print nothing but what the caller passed.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "runtime/base/Catalog.h"

namespace {
// The argument types a format consumes, by argument position ("s", "d",
// "ld", ...; a '*' width or precision takes a "d"), so that a catalog text
// is used only when it takes the same arguments as the built-in one, in
// whatever order it prints them. None when the format is unusable
// (positional and sequential arguments mixed, a position given two types,
// a position left out, an unknown conversion).
std::optional<std::vector<std::string>> argumentTypes(const char *fmt) {
    std::vector<std::string> types;
    int sequential = 0;
    bool positional = false;
    bool bad = false;
    // Parses "n$" at p; 0 when there is none.
    auto position = [](const char *&p) {
        const char *q = p;
        int n = 0;
        while (*q >= '0' && *q <= '9' && n < 1000) n = n * 10 + (*q++ - '0');
        if (q == p || *q != '$' || n == 0) return 0;
        p = q + 1;
        return n;
    };
    auto record = [&](int at, const std::string &type) {
        if (at == 0) {
            if (positional) bad = true;
            at = ++sequential;
        } else {
            positional = true;
            if (sequential) bad = true;
        }
        if (static_cast<size_t>(at) > types.size()) types.resize(static_cast<size_t>(at));
        std::string &slot = types[static_cast<size_t>(at) - 1];
        if (!slot.empty() && slot != type) bad = true;
        slot = type;
    };
    auto widthOrPrecision = [&](const char *&p) {
        if (*p == '*') {
            ++p;
            record(position(p), "d");
        } else {
            while (*p >= '0' && *p <= '9') ++p;
        }
    };
    for (const char *p = fmt; *p && !bad; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        int at = position(p);
        while (*p && std::strchr("-+ #0'I", *p)) ++p;
        widthOrPrecision(p);
        if (*p == '.') {
            ++p;
            widthOrPrecision(p);
        }
        std::string length;
        while (*p && std::strchr("hlLqjzt", *p)) length += *p++;
        if (!*p) {
            bad = true;
            break;
        }
        if (*p == 'm') continue;  // errno's text, no argument
        char kind;
        if (std::strchr("diouxXc", *p)) {
            kind = 'd';
        } else if (std::strchr("eEfFgGaA", *p)) {
            kind = 'f';
        } else if (std::strchr("spn", *p)) {
            kind = *p;
        } else {
            bad = true;
            break;
        }
        record(at, length + kind);
    }
    for (const std::string &slot : types)
        if (slot.empty()) bad = true;
    if (bad) return std::nullopt;
    return types;
}
}  // namespace

namespace Catalog {
const char *format(int set, int number, const char *fallback) {
    const char *text = Catalog::text(set, number, fallback);
    if (text == fallback) return text;
    auto wanted = argumentTypes(fallback);
    auto offered = argumentTypes(text);
    return wanted && offered && *wanted == *offered ? text : fallback;
}
}  // namespace Catalog
