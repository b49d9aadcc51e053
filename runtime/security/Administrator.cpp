/*
 * Resolves the first name of an administrator list against the user database and publishes the
 * result in five globals. The globals are cleared first and filled only after both the user and
 * the group lookup succeed, so a failed call never leaves the previous administrator in force.
 */
#include "runtime/security/Administrator.h"

#include "runtime/base/Log.h"
#include "runtime/security/UserDatabase.h"

uid_t ZelkorUid = static_cast<uid_t>(-1);
gid_t ZelkorGid = static_cast<gid_t>(-1);
string ZelkorUidName;
string ZelkorGidName;
string ZelkorHome;

namespace {

// Empty when the list holds only separators. For " ,bob alice" the first loop stops at 2, the
// second at 5, and substr(2, 3) gives "bob".
string firstName(const string &list) {
    int i = 0;
    auto separator = [&](int at) {
        return list[at] == ' ' || list[at] == ',' || list[at] == '\t' || list[at] == '\n';
    };
    while (i < list.length() && separator(i)) ++i;
    int start = i;
    while (i < list.length() && !separator(i)) ++i;
    return list.substr(start, i - start);
}

void forget() {
    ZelkorUid = static_cast<uid_t>(-1);
    ZelkorGid = static_cast<gid_t>(-1);
    ZelkorUidName.clear();
    ZelkorGidName.clear();
    ZelkorHome.clear();
}

}  // namespace

int setAdministrator(const string &tarvAdmin) {
    forget();
    string name = firstName(tarvAdmin);
    if (name.empty()) {
        dprintfx(D::ALWAYS, "TARV_ADMIN names no administrator.\n");
        return -1;
    }
    UserEntry user;
    string group;
    if (lookUpUser(name, user) != 0 || user.uid == static_cast<uid_t>(-1) ||
        user.gid == static_cast<gid_t>(-1) || lookUpGroupName(user.gid, group) != 0) {
        dprintfx(D::ALWAYS, "The administrator %s cannot be found in the user database.\n",
                 name.c_str());
        return -1;
    }
    ZelkorUid = user.uid;
    ZelkorGid = user.gid;
    ZelkorUidName = user.name;
    ZelkorGidName = group;
    ZelkorHome = user.home;
    return 0;
}
