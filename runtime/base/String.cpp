/*
 * Implements a growable text whose copying and growing edits come down to assign and append: they
 * make room through reserve, move the bytes, and leave setLength to record the length and the NUL.
 * Most constructors first make a valid empty inline text, because assign reads the object's
 * present state; the move constructor takes over the raw bytes instead. Numbers and formatted text
 * are built by vformat and then appended or returned. A text that has gone to the heap stays there
 * when shortened or cleared, so its buffer is reused.
 */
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

void string::makeEmptyInline() noexcept {
    std::memset(raw_, 0, sizeof raw_);
    // The last byte holds the room left, so 23 here means length 0.
    raw_[kInline] = kInline;
}

void string::setLength(int length) noexcept {
    if (onHeap()) {
        std::memcpy(raw_ + kLenAt, &length, sizeof length);
        heapTextMutable()[length] = '\0';
    } else {
        if (length > kInline) std::abort();  // an inline text never outgrows its buffer
        raw_[length] = '\0';
        // Length 5 stores 18, and length() gives 23 - 18 = 5. At length 23 this stores 0, the same
        // byte the line above wrote.
        raw_[kInline] = static_cast<char>(kInline - length);  // the NUL itself at 23
    }
}

string::string() noexcept { makeEmptyInline(); }

string::string(const char *text) : string() {
    if (text) assign(text, clampLength(std::strlen(text)));
}

string::string(const char *text, int length) : string() {
    if (text && length > 0) assign(text, length);
}

string::string(std::string_view text) : string() { assign(text.data(), clampLength(text.size())); }

// appendf formats into a separate string and appends that, so the digits land in the empty text
// made here.
string::string(int value) : string() { appendf("%d", value); }

string::string(long long value) : string() { appendf("%lld", value); }

string::string(const string &other) : string() { assign(other.c_str(), other.length()); }

string::string(string &&other) noexcept {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    // Both objects now hold the same heap pointer; resetting other leaves one owner, so the buffer
    // is freed once.
    other.makeEmptyInline();
}

string::~string() {
    if (onHeap()) std::free(heapTextMutable());
}

string &string::operator=(const string &other) {
    if (this != &other) assign(other.c_str(), other.length());
    return *this;
}

string &string::operator=(string &&other) noexcept {
    if (this == &other) return *this;
    if (onHeap()) std::free(heapTextMutable());
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.makeEmptyInline();
    return *this;
}

string &string::operator=(const char *text) {
    // The range test includes the terminating NUL, so assigning the text's own end gives an empty
    // string. A part of this text is copied out first, then moved in, because assign must not be
    // given bytes of its own string.
    const char *mine = c_str();
    if (!text) {
        clear();
    } else if (text >= mine && text <= mine + length()) {
        *this = string(text);  // assigning a part of ourselves
    } else {
        assign(text, clampLength(std::strlen(text)));
    }
    return *this;
}

string &string::operator+=(const string &other) {
    append(other.c_str(), other.length());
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
    int cap = this->capacity();
    if (capacity <= cap) return;
    // Doubling keeps repeated appends from reallocating each time: from 23, a request for 24 gives
    // 46 and one for 100 gives 100. Above 0x3fffffff doubling would overflow int, so the largest
    // int is taken.
    int newCap = cap > 0x3fffffff ? 0x7fffffff : std::max(capacity, cap * 2);
    char *buffer = static_cast<char *>(std::malloc(static_cast<size_t>(newCap) + 1));
    if (!buffer) throw std::bad_alloc();
    int len = length();
    // An inline text lies in raw_ itself, so it must be copied, NUL included, before the pointer,
    // length and capacity are written over it. The old buffer is likewise freed only after the
    // copy.
    std::memcpy(buffer, c_str(), static_cast<size_t>(len) + 1);
    if (onHeap()) std::free(heapTextMutable());
    std::memcpy(raw_, &buffer, sizeof buffer);
    std::memcpy(raw_ + kLenAt, &len, sizeof len);
    std::memcpy(raw_ + kCapAt, &newCap, sizeof newCap);
    raw_[kInline] = kHeapMark;
}

void string::assign(const char *text, int length) {
    if (length > capacity()) {
        // The old text is about to be replaced; emptying it first lets reserve copy just the NUL.
        // If reserve throws, the string is left empty.
        setLength(0);
        reserve(length);
    }
    if (length > 0) std::memmove(this->text(), text, static_cast<size_t>(length));  // text may be null
    setLength(length);
}

void string::append(const char *text, int length) {
    if (length <= 0) return;
    int len = this->length();
    if (len + length > capacity()) {
        // text may point into our own buffer, which reserve() frees.
        string copy(text, length);
        reserve(len + length);
        std::memcpy(this->text() + len, copy.c_str(), static_cast<size_t>(length));
    } else {
        std::memmove(this->text() + len, text, static_cast<size_t>(length));
    }
    setLength(len + length);
}

void string::clear() noexcept { setLength(0); }

string string::substr(int pos, int n) const {
    int len = length();
    if (pos < 0) pos = 0;
    if (pos >= len) return string();
    int rest = len - pos;
    // A negative or too large n means the rest: for "node12", substr(4) has rest 2 and gives "12".
    if (n < 0 || n > rest) n = rest;
    return string(c_str() + pos, n);
}

string &string::strtrunc(char ch) {
    int at = rfind(ch);
    // With '/', "a/b/c" has its last match at 3 and becomes "a/b"; the buffer is kept.
    if (at >= 0) setLength(at);
    return *this;
}

int string::find(char ch, int from) const {
    const char *s = c_str();
    for (int i = std::max(from, 0), len = length(); i < len; ++i)
        if (s[i] == ch) return i;
    return -1;
}

int string::rfind(char ch) const {
    const char *s = c_str();
    for (int i = length() - 1; i >= 0; --i)
        if (s[i] == ch) return i;
    return -1;
}

bool string::startsWith(std::string_view prefix) const {
    // The view's substr stops at the end of the text, so a prefix longer than the text compares
    // unequal.
    return std::string_view(*this).substr(0, prefix.size()) == prefix;
}

string &string::toLower() {
    char *s = text();
    // The cast matters: tolower is undefined for negative values other than EOF, which a plain
    // char above 127 may become.
    for (int i = 0, len = length(); i < len; ++i) s[i] = static_cast<char>(std::tolower((unsigned char)s[i]));
    return *this;
}

string &string::toUpper() {
    char *s = text();
    for (int i = 0, len = length(); i < len; ++i) s[i] = static_cast<char>(std::toupper((unsigned char)s[i]));
    return *this;
}

int string::compare(std::string_view other) const { return std::string_view(*this).compare(other); }

int string::caseCompare(std::string_view other) const {
    const char *s = c_str();
    size_t len = static_cast<size_t>(length());
    size_t n = std::min(len, other.size());
    for (size_t i = 0; i < n; ++i) {
        int a = std::tolower((unsigned char)s[i]);
        int b = std::tolower((unsigned char)other[i]);
        if (a != b) return a < b ? -1 : 1;
    }
    // The common part matches, so the shorter text sorts first: "ab" against "ABC" gives -1.
    if (len == other.size()) return 0;
    return len < other.size() ? -1 : 1;
}

string string::vformat(const char *fmt, va_list ap) {
    string out;
    va_list copy;
    // vsnprintf uses up the list it is given, so the first try gets a copy and ap stays usable for
    // a second pass.
    va_copy(copy, ap);
    // Most texts fit here: formatted once.
    char first[256];
    int n = std::vsnprintf(first, sizeof first, fmt, copy);
    va_end(copy);
    if (n < 0) return string();
    // n leaves out the NUL: 255 characters fit in first, while 256 need the second pass.
    if (static_cast<size_t>(n) < sizeof first) {
        out.assign(first, n);
    } else {
        out.reserve(n);
        std::vsnprintf(out.text(), static_cast<size_t>(n) + 1, fmt, ap);
        // vsnprintf wrote the bytes directly, so the length must be recorded here.
        out.setLength(n);
    }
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
    // The piece is complete before this text changes, so an argument may point into this string.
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
    // A null a becomes the empty string here, so the result is just b.
    string out(a);
    out += b;
    return out;
}

int strcmpx(const char *a, const char *b) { return std::strcmp(a ? a : "", b ? b : ""); }

// The constructor takes a null a, but a string_view can't be made from a null b, hence the "".
int strcasecmpx(const char *a, const char *b) { return string(a).caseCompare(b ? b : ""); }
