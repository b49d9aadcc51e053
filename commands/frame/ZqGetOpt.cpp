/*
 * Walks the argument array one option letter or operand group at a time. index_ is the current
 * argument and letter_ the position within it, with 0 meaning that a new argument starts; this
 * lets "-lW" give two letters over two calls. A list is gathered by groupAt, which also moves
 * index_ past it.
 */
#include "commands/frame/ZqGetOpt.h"

#include <cstdlib>
#include <cstring>

namespace {
bool isModifier(char c) { return c == '!' || c == '%' || c == '^' || c == ':'; }
}  // namespace

ZqGetOpt::ZqGetOpt(int argc, char **argv, const char *options)
    : argc_(argc), argv_(argv), options_(options) {}

ZqGetOpt::~ZqGetOpt() { std::free(copy_); }

bool ZqGetOpt::known(char letter) const {
    // The modifiers stand in the option string too, so strchr alone would accept "-!" as an
    // option.
    if (isModifier(letter)) return false;
    return std::strchr(options_, letter) != nullptr;
}

bool ZqGetOpt::takesList(char letter) const {
    const char *at = std::strchr(options_, letter);
    return at && isModifier(at[1]);
}

bool ZqGetOpt::takesOneValue(char letter) const {
    const char *at = std::strchr(options_, letter);
    return at && at[1] == ':';
}

char **ZqGetOpt::groupAt(int start, int most) {
    // Every group ends with a null of its own: the copy keeps the
    // arguments of this group and a null after them.
    int end = start;
    while (end < argc_ && argv_[end][0] != '-' && end - start < most) ++end;
    const size_t count = static_cast<size_t>(end - start);
    char **group = static_cast<char **>(std::calloc(count + 1, sizeof(char *)));
    if (!group) return nullptr;
    for (size_t i = 0; i < count; ++i) group[i] = argv_[start + static_cast<int>(i)];
    // The previous group is freed here, so a list must be used before the next group is read. Only
    // the pointer array is owned; the words stay in argv.
    std::free(copy_);
    copy_ = group;
    index_ = end;
    return group;
}

int ZqGetOpt::next() {
    // Cleared on each call, so a letter without a list does not show the one before it.
    list_ = nullptr;
    if (letter_ == 0) {
        if (index_ >= argc_) return -1;
        const char *arg = argv_[index_];
        if (arg[0] != '-') {
            list_ = groupAt(index_, argc_);
            return kOperands;
        }
        if (arg[1] == '\0') {
            ++index_;
            unknown_ = '-';
            return kUnknown;
        }
        letter_ = 1;
    }
    const char *arg = argv_[index_];
    const char c = arg[letter_++];
    const bool last = arg[letter_] == '\0';
    if (!known(c)) {
        if (last) {
            letter_ = 0;
            ++index_;
        }
        unknown_ = c;
        return kUnknown;
    }
    if (takesList(c)) {
        // The rest of a clustered argument ("-fx") is not a list word.
        letter_ = 0;
        // argc_ serves as "no limit". index_ needs no step of its own, since groupAt sets it to
        // the first argument after the group, even for an empty one.
        list_ = groupAt(index_ + 1, takesOneValue(c) ? 1 : argc_);
        return c;
    }
    if (last) {
        letter_ = 0;
        ++index_;
    }
    return c;
}

char **ZqGetOpt::list() { return list_; }
