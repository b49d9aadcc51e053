#include "commands/zqrconfig/StringsConvert.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/frame/CommandFrame.h"
#include "runtime/base/Log.h"

namespace {
bool isOperatorStart(char c) { return c == '!' || c == '=' || c == '>' || c == '<'; }

[[noreturn]] void noMemory() {
    dprintfx(D::ALWAYS, 1, 9, "%1$s: 7613-010 Unable to allocate memory.\n",
             "char** strings_convert(char**, char)");
    endCommand(255);
}

// What each byte of the text is, read from its end: a separator, part of
// a two-character operator, or an ordinary character.
enum class Kind { Plain, Separator, Operator };

std::vector<Kind> classify(const std::string &text, char sep) {
    std::vector<Kind> kinds(text.size(), Kind::Plain);
    for (size_t i = text.size(); i-- > 0;) {
        if (text[i] != sep) continue;
        if (sep == '=' && i > 0 && isOperatorStart(text[i - 1])) {
            kinds[i] = kinds[i - 1] = Kind::Operator;
            --i;
        } else {
            kinds[i] = Kind::Separator;
        }
    }
    return kinds;
}
}  // namespace

char **strings_convert(char **args, char sep) {
    if (!args) return nullptr;
    std::string text;
    for (char **a = args; *a; ++a) text += std::string(*a) + " ";
    if (text.empty()) return nullptr;
    std::vector<Kind> kinds = classify(text, sep);

    // From the last separator to the first: the word just left of each is
    // its keyword, and the blank (or separator) in front of that word
    // becomes a line break.
    std::vector<bool> breaks(text.size(), false);
    long keywordStart = -1;
    long at = static_cast<long>(text.size()) - 1;
    while (at >= 0 && kinds[static_cast<size_t>(at)] != Kind::Separator) --at;
    if (at < 0) return nullptr;
    while (at >= 0) {
        long q = at - 1;
        while (q >= 0 && text[static_cast<size_t>(q)] == ' ') --q;
        if (q < 0) return nullptr;
        if (kinds[static_cast<size_t>(q)] == Kind::Separator) return nullptr;
        while (q >= 0 && text[static_cast<size_t>(q)] != ' ' &&
               kinds[static_cast<size_t>(q)] != Kind::Separator) {
            if (kinds[static_cast<size_t>(q)] == Kind::Operator) return nullptr;
            --q;
        }
        keywordStart = q + 1;
        if (q < 0) break;
        breaks[static_cast<size_t>(q)] = true;
        if (kinds[static_cast<size_t>(q)] == Kind::Separator) {
            // A separator met while reading a keyword ends the text of the
            // keyword before it, which is then read on.
            at = q;
            continue;
        }
        // The previous separator; words up to it are its value.
        at = q - 1;
        while (at >= 0 && kinds[static_cast<size_t>(at)] != Kind::Separator) --at;
        if (at < 0)
            for (long i = 0; i < q; ++i)
                if (text[static_cast<size_t>(i)] != ' ') return nullptr;
    }

    std::vector<std::string> parts;
    std::string part;
    for (size_t i = static_cast<size_t>(keywordStart); i < text.size(); ++i) {
        if (breaks[i]) {
            parts.push_back(part);
            part.clear();
        } else {
            part += text[i];
        }
    }
    parts.push_back(part);
    char **out = static_cast<char **>(std::calloc(parts.size() + 1, sizeof(char *)));
    if (!out) noMemory();
    for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].find(sep) == std::string::npos) parts[i] += sep;
        out[i] = strdup(parts[i].c_str());
        if (!out[i]) noMemory();
    }
    return out;
}
