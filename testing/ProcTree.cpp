/*
 * Reads /proc afresh on each call and keeps nothing between calls, so two calls can see different
 * trees. The stat line gives state and parent; the children, the tree and the running test are all
 * built on that one parser. A process that ends during a scan reads as an empty file and is
 * treated as gone.
 */
#include "testing/ProcTree.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace standin {
namespace {
std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The fields after the command name's closing parenthesis.
bool statFields(int pid, char &state, int &parent) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The name may itself hold a parenthesis, so the last one is taken: "42 (a) b) S 7" gives
    // state S and parent 7.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(stat.substr(close + 1));
    return static_cast<bool>(fields >> state >> parent);
}
}  // namespace

std::vector<int> childrenOf(int pid) {
    std::vector<int> children;
    DIR *proc = opendir("/proc");
    if (!proc) return children;
    while (dirent *e = readdir(proc)) {
        const int child = std::atoi(e->d_name);
        char state = 0;
        int parent = 0;
        // atoi gives 0 for entries that are not processes, such as "meminfo", which skips them.
        if (child > 0 && statFields(child, state, parent) && parent == pid)
            children.push_back(child);
    }
    closedir(proc);
    return children;
}

std::vector<int> treeOf(int pid) {
    std::vector<int> all = childrenOf(pid);
    // Breadth first: the list grows while it is walked, so it is indexed, as push_back may
    // invalidate iterators.
    for (size_t i = 0; i < all.size(); ++i)
        for (int child : childrenOf(all[i])) all.push_back(child);
    return all;
}

std::string commandOf(int pid) {
    std::string name = readFile("/proc/" + std::to_string(pid) + "/comm");
    // Drops the newline that ends comm; the empty case is kept apart because size() - 1 would wrap
    // around.
    return name.empty() ? name : name.substr(0, name.size() - 1);
}

char stateOf(int pid) {
    char state = 0;
    int parent = 0;
    return statFields(pid, state, parent) ? state : 0;
}

bool running(int pid) {
    const char state = stateOf(pid);
    // A zombie keeps its stat entry until its parent reaps it, so having a state is not enough.
    return state != 0 && state != 'Z';
}
}  // namespace standin
