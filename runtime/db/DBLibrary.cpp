#include "runtime/db/DBLibrary.h"

#include <dlfcn.h>

#include <mutex>

namespace {
std::mutex loadLock;
void *library = nullptr;
OdbcCalls calls{};

template <typename F>
bool resolve(F &slot, const char *name, string &why) {
    slot = reinterpret_cast<F>(dlsym(library, name));
    if (!slot) why = string::format("the ODBC driver manager has no %s", name);
    return slot != nullptr;
}
}  // namespace

int DBLibrary::init(const char *name, string &why) {
    std::lock_guard<std::mutex> guard(loadLock);
    if (library) return 0;
    void *handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) handle = dlopen("libodbc.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *error = dlerror();
        why = string::format("the ODBC driver manager %s cannot be loaded: %s", name,
                             error ? error : "unknown error");
        return -1;
    }
    library = handle;
#if defined(__SANITIZE_ADDRESS__)
    // The drivers load the installer library for each connection and drop
    // it after; kept loaded, what it holds is attributed to it when the
    // leak check runs (and suppressed below).
    dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE);
#endif
    OdbcCalls c{};
    bool ok = resolve(c.AllocHandle, "SQLAllocHandle", why) &&
              resolve(c.FreeHandle, "SQLFreeHandle", why) &&
              resolve(c.SetEnvAttr, "SQLSetEnvAttr", why) &&
              resolve(c.SetConnectAttr, "SQLSetConnectAttr", why) &&
              resolve(c.DriverConnect, "SQLDriverConnect", why) &&
              resolve(c.Disconnect, "SQLDisconnect", why) && resolve(c.Prepare, "SQLPrepare", why) &&
              resolve(c.BindParameter, "SQLBindParameter", why) &&
              resolve(c.Execute, "SQLExecute", why) && resolve(c.Fetch, "SQLFetch", why) &&
              resolve(c.GetData, "SQLGetData", why) &&
              resolve(c.CloseCursor, "SQLCloseCursor", why) &&
              resolve(c.FreeStmt, "SQLFreeStmt", why) && resolve(c.EndTran, "SQLEndTran", why) &&
              resolve(c.GetDiagRec, "SQLGetDiagRec", why);
    if (!ok) {
        dlclose(library);
        library = nullptr;
        return -1;
    }
    calls = c;
    return 0;
}

const OdbcCalls &DBLibrary::odbc() {
    return calls;
}

string DBLibrary::diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    string text;
    for (SQLSMALLINT i = 1; i <= 4; ++i) {
        SQLCHAR state[6] = {};
        SQLCHAR message[512] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        if (!ok(calls.GetDiagRec(type, handle, i, state, &native, message, sizeof message,
                                 &length)))
            break;
        if (!text.empty()) text += "; ";
        text.appendf("%s %s", reinterpret_cast<char *>(state), reinterpret_cast<char *>(message));
    }
    return text.empty() ? string("no diagnostics") : text;
}

#if defined(__SANITIZE_ADDRESS__)
// The ODBC driver manager and the SQLite driver keep what they read of the
// ODBC configuration files for the life of the process; that is theirs.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libsqlite3odbc\nleak:libodbcinst\nleak:libodbc.so\n";
}
#endif
