// A typed configuration value and the reading of its text. Every keyword's
// text, its default included, goes through parseValue, so a value read from
// a file, from a default or off the wire means the same thing.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/base/String.h"
#include "runtime/config/Keyword.h"

class Element;

class ConfigValue {
public:
    static constexpr int64_t kUnlimited = -1;

    ConfigValue() = default;
    explicit ConfigValue(ValueKind kind) : kind_(kind) {}

    ValueKind kind() const { return kind_; }

    // Int, Int64, Bool, Flags, Octal, Size (Bool as 0/1).
    int64_t number() const { return number_; }
    double real() const { return real_; }
    // String, Path, Choice.
    const string &text() const { return text_; }
    const std::vector<string> &list() const { return list_; }
    // Limits: hard and soft (kUnlimited for none); ranges: lower and upper.
    int64_t first() const { return first_; }
    int64_t second() const { return second_; }

    void setNumber(int64_t v) { number_ = v; }
    void setReal(double v) { real_ = v; }
    void setText(const string &v) { text_ = v; }
    void setList(std::vector<string> v) { list_ = std::move(v); }
    void setPair(int64_t a, int64_t b) {
        first_ = a;
        second_ = b;
    }

    bool operator==(const ConfigValue &other) const;

    // The value as it would be written in a configuration file.
    string format() const;

    // The value of keyword as a routable element (a new element the caller
    // owns), and back. fromElement fails (false) when the element's form
    // does not fit the kind, leaving the value as it was.
    Element *toElement(Kw keyword) const;
    bool fromElement(const KeywordDef &def, Element *e);

private:
    ValueKind kind_ = ValueKind::String;
    int64_t number_ = 0;
    double real_ = 0;
    string text_;
    std::vector<string> list_;
    int64_t first_ = kUnlimited;
    int64_t second_ = kUnlimited;
};

// Reads text as a value of the keyword. On failure answers false and sets
// why to a short explanation ("abc" is not a number, ...).
bool parseValue(const KeywordDef &def, std::string_view text, ConfigValue &out, string &why);

// The keyword's default, parsed once.
const ConfigValue &defaultValue(Kw id);

// Splits text into words at blanks, tabs and commas.
std::vector<string> splitWords(std::string_view text);
