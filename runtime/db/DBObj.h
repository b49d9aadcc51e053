// DBObj: one prepared statement on a connection. The SQL text is fixed
// in the program; every value travels as a bound parameter, never as SQL
// text. Columns are read as text, as long as they are: a value is read in
// pieces, and memory grows only as its bytes arrive.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "runtime/base/String.h"
#include "runtime/db/DBConnectionPool.h"

class DBObj {
public:
    DBObj(DBConnection &connection, const char *sql);
    ~DBObj();
    DBObj(const DBObj &) = delete;
    DBObj &operator=(const DBObj &) = delete;

    bool prepared() const { return prepared_; }
    const string &error() const { return error_; }

    // Parameters, numbered from 1 in the order of the statement's marks.
    void bind(int index, int64_t value);
    void bind(int index, const string &value);
    // Runs the statement (again, with the values bound now); false with
    // error() set.
    bool execute();
    // The next row of a query; false at the end or on a failure (error()
    // is then set).
    bool fetch();
    // A column of the current row, numbered from 1; false with error() set
    // when it cannot be read. A null column reads as empty (null set).
    bool column(int index, string &out, bool *null = nullptr);
    bool column(int index, int64_t &out);

private:
    bool fail(const char *what);

    SQLHSTMT stmt_ = SQL_NULL_HSTMT;
    bool prepared_ = false;
    bool cursorOpen_ = false;
    string error_;
    // Bound values stay where the driver was told they are until execute.
    struct Bound {
        int64_t number = 0;
        std::string text;
        SQLLEN indicator = 0;
    };
    std::map<int, Bound> bound_;
};
