// DBLibrary: the ODBC driver manager (unixODBC's libodbc), loaded when the
// first database connection is wanted, so that programs that never use a
// database do not need it. Every ODBC call goes through its table.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include "runtime/base/String.h"

struct OdbcCalls {
    SQLRETURN (*AllocHandle)(SQLSMALLINT, SQLHANDLE, SQLHANDLE *);
    SQLRETURN (*FreeHandle)(SQLSMALLINT, SQLHANDLE);
    SQLRETURN (*SetEnvAttr)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER);
    SQLRETURN (*SetConnectAttr)(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER);
    SQLRETURN (*DriverConnect)(SQLHDBC, SQLHWND, SQLCHAR *, SQLSMALLINT, SQLCHAR *, SQLSMALLINT,
                               SQLSMALLINT *, SQLUSMALLINT);
    SQLRETURN (*Disconnect)(SQLHDBC);
    SQLRETURN (*Prepare)(SQLHSTMT, SQLCHAR *, SQLINTEGER);
    SQLRETURN (*BindParameter)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLSMALLINT,
                               SQLULEN, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN *);
    SQLRETURN (*Execute)(SQLHSTMT);
    SQLRETURN (*Fetch)(SQLHSTMT);
    SQLRETURN (*GetData)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN *);
    SQLRETURN (*CloseCursor)(SQLHSTMT);
    SQLRETURN (*FreeStmt)(SQLHSTMT, SQLUSMALLINT);
    SQLRETURN (*EndTran)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT);
    SQLRETURN (*GetDiagRec)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLCHAR *, SQLINTEGER *,
                            SQLCHAR *, SQLSMALLINT, SQLSMALLINT *);
};

class DBLibrary {
public:
    // Loads the driver manager (name: "libodbc.so", then its versioned
    // name); 0, or -1 with why. Loading twice is loading once.
    static int init(const char *name, string &why);
    // The calls; only after a successful init.
    static const OdbcCalls &odbc();
    // The diagnostic text of a handle's last failure (no secret is in it:
    // the driver manager does not repeat a connection's password).
    static string diagnostics(SQLSMALLINT type, SQLHANDLE handle);
    static bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }
};
