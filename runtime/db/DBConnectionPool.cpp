/*
 * Keeps ODBC connections to one data source open and lends them out under a mutex and a condition
 * variable. init makes the environment and proves it with a first connection; after that take
 * hands out an idle connection or opens another, and the Lease gives it back when it ends. The
 * waits compare open_, which counts idle, leased and still connecting connections, with idle_ or
 * max_, so each change to either is followed by a notify. terminate needs every lease to have
 * ended, and init begins by calling it.
 */
#include "runtime/db/DBConnectionPool.h"

DBConnection::DBConnection(SQLHENV env, const string &dsn) {
    const OdbcCalls &odbc = DBLibrary::odbc();
    if (!DBLibrary::ok(odbc.AllocHandle(SQL_HANDLE_DBC, env, &dbc_))) {
        error_ = DBLibrary::diagnostics(SQL_HANDLE_ENV, env);
        dbc_ = SQL_NULL_HDBC;
        return;
    }
    // Only the data source's name goes in: the ODBC configuration holds
    // the rest (driver, database, password).
    string in = "DSN=" + dsn + ";";
    SQLSMALLINT outLength = 0;
    // SQL_DRIVER_NOPROMPT makes missing details a failure instead of a dialog. After a failure
    // dbc_ stays allocated with open_ false, so the destructor frees it without disconnecting.
    SQLRETURN rc =
        odbc.DriverConnect(dbc_, nullptr, reinterpret_cast<SQLCHAR *>(const_cast<char *>(in.c_str())),
                           static_cast<SQLSMALLINT>(in.length()), nullptr, 0, &outLength,
                           SQL_DRIVER_NOPROMPT);
    if (!DBLibrary::ok(rc)) {
        error_ = DBLibrary::diagnostics(SQL_HANDLE_DBC, dbc_);
        return;
    }
    open_ = true;
}

DBConnection::~DBConnection() {
    if (dbc_ == SQL_NULL_HDBC) return;
    const OdbcCalls &odbc = DBLibrary::odbc();
    // ODBC wants a connected handle disconnected before it is freed.
    if (open_) odbc.Disconnect(dbc_);
    odbc.FreeHandle(SQL_HANDLE_DBC, dbc_);
}

bool DBConnection::setAutoCommit(bool on, string &why) {
    // The attribute is an integer, so its value travels in the pointer argument itself and nothing
    // is dereferenced.
    SQLRETURN rc = DBLibrary::odbc().SetConnectAttr(
        dbc_, SQL_ATTR_AUTOCOMMIT,
        reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF)),
        SQL_IS_UINTEGER);
    if (!DBLibrary::ok(rc)) why = DBLibrary::diagnostics(SQL_HANDLE_DBC, dbc_);
    return DBLibrary::ok(rc);
}

bool DBConnection::begin(string &why) {
    return setAutoCommit(false, why);
}

// Ends the transaction either way: a failed commit is rolled back. The diagnostics are read first,
// because the rollback's own calls on the handle would replace them.
bool DBConnection::commit(string &why) {
    SQLRETURN rc = DBLibrary::odbc().EndTran(SQL_HANDLE_DBC, dbc_, SQL_COMMIT);
    if (!DBLibrary::ok(rc)) {
        why = DBLibrary::diagnostics(SQL_HANDLE_DBC, dbc_);
        rollback();
        return false;
    }
    return setAutoCommit(true, why);
}

void DBConnection::rollback() {
    DBLibrary::odbc().EndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
    string ignored;
    setAutoCommit(true, ignored);
}

DBConnectionPool &DBConnectionPool::instance() {
    static DBConnectionPool pool;
    return pool;
}

DBConnectionPool::~DBConnectionPool() {
    terminate();
}

int DBConnectionPool::init(const string &dsn, int min, int max, string &why) {
    terminate();
    if (DBLibrary::init("libodbc.so", why) != 0) return -1;
    const OdbcCalls &odbc = DBLibrary::odbc();
    std::unique_lock<std::mutex> guard(lock_);
    if (!DBLibrary::ok(odbc.AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_))) {
        why = "no ODBC environment can be made";
        env_ = SQL_NULL_HENV;
        return -1;
    }
    // The version must be set before any connection handle is allocated from the environment.
    odbc.SetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    dsn_ = dsn;
    max_ = max < 1 ? 1 : max;
    // Keeps 1 <= min_ <= max_: min 5 with max 3 gives 3, and 0 with 0 gives 1 and 1.
    min_ = min < 1 ? 1 : (min > max_ ? max_ : min);
    // connect locks lock_ itself, and a std::mutex cannot be locked twice by one thread.
    guard.unlock();
    // One connection now shows whether the data source can be reached.
    DBConnection *c = connect(why);
    if (!c) {
        terminate();
        return -1;
    }
    giveBack(c);
    return 0;
}

DBConnection *DBConnectionPool::connect(string &why) {
    std::unique_lock<std::mutex> guard(lock_);
    if (env_ == SQL_NULL_HENV) {
        why = "the database connection pool is not set up";
        return nullptr;
    }
    // Counted before the lock is dropped, so that take and terminate see this connection while the
    // slow connecting runs; a failure takes the count back below.
    ++open_;
    const string dsn = dsn_;
    SQLHENV env = env_;
    guard.unlock();
    auto *c = new DBConnection(env, dsn);
    if (c->open()) return c;
    why = string::format("the data source %s cannot be reached: %s", dsn.c_str(),
                         c->error().c_str());
    delete c;
    guard.lock();
    --open_;
    returned_.notify_one();
    return nullptr;
}

// With 2 idle and 3 open, one connection is still out and this waits. A thread that holds a lease
// must end it before calling this or init, or it waits for itself.
void DBConnectionPool::terminate() {
    std::unique_lock<std::mutex> guard(lock_);
    // Leased connections come back first.
    returned_.wait(guard, [this] { return static_cast<int>(idle_.size()) == open_; });
    for (DBConnection *c : idle_) delete c;
    idle_.clear();
    open_ = 0;
    // The environment goes last, after the connections allocated from it.
    if (env_ != SQL_NULL_HENV) DBLibrary::odbc().FreeHandle(SQL_HANDLE_ENV, env_);
    env_ = SQL_NULL_HENV;
}

bool DBConnectionPool::ready() {
    std::lock_guard<std::mutex> guard(lock_);
    return env_ != SQL_NULL_HENV;
}

DBConnectionPool::Lease DBConnectionPool::take(string &why) {
    {
        std::unique_lock<std::mutex> guard(lock_);
        // The env_ test lets a caller through when the pool is not set up: max_ and open_ both
        // start at 0, so the other two conditions would never hold. connect then reports the
        // reason.
        returned_.wait(guard, [this] { return env_ == SQL_NULL_HENV || !idle_.empty() || open_ < max_; });
        if (!idle_.empty()) {
            DBConnection *c = idle_.back();
            idle_.pop_back();
            return Lease(this, c);
        }
    }
    // A null from connect makes a lease that tests false and gives nothing back.
    return Lease(this, connect(why));
}

void DBConnectionPool::giveBack(DBConnection *c) {
    std::unique_lock<std::mutex> guard(lock_);
    // With min_ 2, a connection returned while two are idle is closed, and one returned while one
    // is idle is kept.
    if (static_cast<int>(idle_.size()) >= min_) {
        // Beyond the connections kept open, a returned one is closed.
        --open_;
        returned_.notify_one();
        guard.unlock();
        delete c;
        return;
    }
    idle_.push_back(c);
    returned_.notify_one();
}

DBConnectionPool::Lease::~Lease() {
    // A lease that was moved from holds null, so the connection goes back once.
    if (c_) pool_->giveBack(c_);
}
