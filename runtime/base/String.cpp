#include "runtime/base/String.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
int clampLength(size_t n) {
    if (n > 0x7fffffff) std::abort();  // a text this long is a programming fault
    return static_cast<int>(n);
}
}  // namespace

string::string() noexcept : data_(inline_), len_(0), cap_(kInline) { inline_[0] = '\0'; }

string::string(const char *text) : string() {
    if (text) assign(text, clampLength(std::strlen(text)));
}

string::string(const char *text, int length) : string() {
    if (text && length > 0) assign(text, length);
}

string::string(std::string_view text) : string() { assign(text.data(), clampLength(text.size())); }

string::string(int value) : string() { appendf("%d", value); }

string::string(long long value) : string() { appendf("%lld", value); }

string::string(const string &other) : string() { assign(other.data_, other.len_); }

string::string(string &&other) noexcept : string() { *this = std::move(other); }

string::~string() {
    if (onHeap()) std::free(data_);
}

string &string::operator=(const string &other) {
    if (this != &other) assign(other.data_, other.len_);
    return *this;
}

string &string::operator=(string &&other) noexcept {
    if (this == &other) return *this;
    if (other.onHeap()) {
        if (onHeap()) std::free(data_);
        data_ = other.data_;
        len_ = other.len_;
        cap_ = other.cap_;
        other.data_ = other.inline_;
        other.cap_ = kInline;
    } else {
        std::memcpy(data_, other.data_, other.len_ + 1);
        len_ = other.len_;
    }
    other.len_ = 0;
    other.data_[0] = '\0';
    return *this;
}

string &string::operator=(const char *text) {
    if (!text) {
        clear();
    } else if (text >= data_ && text <= data_ + len_) {
        *this = string(text);  // assigning a part of ourselves
    } else {
        assign(text, clampLength(std::strlen(text)));
    }
    return *this;
}

string &string::operator+=(const string &other) {
    append(other.data_, other.len_);
    return *this;
}

string &string::operator+=(const char *text) {
    if (text) append(text, clampLength(std::strlen(text)));
    return *this;
}

string &string::operator+=(char c) {
    append(&c, 1);
    return *this;
}

string &string::operator+=(int value) { return appendf("%d", value); }

void string::reserve(int capacity) {
    if (capacity <= cap_) return;
    int newCap = std::max(capacity, cap_ * 2);
    char *buffer = static_cast<char *>(std::malloc(static_cast<size_t>(newCap) + 1));
    if (!buffer) throw std::bad_alloc();
    std::memcpy(buffer, data_, static_cast<size_t>(len_) + 1);
    if (onHeap()) std::free(data_);
    data_ = buffer;
    cap_ = newCap;
}

void string::assign(const char *text, int length) {
    if (length > cap_) {
        len_ = 0;
        data_[0] = '\0';
        reserve(length);
    }
    if (length > 0) std::memmove(data_, text, static_cast<size_t>(length));  // text may be null
    len_ = length;
    data_[len_] = '\0';
}

void string::append(const char *text, int length) {
    if (length <= 0) return;
    if (len_ + length > cap_) {
        // text may point into our own buffer, which reserve() frees.
        string copy(text, length);
        reserve(len_ + length);
        std::memcpy(data_ + len_, copy.data_, static_cast<size_t>(length));
    } else {
        std::memmove(data_ + len_, text, static_cast<size_t>(length));
    }
    len_ += length;
    data_[len_] = '\0';
}

void string::clear() noexcept {
    len_ = 0;
    data_[0] = '\0';
}

string string::substr(int pos, int n) const {
    if (pos < 0) pos = 0;
    if (pos >= len_) return string();
    int rest = len_ - pos;
    if (n < 0 || n > rest) n = rest;
    return string(data_ + pos, n);
}

string &string::strtrunc(char ch) {
    int at = rfind(ch);
    if (at >= 0) {
        len_ = at;
        data_[len_] = '\0';
    }
    return *this;
}

int string::find(char ch, int from) const {
    for (int i = std::max(from, 0); i < len_; ++i)
        if (data_[i] == ch) return i;
    return -1;
}

int string::rfind(char ch) const {
    for (int i = len_ - 1; i >= 0; --i)
        if (data_[i] == ch) return i;
    return -1;
}

bool string::startsWith(std::string_view prefix) const {
    return std::string_view(*this).substr(0, prefix.size()) == prefix;
}

string &string::toLower() {
    for (int i = 0; i < len_; ++i) data_[i] = static_cast<char>(std::tolower((unsigned char)data_[i]));
    return *this;
}

string &string::toUpper() {
    for (int i = 0; i < len_; ++i) data_[i] = static_cast<char>(std::toupper((unsigned char)data_[i]));
    return *this;
}

int string::compare(std::string_view other) const { return std::string_view(*this).compare(other); }

int string::caseCompare(std::string_view other) const {
    size_t n = std::min(static_cast<size_t>(len_), other.size());
    for (size_t i = 0; i < n; ++i) {
        int a = std::tolower((unsigned char)data_[i]);
        int b = std::tolower((unsigned char)other[i]);
        if (a != b) return a < b ? -1 : 1;
    }
    if (static_cast<size_t>(len_) == other.size()) return 0;
    return static_cast<size_t>(len_) < other.size() ? -1 : 1;
}

string string::vformat(const char *fmt, va_list ap) {
    string out;
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(out.data_, static_cast<size_t>(out.cap_) + 1, fmt, copy);
    va_end(copy);
    if (n < 0) return string();
    if (n > out.cap_) {
        out.reserve(n);
        std::vsnprintf(out.data_, static_cast<size_t>(n) + 1, fmt, ap);
    }
    out.len_ = n;
    return out;
}

string string::format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    string out = vformat(fmt, ap);
    va_end(ap);
    return out;
}

string &string::appendf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    string piece = vformat(fmt, ap);
    va_end(ap);
    return *this += piece;
}

string operator+(const string &a, const string &b) {
    string out(a);
    out += b;
    return out;
}

string operator+(const string &a, const char *b) {
    string out(a);
    out += b;
    return out;
}

string operator+(const char *a, const string &b) {
    string out(a);
    out += b;
    return out;
}

int strcmpx(const char *a, const char *b) { return std::strcmp(a ? a : "", b ? b : ""); }

int strcasecmpx(const char *a, const char *b) { return string(a).caseCompare(b ? b : ""); }
