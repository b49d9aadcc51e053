// DBConnectionPool: connections to one ODBC data source, kept open for
// reuse. A caller takes a connection for a unit of work (DBConnection) and
// gives it back when done; at most max connections are open at once, and
// a caller beyond that waits for one to come back.
//
// The data source is named (a DSN of the ODBC configuration); its driver,
// database and any password are the ODBC configuration's and never pass
// through here, so nothing of them is logged.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/base/String.h"
#include "runtime/db/DBLibrary.h"

class DBConnectionPool;

// One open connection, owned by the pool.
class DBConnection {
public:
    DBConnection(SQLHENV env, const string &dsn);
    ~DBConnection();
    DBConnection(const DBConnection &) = delete;
    DBConnection &operator=(const DBConnection &) = delete;

    bool open() const { return open_; }
    const string &error() const { return error_; }
    SQLHDBC handle() const { return dbc_; }

    // A transaction: begin turns auto-commit off until commit or rollback.
    bool begin(string &why);
    bool commit(string &why);
    void rollback();

private:
    bool setAutoCommit(bool on, string &why);
    SQLHDBC dbc_ = SQL_NULL_HDBC;
    bool open_ = false;
    string error_;
};

class DBConnectionPool {
public:
    // The process's pool (the configuration database).
    static DBConnectionPool &instance();

    // Loads the driver manager and opens one connection, which shows that
    // the data source can be reached; 0, or -1 with why. Up to max are
    // opened as callers need them, and min of them kept open when idle.
    int init(const string &dsn, int min, int max, string &why);
    void terminate();
    bool ready();

    // A connection for the caller's unit of work, back to the pool when
    // the lease ends; null with why when none can be opened.
    class Lease {
    public:
        Lease(DBConnectionPool *pool, DBConnection *c) : pool_(pool), c_(c) {}
        Lease(Lease &&other) noexcept : pool_(other.pool_), c_(other.c_) { other.c_ = nullptr; }
        ~Lease();
        DBConnection *operator->() const { return c_; }
        DBConnection *get() const { return c_; }
        explicit operator bool() const { return c_ != nullptr; }

    private:
        DBConnectionPool *pool_;
        DBConnection *c_;
    };
    Lease take(string &why);

    ~DBConnectionPool();

private:
    void giveBack(DBConnection *c);
    DBConnection *connect(string &why);

    std::mutex lock_;
    std::condition_variable returned_;
    SQLHENV env_ = SQL_NULL_HENV;
    string dsn_;
    int min_ = 1;
    int max_ = 0;
    int open_ = 0;
    std::vector<DBConnection *> idle_;
};
