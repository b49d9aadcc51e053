// The programs' own string: text up to 23 characters lives inline, longer
// text on the heap. Comparisons are by text; every operation keeps a
// terminating NUL so that c_str() is always valid.
//
// The object is 24 bytes (a queued job holds some forty of them). Inline,
// the last byte holds 23 minus the length, so a 23-character text's NUL
// is that byte; on the heap the bytes hold the buffer, the length and the
// capacity, and the last byte carries the heap mark (a value an inline
// length never gives).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

class string {
public:
    static constexpr int kInline = 23;

    string() noexcept;
    string(const char *text);  // null gives the empty string
    string(const char *text, int length);
    string(std::string_view text);
    explicit string(int value);  // decimal text
    explicit string(long long value);
    string(const string &other);
    string(string &&other) noexcept;
    ~string();

    string &operator=(const string &other);
    string &operator=(string &&other) noexcept;
    string &operator=(const char *text);
    // Replaces the text with length (>= 0) bytes at text (which must not lie in
    // this string), keeping the buffer when it has room: a reader can store
    // a text where it lies without a temporary string.
    void assign(const char *text, int length);

    string &operator+=(const string &other);
    string &operator+=(const char *text);
    string &operator+=(char c);
    string &operator+=(int value);

    const char *c_str() const noexcept { return onHeap() ? heapText() : raw_; }
    const char *data() const noexcept { return c_str(); }
    int length() const noexcept { return onHeap() ? heapField(kLenAt) : kInline - raw_[kInline]; }
    int capacity() const noexcept { return onHeap() ? heapField(kCapAt) : kInline; }
    bool empty() const noexcept { return length() == 0; }
    bool onHeap() const noexcept { return raw_[kInline] == kHeapMark; }
    char operator[](int i) const { return (i >= 0 && i < length()) ? c_str()[i] : '\0'; }
    operator std::string_view() const noexcept { return {c_str(), static_cast<size_t>(length())}; }

    void clear() noexcept;
    // The part from pos of at most n characters (n < 0: to the end).
    string substr(int pos, int n = -1) const;
    // Keeps the text before the last occurrence of ch; unchanged when absent.
    string &strtrunc(char ch);
    // Index of the first / last occurrence of ch, -1 when absent.
    int find(char ch, int from = 0) const;
    int rfind(char ch) const;
    bool startsWith(std::string_view prefix) const;
    string &toLower();
    string &toUpper();

    // Case-sensitive and case-insensitive three-way compares by text.
    int compare(std::string_view other) const;
    int caseCompare(std::string_view other) const;

    // Found only for a string operand, so that comparing a std::string_view
    // with a literal stays the standard library's business.
    friend bool operator==(const string &a, const string &b) { return a.compare(b) == 0; }
    friend bool operator==(const string &a, const char *b) { return a.compare(b ? b : "") == 0; }
    friend auto operator<=>(const string &a, const string &b) { return a.compare(b) <=> 0; }

    static string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
    static string vformat(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));
    string &appendf(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

private:
    static constexpr char kHeapMark = -1;
    static constexpr int kLenAt = 8;
    static constexpr int kCapAt = 12;

    const char *heapText() const noexcept {
        const char *text;
        std::memcpy(&text, raw_, sizeof text);
        return text;
    }
    int heapField(int at) const noexcept {
        int value;
        std::memcpy(&value, raw_ + at, sizeof value);
        return value;
    }
    char *heapTextMutable() noexcept { return const_cast<char *>(heapText()); }
    char *text() noexcept { return const_cast<char *>(c_str()); }
    // Sets the length and writes the terminating NUL.
    void setLength(int length) noexcept;
    void makeEmptyInline() noexcept;
    void append(const char *text, int length);
    void reserve(int capacity);

    alignas(8) char raw_[kInline + 1];
};
static_assert(sizeof(string) == 24);

string operator+(const string &a, const string &b);
string operator+(const string &a, const char *b);
string operator+(const char *a, const string &b);


// Null-safe strcmp/strcasecmp: a null text compares as the empty text.
int strcmpx(const char *a, const char *b);
int strcasecmpx(const char *a, const char *b);

template <>
struct std::hash<::string> {
    size_t operator()(const ::string &s) const noexcept {
        return std::hash<std::string_view>{}(std::string_view(s));
    }
};
