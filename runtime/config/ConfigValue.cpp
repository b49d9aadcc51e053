/*
 * Turns configuration text into typed values, and those values into text or routable elements and
 * back. parseValue trims the text, picks a helper by the keyword's kind, builds the result in a
 * local value and hands it over only when everything has passed. The helpers report failure as an
 * empty optional, or as false with an explanation in why. defaultValue sends the table's default
 * texts through the same parser once and keeps the results for the life of the process.
 * fromElement takes the forms toElement makes and checks them again, since they may not have come
 * from parseValue.
 */
#include "runtime/config/ConfigValue.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "runtime/config/ZqLimit.h"
#include "runtime/model/Element.h"

namespace {
// The result is a view into the caller's characters, so it must not outlive them.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // A carriage return is dropped at the end only, which lets a line ending in CR LF parse like
    // any other.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool sameWord(std::string_view a, std::string_view b) {
    return string(a).caseCompare(b) == 0;
}

// The length is passed as the precision because a string_view need not end in a null character.
string quoted(std::string_view s) {
    return string::format("\"%.*s\"", int(s.size()), s.data());
}

// Signed decimal (or, with hex, 0x hexadecimal) without overflow.
std::optional<int64_t> parseInteger(std::string_view s, bool hex = false) {
    s = trim(s);
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    // At least one character must follow the prefix. A bare "0x" stays decimal and then fails at
    // the x.
    if (hex && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    // Digits are gathered as an unsigned magnitude. The negative side may go one higher, to 2^63,
    // because INT64_MIN has no positive counterpart in int64_t.
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    for (char c : s) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        // Tested before multiplying, so v never wraps. With v at 922337203685477580 and limit
        // INT64_MAX, a digit 7 gives a quotient of 922337203685477580 and passes; a digit 8 gives
        // 922337203685477579 and is refused.
        if (v > (limit - uint64_t(digit)) / uint64_t(base)) return std::nullopt;
        v = v * uint64_t(base) + uint64_t(digit);
    }
    // Negating 2^63 as an int64_t would overflow, so that one magnitude is answered directly.
    if (negative) return v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(v);
    return int64_t(v);
}

// A count or a size: digits then, for sizes, an optional 1024-based unit.
std::optional<int64_t> parseAmount(std::string_view s, bool size) {
    s = trim(s);
    size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    // A sign is not a digit, so "-5" and "+5" stop here. Amounts are therefore never negative,
    // which the shift and the sums built on them rely on.
    if (digits == 0) return std::nullopt;
    std::optional<int64_t> n = parseInteger(s.substr(0, digits));
    if (!n) return std::nullopt;
    // Blanks may stand between number and unit: "10 mb" gives 10 shifted left by 20, or 10485760.
    std::string_view unit = trim(s.substr(digits));
    if (unit.empty()) return n;
    // For a count, anything after the digits is an error, even a valid size unit.
    if (!size) return std::nullopt;
    static const struct {
        const char *name;
        int shift;
    } units[] = {{"b", 0},  {"k", 10},  {"kb", 10}, {"m", 20}, {"mb", 20},
                 {"g", 30}, {"gb", 30}, {"t", 40},  {"tb", 40}};
    for (const auto &u : units) {
        if (!sameWord(unit, u.name)) continue;
        // Compares against the largest number that survives the shift. For "g" that is 8589934591;
        // one more would reach 2^63 and overflow.
        if (*n > (INT64_MAX >> u.shift)) return std::nullopt;
        return *n << u.shift;
    }
    return std::nullopt;
}

// Seconds, or [[hh:]mm:]ss with minutes and seconds below 60 after the
// first part.
std::optional<int64_t> parseDuration(std::string_view s) {
    s = trim(s);
    int64_t total = 0;
    int parts = 0;
    while (true) {
        // Works from left to right, multiplying the total by 60 before adding each part. "1:30:00"
        // goes through 1, 90 and 5400.
        size_t colon = s.find(':');
        std::string_view part = s.substr(0, colon);
        std::optional<int64_t> n = parseAmount(part, false);
        // An empty part is not an amount, so ":30" and "5:" are refused, as is a fourth part.
        if (!n || ++parts > 3) return std::nullopt;
        // The first part is free of this bound: "90:00" is 5400 seconds, while "1:75" is refused.
        if (parts > 1 && *n >= 60) return std::nullopt;
        // Rearranged from total * 60 + n <= INT64_MAX so that the test itself cannot overflow.
        if (total > (INT64_MAX - *n) / 60) return std::nullopt;
        total = total * 60 + *n;
        if (colon == std::string_view::npos) break;
        s.remove_prefix(colon + 1);
    }
    return total;
}

// Limits and ranges share this choice of reader. A kind that is neither a time nor a size is read
// as a plain count without units.
std::optional<int64_t> parseMeasure(ValueKind kind, std::string_view s) {
    switch (kind) {
        case ValueKind::TimeLimit:
            return parseDuration(s);
        case ValueKind::SizeLimit:
        case ValueKind::SizeRange:
            return parseAmount(s, true);
        default:
            return parseAmount(s, false);
    }
}

// Has to be asked before parseMeasure, which accepts neither the word nor a minus sign.
bool isUnlimitedWord(std::string_view s) {
    s = trim(s);
    return sameWord(s, "unlimited") || s == "-1";
}

bool parseLimit(ValueKind kind, std::string_view text, ConfigValue &out, string &why) {
    size_t comma = text.find(',');
    std::string_view hardText = trim(text.substr(0, comma));
    // A single value serves as both limits, so "10" means hard 10 and soft 10. Only the first
    // comma splits; a second one stays in the soft text and makes it fail.
    std::string_view softText =
        comma == std::string_view::npos ? hardText : trim(text.substr(comma + 1));
    int64_t limits[2];
    std::string_view texts[2] = {hardText, softText};
    for (int i = 0; i < 2; ++i) {
        if (isUnlimitedWord(texts[i])) {
            limits[i] = ConfigValue::kUnlimited;
            continue;
        }
        std::optional<int64_t> v = parseMeasure(kind, texts[i]);
        if (!v) {
            why = quoted(texts[i]) + " is not a " + valueKindName(kind);
            return false;
        }
        limits[i] = *v;
    }
    // kUnlimited is -1, so a plain comparison would rank an unlimited soft limit below any hard
    // one. "unlimited,100" passes, "100,unlimited" does not.
    if (limits[0] != ConfigValue::kUnlimited &&
        (limits[1] == ConfigValue::kUnlimited || limits[1] > limits[0])) {
        why = "the soft limit " + quoted(softText) + " is above the hard limit " + quoted(hardText);
        return false;
    }
    out.setPair(limits[0], limits[1]);
    return true;
}

// Unlike a limit, a range needs both bounds and has no word for unlimited. Equal bounds are
// allowed, so "4,4" is a range of one value.
bool parseRange(ValueKind kind, std::string_view text, ConfigValue &out, string &why) {
    size_t comma = text.find(',');
    if (comma == std::string_view::npos) {
        why = "a range needs a lower and an upper bound separated by a comma";
        return false;
    }
    std::string_view lowText = trim(text.substr(0, comma));
    std::string_view highText = trim(text.substr(comma + 1));
    std::optional<int64_t> low = parseMeasure(kind, lowText);
    std::optional<int64_t> high = parseMeasure(kind, highText);
    if (!low || !high) {
        // When both bounds are bad, the message names the lower one.
        why = quoted(!low ? lowText : highText) + " is not a " +
              (kind == ValueKind::SizeRange ? "size" : "count");
        return false;
    }
    if (*low > *high) {
        why =
            "the lower bound " + quoted(lowText) + " is above the upper bound " + quoted(highText);
        return false;
    }
    out.setPair(*low, *high);
    return true;
}

// The words of a Choice or Flags keyword: "a|b" or "NAME=0x1|OTHER=0x2".
std::vector<std::string_view> wordsOf(const KeywordDef &def) {
    // The words are views into def.words and stay valid only as long as that text does. Empty text
    // gives an empty list.
    std::vector<std::string_view> words;
    std::string_view all = def.words;
    while (!all.empty()) {
        size_t bar = all.find('|');
        words.push_back(all.substr(0, bar));
        if (bar == std::string_view::npos) break;
        all.remove_prefix(bar + 1);
    }
    return words;
}

bool parseFlags(const KeywordDef &def, std::string_view text, ConfigValue &out, string &why) {
    uint64_t flags = 0;
    // Words are combined with OR, so order and repetition do not matter: with NAME=0x1|OTHER=0x2,
    // "NAME, OTHER" gives 3. Text without words gives 0.
    for (const string &word : splitWords(text)) {
        // Numbers, decimal or 0x, are tried before names and need not match a listed flag. That is
        // how the 0x form written by format() reads back.
        std::optional<int64_t> n = parseInteger(word, true);
        if (n && *n >= 0) {
            flags |= uint64_t(*n);
            continue;
        }
        bool known = false;
        for (std::string_view entry : wordsOf(def)) {
            size_t eq = entry.find('=');
            if (!sameWord(entry.substr(0, eq), word)) continue;
            std::optional<int64_t> bit = parseInteger(entry.substr(eq + 1), true);
            if (bit) flags |= uint64_t(*bit);
            known = true;
            break;
        }
        if (!known) {
            why = quoted(word) + " is not a known flag";
            return false;
        }
    }
    out.setNumber(int64_t(flags));
    return true;
}

// Both bounds are inclusive. The message quotes the text as written, not the parsed number, so
// that the user can find it in the file.
bool checkRange(const KeywordDef &def, int64_t v, std::string_view text, string &why) {
    if (v >= def.min && v <= def.max) return true;
    why = string::format("%s is outside the range %lld to %lld", quoted(text).c_str(),
                         static_cast<long long>(def.min), static_cast<long long>(def.max));
    return false;
}

const char *measureUnit(ValueKind kind) {
    switch (kind) {
        case ValueKind::TimeLimit:
            return "s";
        case ValueKind::SizeLimit:
        case ValueKind::SizeRange:
            return "b";
        default:
            return "";
    }
}
}  // namespace

std::vector<string> splitWords(std::string_view text) {
    std::vector<string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ',')) ++i;
        size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != ',') ++i;
        // Runs of separators count as one, so "a, b" gives two words. The test keeps separators at
        // the end of the text from adding an empty word.
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

// Empty text is valid for String, Path, List and Flags, but not for numbers, sizes, Bool, Octal,
// limits or ranges. why is written only on failure.
bool parseValue(const KeywordDef &def, std::string_view raw, ConfigValue &out, string &why) {
    std::string_view text = trim(raw);
    // Built apart from out, so a failed parse leaves the caller's value untouched.
    ConfigValue v(def.kind);
    switch (def.kind) {
        case ValueKind::Int:
        case ValueKind::Int64: {
            std::optional<int64_t> n = parseInteger(text);
            if (!n) {
                why = quoted(text) + " is not a number";
                return false;
            }
            if (!checkRange(def, *n, text, why)) return false;
            v.setNumber(*n);
            break;
        }
        case ValueKind::Size: {
            std::optional<int64_t> n = parseAmount(text, true);
            if (!n) {
                why = quoted(text) + " is not a size";
                return false;
            }
            if (!checkRange(def, *n, text, why)) return false;
            v.setNumber(*n);
            break;
        }
        case ValueKind::Float: {
            // strtod needs a null-terminated string, which a view does not promise.
            std::string copy(text);
            char *end = nullptr;
            errno = 0;
            double d = copy.empty() ? 0 : std::strtod(copy.c_str(), &end);
            // The order matters: empty text never reaches strtod and leaves end null, so it must
            // be tested before *end. A character left at *end means trailing text, errno catches
            // values out of range, and isfinite refuses "inf" and "nan", which strtod accepts.
            if (copy.empty() || *end || errno || !std::isfinite(d) || d < 0) {
                why = quoted(text) + " is not a decimal number of 0 or more";
                return false;
            }
            v.setReal(d);
            break;
        }
        case ValueKind::Bool: {
            static const char *const yes[] = {"true", "yes", "on", "1", "t", "y"};
            static const char *const no[] = {"false", "no", "off", "0", "f", "n"};
            bool found = false;
            for (const char *w : yes)
                if (sameWord(text, w)) v.setNumber(1), found = true;
            for (const char *w : no)
                if (sameWord(text, w)) v.setNumber(0), found = true;
            if (!found) {
                why = quoted(text) + " is not true or false";
                return false;
            }
            break;
        }
        case ValueKind::String:
            v.setText(string(text));
            break;
        case ValueKind::Path:
            // Only text that is present has to begin with a slash; an empty path is accepted.
            if (!text.empty() && text.front() != '/') {
                why = quoted(text) + " is not an absolute path";
                return false;
            }
            v.setText(string(text));
            break;
        case ValueKind::List:
            v.setList(splitWords(text));
            break;
        case ValueKind::Flags:
            if (!parseFlags(def, text, v, why)) return false;
            break;
        case ValueKind::Choice: {
            bool found = false;
            for (std::string_view w : wordsOf(def)) {
                if (!sameWord(w, text)) continue;
                // Keeps the table's spelling rather than the user's, so code comparing the value
                // later meets one form of each word.
                v.setText(string(w));
                found = true;
            }
            if (!found) {
                why = quoted(text) + " is not one of " + string(def.words);
                return false;
            }
            break;
        }
        case ValueKind::Octal: {
            int64_t mode = 0;
            bool ok = !text.empty() && text.size() <= 5;
            for (char c : text) {
                if (c < '0' || c > '7') ok = false;
                // Builds the mode digit by digit: "0755" goes through 0, 7, 61 and 493.
                mode = mode * 8 + (c - '0');
            }
            if (!ok || mode > def.max) {
                why = quoted(text) + " is not an octal mode";
                return false;
            }
            v.setNumber(mode);
            break;
        }
        case ValueKind::TimeLimit:
        case ValueKind::SizeLimit:
        case ValueKind::CountLimit:
            if (!parseLimit(def.kind, text, v, why)) return false;
            break;
        case ValueKind::SizeRange:
        case ValueKind::CountRange:
            if (!parseRange(def.kind, text, v, why)) return false;
            break;
    }
    out = std::move(v);
    return true;
}

// The reference stays valid for the rest of the process, because the vector is sized once and not
// changed after the first call.
const ConfigValue &defaultValue(Kw id) {
    // Never destroyed: a detached thread still sending while the process
    // exits reads its settings here.
    static std::vector<ConfigValue> &defaults = *new std::vector<ConfigValue>;
    static std::once_flag once;
    std::call_once(once, [] {
        defaults.resize(Keywords::count);
        for (int i = 0; i < Keywords::count; ++i) {
            const KeywordDef &d = Keywords::at(i);
            string why;
            // The table's own defaults parse (a unit test holds this).
            if (!parseValue(d, d.defaultText, defaults[i], why)) defaults[i] = ConfigValue(d.kind);
        }
    });
    // The id is used directly as the index, so Kw values must follow the order of the keyword
    // table and stay below Keywords::count.
    return defaults[static_cast<int>(id)];
}

// Compares every field, including those the kind does not use. That works because a setter touches
// only its own field and the others keep their initial values. Reals must match exactly.
bool ConfigValue::operator==(const ConfigValue &o) const {
    return kind_ == o.kind_ && number_ == o.number_ && real_ == o.real_ && text_ == o.text_ &&
           list_ == o.list_ && first_ == o.first_ && second_ == o.second_;
}

string ConfigValue::format() const {
    // The sentinel is written as a word without a unit, which isUnlimitedWord reads back.
    auto measure = [this](int64_t v) {
        return v == kUnlimited
                   ? string("unlimited")
                   : string::format("%lld%s", static_cast<long long>(v), measureUnit(kind_));
    };
    switch (kind_) {
        case ValueKind::Int:
        case ValueKind::Int64:
        case ValueKind::Size:
            return string::format("%lld", static_cast<long long>(number_));
        case ValueKind::Flags:
            return string::format("0x%llx", static_cast<unsigned long long>(number_));
        case ValueKind::Octal:
            // The leading 0 marks the number as octal: 493 is written as 0755.
            return string::format("0%llo", static_cast<unsigned long long>(number_));
        case ValueKind::Float:
            return string::format("%g", real_);
        case ValueKind::Bool:
            return number_ ? "true" : "false";
        case ValueKind::String:
        case ValueKind::Path:
        case ValueKind::Choice:
            return text_;
        case ValueKind::List: {
            string out;
            for (const string &w : list_) {
                // Words from splitWords hold no blanks, tabs or commas, so this text splits back
                // into the same list.
                if (!out.empty()) out += ' ';
                out += w;
            }
            return out;
        }
        case ValueKind::TimeLimit:
        case ValueKind::SizeLimit:
        case ValueKind::CountLimit:
            return measure(first_) + "," + measure(second_);
        case ValueKind::SizeRange:
        case ValueKind::CountRange:
            return measure(first_) + "," + measure(second_);
    }
    return string();
}

// keyword is used only for limits, where it decides which resource the ZqLimit is for.
Element *ConfigValue::toElement(Kw keyword) const {
    switch (kind_) {
        case ValueKind::Int:
        case ValueKind::Bool:
        case ValueKind::Octal:
            // These kinds travel as a plain int. An Int keyword's min and max must therefore stay
            // within the range of int, or the cast would change the value.
            return Element::allocate_int(static_cast<int>(number_));
        case ValueKind::Int64:
        case ValueKind::Size:
        case ValueKind::Flags:
            return Element::allocate_int64(number_);
        case ValueKind::Float:
            return Element::allocate_float(real_);
        case ValueKind::String:
        case ValueKind::Path:
        case ValueKind::Choice:
            return Element::allocate_string(text_);
        case ValueKind::List: {
            std::vector<Element *> items;
            for (const string &w : list_) items.push_back(Element::allocate_string(w));
            return Element::allocate_array(std::move(items));
        }
        case ValueKind::TimeLimit:
        case ValueKind::SizeLimit:
        case ValueKind::CountLimit:
            return new ZqLimit(first_, second_, ZqLimit::resourceOf(keyword));
        case ValueKind::SizeRange:
        case ValueKind::CountRange:
            // The lower bound goes first; fromElement takes the two items by position.
            return Element::allocate_array(
                {Element::allocate_int64(first_), Element::allocate_int64(second_)});
    }
    return nullptr;
}

bool ConfigValue::fromElement(const KeywordDef &def, Element *e) {
    if (!e) return false;
    // Filled first and moved into this object at the end, so each early return leaves the present
    // value as it was.
    ConfigValue v(def.kind);
    string why;
    switch (def.kind) {
        case ValueKind::Int:
        case ValueKind::Bool:
        case ValueKind::Octal:
        case ValueKind::Int64:
        case ValueKind::Size:
        case ValueKind::Flags: {
            int64_t n = 0;
            // Either integer width is accepted for all of these kinds, although toElement sends
            // some as int and others as int64.
            if ((e->type() != ZQ_TYPE_INT && e->type() != ZQ_TYPE_INT64) || !e->to_int64(n))
                return false;
            if (def.kind == ValueKind::Bool && n != 0 && n != 1) return false;
            // Flags are left out of the range test, just as parseFlags does not apply one to text.
            if ((def.kind == ValueKind::Int || def.kind == ValueKind::Int64 ||
                 def.kind == ValueKind::Size || def.kind == ValueKind::Octal) &&
                (n < def.min || n > def.max))
                return false;
            v.setNumber(n);
            break;
        }
        case ValueKind::Float: {
            double d = 0;
            if (e->type() != ZQ_TYPE_FLOAT || !e->to_float(d) || !std::isfinite(d) || d < 0)
                return false;
            v.setReal(d);
            break;
        }
        case ValueKind::String:
        case ValueKind::Path:
        case ValueKind::Choice: {
            if (e->type() != ZQ_TYPE_STRING) return false;
            string text;
            e->to_string(text);
            // Paths and choices are checked as if they had been read.
            if (def.kind != ValueKind::String && !parseValue(def, text, v, why)) return false;
            // parseValue has left the table's spelling of a choice in v, and that one is kept
            // instead of the spelling received.
            v.setText(def.kind == ValueKind::Choice ? v.text() : text);
            break;
        }
        case ValueKind::List: {
            std::vector<Element *> *items = nullptr;
            if (e->type() != ZQ_TYPE_ARRAY || !e->to_vector(items)) return false;
            std::vector<string> words;
            for (Element *item : *items) {
                // One null or non-string item refuses the whole list, so no partial list is
                // stored.
                if (!item || item->type() != ZQ_TYPE_STRING) return false;
                string w;
                words.push_back(item->to_string(w));
            }
            v.setList(std::move(words));
            break;
        }
        case ValueKind::TimeLimit:
        case ValueKind::SizeLimit:
        case ValueKind::CountLimit: {
            // static_cast checks nothing, so this test of the type code is what makes the cast
            // below valid.
            if (e->sub_type() != ConfigType::LIMIT) return false;
            auto *limit = static_cast<ZqLimit *>(e);
            v.setPair(limit->hard(), limit->soft());
            break;
        }
        case ValueKind::SizeRange:
        case ValueKind::CountRange: {
            std::vector<Element *> *items = nullptr;
            int64_t a = 0, b = 0;
            // The order of the tests matters: the size is checked before indexing, and both items
            // are checked for null before they are read.
            if (e->type() != ZQ_TYPE_ARRAY || !e->to_vector(items) || items->size() != 2 ||
                !(*items)[0] || !(*items)[1] || !(*items)[0]->to_int64(a) ||
                !(*items)[1]->to_int64(b) || a > b)
                return false;
            v.setPair(a, b);
            break;
        }
    }
    *this = std::move(v);
    return true;
}
