#include "commands/zqrconfig/ConfigResults.h"

#include <strings.h>

#include <string>

#include "runtime/base/Log.h"

namespace {
void printOne(const std::string &text) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos) return;
    std::string value = text.substr(eq + 1);
    if (const size_t second = value.find('='); second != std::string::npos) value.resize(second);
    if (value.empty()) return;
    const std::string left = text.substr(0, eq);
    const size_t colon = left.find(':');
    const std::string host = colon == std::string::npos ? left : left.substr(0, colon);
    const std::string keyword = colon == std::string::npos ? std::string() : left.substr(colon + 1);
    const bool isDefault = strcasecmp(host.c_str(), "default") == 0;
    if (value == "NULL") {
        if (isDefault)
            dprintfx(D::ALWAYS, 61, 14, "No configured default value has been set for %1$s.\n",
                     keyword.c_str());
        else
            dprintfx(D::ALWAYS, 61, 15, "No configured value has been set for %1$s on %2$s.\n",
                     keyword.c_str(), host.c_str());
        return;
    }
    if (value[0] == '#' && !isDefault) {
        dprintfx(D::ALWAYS, 61, 15, "No configured value has been set for %1$s on %2$s.\n",
                 keyword.c_str(), host.c_str());
        // "#source#value"
        const size_t mark = value.find('#', 1);
        const std::string source = value.substr(1, mark == std::string::npos ? std::string::npos : mark - 1);
        const std::string taken = mark == std::string::npos ? std::string() : value.substr(mark + 1);
        if (strcasecmp(source.c_str(), "default") == 0)
            dprintfx(D::ALWAYS, 61, 18, "The configured default value: %1$s is used.\n",
                     taken.c_str());
        else
            dprintfx(D::ALWAYS, 61, 20, "The configured value from machine group %1$s %2$s is used.\n",
                     source.c_str(), taken.c_str());
        return;
    }
    if (isDefault)
        dprintfx(D::ALWAYS, 61, 17, "%1$s = %2$s\n", keyword.c_str(), value.c_str());
    else
        dprintfx(D::ALWAYS, 61, 16, "%1$s:%2$s = %3$s\n", host.c_str(), keyword.c_str(),
                 value.c_str());
}
}  // namespace

void printConfigResults(char **results) {
    if (!results) return;
    for (char **r = results; *r; ++r) printOne(*r);
}
