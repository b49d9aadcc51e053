// An ODBC data source of a test's own: a directory with odbcinst.ini
// (Debian's SQLite ODBC driver) and odbc.ini naming a fresh SQLite
// database file, found by unixODBC through ODBCSYSINI and ODBCINI, which
// this object sets in the process environment (children inherit them).
// The driver manager keeps what it read of the files while its installer
// library stays loaded, as the sanitizer build keeps it: one site per test
// process (CTest runs every test in a process of its own).
#pragma once

#include <string>

namespace standin {

class OdbcSite {
  public:
    // extra: more "Key = value" lines of the data source's section.
    explicit OdbcSite(const std::string &dsn = "tarvdb", const std::string &extra = "");
    ~OdbcSite();
    OdbcSite(const OdbcSite &) = delete;
    OdbcSite &operator=(const OdbcSite &) = delete;

    bool ready() const { return why_.empty(); }
    const std::string &why() const { return why_; }
    const std::string &dir() const { return dir_; }
    const std::string &dsn() const { return dsn_; }
    std::string databaseFile() const { return dir_ + "/tarv.db"; }

  private:
    std::string dir_, dsn_, why_;
};

}  // namespace standin
