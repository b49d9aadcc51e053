// The keyword table: one definition per configuration keyword (the list is
// KeywordList.h), looked up by name (without regard to case) or by the
// specification code its value travels under.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/base/String.h"
#include "runtime/config/KeywordList.h"

// What a value is and how its text is read (see ConfigValue.h).
enum class ValueKind {
    Int,         // 32-bit decimal within the keyword's range
    Int64,       // 64-bit decimal within the keyword's range
    Float,       // decimal fraction, 0 or more
    Bool,        // true/false, yes/no, on/off, 1/0
    String,      // the text as written
    Path,        // empty, or an absolute path
    List,        // words separated by blanks or commas
    Flags,       // names of the keyword's words or numbers, OR-ed together
    Choice,      // one of the keyword's words
    Octal,       // a permission mode such as 0660
    Size,        // bytes, with an optional unit b, kb, mb, gb, tb (1024-based)
    TimeLimit,   // hard[,soft] seconds or [[hh:]mm:]ss, or "unlimited"
    SizeLimit,   // hard[,soft] sizes, or "unlimited"
    CountLimit,  // hard[,soft] counts, or "unlimited"
    SizeRange,   // lower,upper sizes
    CountRange,  // lower,upper counts
};

const char *valueKindName(ValueKind kind);

// Where a keyword may be set.
namespace Scope {
constexpr unsigned F = 1u << 0;   // the configuration files
constexpr unsigned C = 1u << 1;   // class stanzas
constexpr unsigned U = 1u << 2;   // user stanzas
constexpr unsigned G = 1u << 3;   // group stanzas
constexpr unsigned M = 1u << 4;   // machine stanzas
constexpr unsigned MG = 1u << 5;  // machine group stanzas
constexpr unsigned A = 1u << 6;   // adapter stanzas
constexpr unsigned R = 1u << 7;   // region stanzas
constexpr unsigned CL = 1u << 8;  // cluster stanzas
constexpr unsigned MC = 1u << 9;  // the multicluster stanza
}  // namespace Scope

enum class Kw : int {
#define TARV_KW_ENUM(id, name, spec, kind, scopes, def, min, max, words) id,
    TARV_KEYWORDS(TARV_KW_ENUM)
#undef TARV_KW_ENUM
        COUNT
};

struct KeywordDef {
    Kw id;
    const char *name;
    int spec;
    ValueKind kind;
    unsigned scopes;
    const char *defaultText;
    int64_t min;
    int64_t max;
    // Choice: "a|b|c"; Flags: "NAME=0x1|OTHER=0x2"; otherwise empty.
    const char *words;
};

namespace Keywords {
constexpr int count = static_cast<int>(Kw::COUNT);
const KeywordDef &def(Kw id);
const KeywordDef &at(int index);
// The keyword of that name (any case), null when there is none.
const KeywordDef *byName(std::string_view name);
const KeywordDef *bySpec(int spec);
// The known keyword settable in one of scopes whose spelling is closest to
// name (a misspelling of it), null when none is close.
const KeywordDef *closest(std::string_view name, unsigned scopes);
}  // namespace Keywords
