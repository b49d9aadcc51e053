// The commands' option parser. The option string names the option
// letters; a letter followed by any of '!', '%' and '^' takes the
// arguments after it, up to the next one that begins with '-', as its
// list; a letter followed by ':' takes the one argument after it (when it
// does not begin with '-'). Arguments that no option takes come as
// operand groups.
#pragma once

class ZqGetOpt {
  public:
    // An operand group: arguments before the first option, or after an
    // option that takes no list.
    static constexpr int kOperands = 1;
    // A letter the option string does not name (or "-" alone).
    static constexpr int kUnknown = 0;

    ZqGetOpt(int argc, char **argv, const char *options);
    ~ZqGetOpt();
    ZqGetOpt(const ZqGetOpt &) = delete;
    ZqGetOpt &operator=(const ZqGetOpt &) = delete;
    // The next option letter, kOperands, kUnknown, or -1 at the end.
    int next();
    // The list of the current option or operand group, null-terminated (an
    // empty list for an option given no arguments); null for an option
    // that takes none. It points into the parser's own copy of argv.
    char **list();
    // The letter of the last kUnknown.
    char unknown() const { return unknown_; }

  private:
    bool takesList(char letter) const;
    bool takesOneValue(char letter) const;
    bool known(char letter) const;
    // The group of at most most arguments from start.
    char **groupAt(int start, int most);

    int argc_;
    char **argv_;
    const char *options_;
    // The argument and the letter within it next() reads next.
    int index_ = 1;
    int letter_ = 0;
    char **list_ = nullptr;
    char unknown_ = 0;
    // argv copied with a null after every group, so a list ends where its
    // group does.
    char **copy_ = nullptr;
};
