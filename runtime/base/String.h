// The programs' own string: text up to 23 characters lives inline, longer
// text on the heap. Comparisons are by text; every operation keeps a
// terminating NUL so that c_str() is always valid.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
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

    string &operator+=(const string &other);
    string &operator+=(const char *text);
    string &operator+=(char c);
    string &operator+=(int value);

    const char *c_str() const noexcept { return data_; }
    const char *data() const noexcept { return data_; }
    int length() const noexcept { return len_; }
    int capacity() const noexcept { return cap_; }
    bool empty() const noexcept { return len_ == 0; }
    bool onHeap() const noexcept { return data_ != inline_; }
    char operator[](int i) const { return (i >= 0 && i < len_) ? data_[i] : '\0'; }
    operator std::string_view() const noexcept { return {data_, static_cast<size_t>(len_)}; }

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
    void assign(const char *text, int length);
    void append(const char *text, int length);
    void reserve(int capacity);

    char *data_;
    int len_;
    int cap_;
    char inline_[kInline + 1];
};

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
