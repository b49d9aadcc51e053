/*
 * Runs one SQL statement through the ODBC table: the constructor prepares it, then come bind,
 * execute, fetch and column, in that order. prepared_ guards bind and execute, and cursorOpen_
 * guards fetch, so after an early failure the later steps return without calling the driver.
 * Failures leave their text in error_. The object must go before its connection does, since
 * disconnecting also drops the connection's statements.
 */
#include "runtime/db/DBObj.h"

#include <cstdlib>
#include <cstring>

DBObj::DBObj(DBConnection &connection, const char *sql) {
    const OdbcCalls &odbc = DBLibrary::odbc();
    if (!DBLibrary::ok(odbc.AllocHandle(SQL_HANDLE_STMT, connection.handle(), &stmt_))) {
        error_ = DBLibrary::diagnostics(SQL_HANDLE_DBC, connection.handle());
        stmt_ = SQL_NULL_HSTMT;
        return;
    }
    // fail records the diagnostics and returns false, so a failed prepare leaves prepared_ false
    // and error_ set in one expression.
    prepared_ = DBLibrary::ok(odbc.Prepare(stmt_, reinterpret_cast<SQLCHAR *>(const_cast<char *>(sql)),
                                           SQL_NTS)) ||
                fail("prepare");
}

DBObj::~DBObj() {
    if (stmt_ != SQL_NULL_HSTMT) DBLibrary::odbc().FreeHandle(SQL_HANDLE_STMT, stmt_);
}

bool DBObj::fail(const char *what) {
    error_ = string::format("%s: %s", what, DBLibrary::diagnostics(SQL_HANDLE_STMT, stmt_).c_str());
    return false;
}

void DBObj::bind(int index, int64_t value) {
    if (!prepared_) return;
    // The driver keeps the address given here until execute. A std::map does not move its elements
    // when others are added, and binding an index again reuses its slot.
    Bound &b = bound_[index];
    b.number = value;
    if (!DBLibrary::ok(DBLibrary::odbc().BindParameter(stmt_, static_cast<SQLUSMALLINT>(index),
                                                       SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT,
                                                       0, 0, &b.number, 0, nullptr)))
        prepared_ = fail("bind");
}

void DBObj::bind(int index, const string &value) {
    if (!prepared_) return;
    Bound &b = bound_[index];
    // The text is copied before its address is taken, since assigning may move the buffer. An
    // empty text declares a column size of 1, but its indicator stays 0, so the value sent is
    // still empty.
    b.text.assign(value.c_str(), static_cast<size_t>(value.length()));
    b.indicator = static_cast<SQLLEN>(b.text.size());
    if (!DBLibrary::ok(DBLibrary::odbc().BindParameter(
            stmt_, static_cast<SQLUSMALLINT>(index), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
            b.text.size() ? b.text.size() : 1, 0, b.text.data(), b.indicator, &b.indicator)))
        prepared_ = fail("bind");
}

bool DBObj::execute() {
    if (!prepared_) return false;
    const OdbcCalls &odbc = DBLibrary::odbc();
    // A statement cannot run again while the cursor of its last run is open.
    if (cursorOpen_) odbc.CloseCursor(stmt_);
    cursorOpen_ = false;
    SQLRETURN rc = odbc.Execute(stmt_);
    // SQL_NO_DATA is what an UPDATE or DELETE that touches no row returns, and it counts as
    // success.
    if (rc != SQL_NO_DATA && !DBLibrary::ok(rc)) return fail("execute");
    cursorOpen_ = true;
    return true;
}

bool DBObj::fetch() {
    if (!cursorOpen_) return false;
    SQLRETURN rc = DBLibrary::odbc().Fetch(stmt_);
    if (rc == SQL_NO_DATA) return false;
    return DBLibrary::ok(rc) || fail("fetch");
}

// Appends pieces until the driver has no more. For 5000 bytes the first call reports 5000
// available and yields 4095 bytes plus a terminator, with SQL_SUCCESS_WITH_INFO; the second
// reports 905 and returns SQL_SUCCESS, which ends the loop. out is written only on success.
bool DBObj::column(int index, string &out, bool *null) {
    std::string text;
    char piece[4096];
    if (null) *null = false;
    for (;;) {
        SQLLEN available = 0;
        SQLRETURN rc = DBLibrary::odbc().GetData(stmt_, static_cast<SQLUSMALLINT>(index), SQL_C_CHAR,
                                                 piece, sizeof piece, &available);
        if (rc == SQL_NO_DATA) break;
        if (!DBLibrary::ok(rc)) return fail("column");
        if (available == SQL_NULL_DATA) {
            if (null) *null = true;
            break;
        }
        // A full piece ends with the terminator; the last holds the rest.
        const size_t got = (available == SQL_NO_TOTAL || available >= static_cast<SQLLEN>(sizeof piece))
                               ? sizeof piece - 1
                               : static_cast<size_t>(available);
        text.append(piece, got);
        if (rc == SQL_SUCCESS) break;
    }
    out = string(text.data(), static_cast<int>(text.size()));
    return true;
}

bool DBObj::column(int index, int64_t &out) {
    string text;
    if (!column(index, text)) return false;
    char *end = nullptr;
    out = std::strtoll(text.c_str(), &end, 10);
    // strtoll stops at the first character that is no digit, so "12x" is refused here. An empty
    // text, and so a null column, is refused too. out has been written by then, so it counts only
    // when true is returned.
    if (text.empty() || *end) {
        error_ = string::format("column %d: \"%s\" is not a number", index, text.c_str());
        return false;
    }
    return true;
}
