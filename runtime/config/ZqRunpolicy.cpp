/*
 * Builds a machine's run policy from its stanza: the starter maxima, five parsed expressions and a
 * list of run classes. The constructor reads each class entry with readEntry, then finds or adds
 * the class and sums its starters. Unreadable entries and expressions are logged, and construction
 * goes on. The policy owns the classes and hands out plain pointers to them.
 */
#include "runtime/config/ZqRunpolicy.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "runtime/base/Log.h"
#include "runtime/config/ZqMachineStanza.h"

namespace {
// "name" (1) or "name(n)" with n a decimal number from 0; false otherwise.
bool readEntry(const string &entry, string &name, int &starters) {
    const char *text = entry.c_str();
    const char *open = std::strchr(text, '(');
    if (!open) {
        name = entry;
        starters = 1;
        return !entry.empty();
    }
    const size_t length = std::strlen(text);
    // Refuses an entry with no name before the parenthesis, such as "(3)", or with text after the
    // closing one.
    if (open == text || text[length - 1] != ')') return false;
    const std::string digits(open + 1, text + length - 1);
    // Nine digits at most keep the number at or below 999999999, which fits an int, so atoi cannot
    // overflow. "small(4)" gives 4, while "small()" and "small(-1)" are refused.
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    name = string(std::string(text, open).c_str());
    starters = std::atoi(digits.c_str());
    return true;
}

ZqPolicyExpression readExpression(const ZqMachineStanza &stanza, Kw keyword, const char *name) {
    ZqPolicyExpression e;
    e.text = stanza.stringValue(keyword);
    std::string why;
    std::unique_ptr<Expr> read = Expr::parse(e.text.c_str(), why);
    // On failure expr stays null while the text is kept.
    if (read)
        e.expr = std::move(read);
    else
        dprintfx(D::ALWAYS, "%s: The %s expression \"%s\" cannot be read: %s.\n",
                 stanza.name().c_str(), name, e.text.c_str(), why.c_str());
    return e;
}
}  // namespace

ZqRunpolicy::ZqRunpolicy(const ZqMachineStanza &stanza)
    : maxStarters(stanza.maxStarters()),
      dstgMaxStarters(stanza.dstgMaxStarters()),
      start(readExpression(stanza, Kw::START, "START")),
      suspend(readExpression(stanza, Kw::SUSPEND, "SUSPEND")),
      resume(readExpression(stanza, Kw::CONTINUE, "CONTINUE")),
      vacate(readExpression(stanza, Kw::VACATE, "VACATE")),
      kill(readExpression(stanza, Kw::KILL, "KILL")) {
    for (const string &entry : stanza.listValue(Kw::RUN_CLASSES)) {
        string name;
        int starters = 0;
        if (!readEntry(entry, name, starters)) {
            dprintfx(D::ALWAYS, "%s: class entry \"%s\" is not name or name(starters); ignored.\n",
                     stanza.name().c_str(), entry.c_str());
            continue;
        }
        ZqRunclass *known = get_runclass(name);
        if (!known) known = addRunclass(std::make_unique<ZqRunclass>(name));
        // A new class starts at 0, so first and repeated entries share this sum: "a(2)", "a" and
        // "a(3)" make 6. Adding in long long lets the cap at INT_MAX work: three entries of
        // 999999999 would make 2999999997 and end at 2147483647.
        const long long total = static_cast<long long>(known->maxStarters) + starters;
        known->maxStarters = total > INT_MAX ? INT_MAX : static_cast<int>(total);
    }
}

ZqRunclass *ZqRunpolicy::get_runclass(const string &name) const {
    for (const auto &c : classes)
        if (c->name == name) return c.get();
    return nullptr;
}

ZqRunclass *ZqRunpolicy::addRunclass(std::unique_ptr<ZqRunclass> runclass) {
    classes.push_back(std::move(runclass));
    // The vector stores owning pointers, so the returned address stays valid when the vector
    // grows. Duplicate names are not checked here; get_runclass finds the first one.
    return classes.back().get();
}
