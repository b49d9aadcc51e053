// The configuration database through unixODBC and the SQLite ODBC driver,
// on a database file of each test's own: the configuration stored from
// the files reads back into the same image, values are never SQL, hosts
// register and deregister, and a data source that cannot be reached is
// refused without its password.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "runtime/config/AdminFile.h"
#include "runtime/config/ConfigFiles.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ShmImage.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/test/ConfigTestSupport.h"
#include "runtime/db/ConfigTables.h"
#include "runtime/db/DBConnectionPool.h"
#include "testing/OdbcSite.h"

namespace {
// SetUp writes this text as Tarv_config and the next one as Tarv_admin in the test's scratch
// directory.
const char *const kGlobal =
    "ADMIN_FILE = $(CONFIG_DIR)/Tarv_admin\n"
    "RESTARTS_PER_HOUR = 30\n"
    "TARV_ADMIN = root\n";
// The stanzas refer to each other: short inherits from default, m1 belongs to racks, racks to r1,
// and r1 names m1 again. The name default occurs under three types, so a name alone does not
// identify a stanza.
const char *const kAdmin =
    "default: type = class\n    nice = 3\n"
    "short: type = class\n    wall_clock_limit = 10:00\n    inherit = default\n"
    "default: type = user\n    default_class = short\n"
    "bob: type = user\n"
    "staff: type = group\n    admin = bob\n"
    "default: type = machine_group\n    max_starters = 3\n"
    "racks: type = machine_group\n    region = r1\n"
    "m1: type = machine\n    machine_group = racks\n    adapter_stanzas = m1_eth0\n"
    "m2: type = machine\n"
    "m1_eth0: type = adapter\n    adapter_name = eth0\n"
    "r1: type = region\n    region_mgr_list = m1\n"
    "here: type = cluster\n    local = true\n";

// Gives each test fresh configuration files, an empty schema and one leased connection, db_, for
// calling ConfigTables directly. The pool is the process-wide one, so TearDown has to close it
// before the next test sets it up for its own data source.
class ConfigDatabase : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip leaves SetUp here, but TearDown still runs: db_ is then null, and terminating a
        // pool that was never set up returns at once, as 0 idle equals 0 open.
        if (!odbc_.ready()) GTEST_SKIP() << odbc_.why();
        master_ = dir_.write("Tarv.cfg", "TarvConfig = Tarv_config\n").c_str();
        dir_.write("Tarv_config", kGlobal);
        dir_.write("Tarv_admin", kAdmin);
        string why;
        ASSERT_EQ(DBConnectionPool::instance().init(odbc_.dsn().c_str(), 2, 4, why), 0)
            << why.c_str();
        // This gets the connection that init opened and gave back. The unique_ptr lets a test end
        // the lease early.
        db_ = std::make_unique<DBConnectionPool::Lease>(DBConnectionPool::instance().take(why));
        ASSERT_TRUE(*db_) << why.c_str();
        ASSERT_TRUE(ConfigTables::createSchema(*db_->get(), why)) << why.c_str();
    }
    void TearDown() override {
        // The lease must end first: terminate waits until all open connections are idle, and this
        // same thread would be holding one.
        db_.reset();
        DBConnectionPool::instance().terminate();
    }

    // What the files say, as the loader reads it.
    void readFiles(FileKeywords &files, std::vector<StanzaRecord> &stanzas) {
        ConfigReport report;
        // ASSERT macros need a function that returns void, and a failure leaves only this helper;
        // the calling test goes on.
        ASSERT_TRUE(readConfigFiles((dir_.path() + "/Tarv_config").c_str(), files, report));
        uint64_t stamp = 0;
        ASSERT_TRUE(readAdminFile((dir_.path() + "/Tarv_admin").c_str(), stanzas, stamp, report));
    }

    // Loads a configuration from the database or from the files and encodes it. Both ways share
    // the master file and the DSN, so a difference between two images comes from the loading. The
    // checks are EXPECT because the function returns a value.
    ShmImage::Buffers imageOf(bool fromDatabase) {
        auto *config = new ZqConfig;
        ConfigReport report;
        MasterConfig master;
        EXPECT_TRUE(readMasterConfig(master_, master, report));
        master.dsn = odbc_.dsn().c_str();
        const int rc = fromDatabase ? config->readDatabase(master, report)
                                    : config->readFiles(master, report);
        EXPECT_EQ(rc, 0) << (report.entries().empty() ? "" : report.entries().back().text.c_str());
        ShmImage::Buffers buffers;
        string error;
        EXPECT_TRUE(ShmImage::encode(*config, ShmImage::kImageCommand, buffers, error));
        // Only after encode, which reads the configuration.
        config->deallocate();
        return buffers;
    }

    standin::OdbcSite odbc_{"tarvdb_config"};
    ScratchDir dir_;
    string master_;
    std::unique_ptr<DBConnectionPool::Lease> db_;
};

// Stores what the files say, then loads the configuration once from the files and once from the
// database, and compares the two images buffer by buffer.
TEST_F(ConfigDatabase, TheStoredFilesGiveTheImageOfTheFiles) {
    FileKeywords files;
    std::vector<StanzaRecord> stanzas;
    readFiles(files, stanzas);
    string why;
    ASSERT_TRUE(ConfigTables::store(*db_->get(), files, stanzas, why)) << why.c_str();
    EXPECT_EQ(ConfigTables::schemaVersion(*db_->get()), ConfigTables::kSchemaVersion);
    db_.reset();  // the configuration's read takes a connection of its own
    const ShmImage::Buffers fromFiles = imageOf(false), fromDatabase = imageOf(true);
    // Asserted, not just expected, so that the loop does not index past the end of fromDatabase.
    ASSERT_EQ(fromDatabase.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(fromDatabase[i], fromFiles[i]) << "buffer " << i;
}

TEST_F(ConfigDatabase, ValuesAreBoundNeverSql) {
    FileKeywords files;
    std::vector<StanzaRecord> stanzas;
    readFiles(files, stanzas);
    // Pasted into a quoted SQL literal, this would close the literal and its statement, delete the
    // hosts and turn the rest into a comment.
    const std::string hostile = "o'brien'); DELETE FROM TZQ_Host; --";
    // Added at the end of the first stanza's entries, which is why the checks below look at back()
    // of the first stanza; they rely on stanzas and entries keeping their order.
    stanzas[0].entries.push_back({string(hostile.c_str()), string("x'y\"z"), 99});
    string why;
    // The host is registered before the store, so that a DELETE run by the store would show as an
    // empty host list at the end.
    ASSERT_TRUE(ConfigTables::registerHost(*db_->get(), hostile.c_str(), "m1", why));
    ASSERT_TRUE(ConfigTables::store(*db_->get(), files, stanzas, why)) << why.c_str();
    FileKeywords back;
    std::vector<StanzaRecord> backStanzas;
    uint64_t stamp = 0;
    ConfigReport report;
    ASSERT_TRUE(ConfigTables::load(*db_->get(), back, backStanzas, stamp, report, why));
    ASSERT_EQ(backStanzas.size(), stanzas.size());
    EXPECT_EQ(std::string(backStanzas[0].entries.back().keyword.c_str()), hostile);
    EXPECT_EQ(std::string(backStanzas[0].entries.back().text.c_str()), "x'y\"z");
    std::vector<string> hosts;
    ASSERT_TRUE(ConfigTables::registeredHosts(*db_->get(), hosts, why));
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(std::string(hosts[0].c_str()), hostile);
}

TEST_F(ConfigDatabase, HostsRegisterOnceAndDeregister) {
    string why;
    // m2 is registered twice and must be listed once. The expected list has m1 first although m2
    // came first, so the order is by name, not by registration.
    for (const char *host : {"m2", "m1", "m2"})
        ASSERT_TRUE(ConfigTables::registerHost(*db_->get(), host, "m1", why)) << why.c_str();
    std::vector<string> hosts;
    ASSERT_TRUE(ConfigTables::registeredHosts(*db_->get(), hosts, why));
    EXPECT_EQ(hosts, (std::vector<string>{"m1", "m2"}));
    ASSERT_TRUE(ConfigTables::deregisterHost(*db_->get(), "m1", why));
    // The same vector is passed again and must then hold m2 alone, so the call has to replace the
    // old contents, not add to them.
    ASSERT_TRUE(ConfigTables::registeredHosts(*db_->get(), hosts, why));
    EXPECT_EQ(hosts, (std::vector<string>{"m2"}));
}

TEST_F(ConfigDatabase, AnEmptyDatabaseAndAnUnknownKeywordRow) {
    FileKeywords files;
    std::vector<StanzaRecord> stanzas;
    uint64_t stamp = 0;
    ConfigReport report;
    string why;
    // SetUp created the tables but stored nothing, so a load must fail and say so, not return an
    // empty configuration.
    EXPECT_FALSE(ConfigTables::load(*db_->get(), files, stanzas, stamp, report, why));
    EXPECT_NE(std::string(why.c_str()).find("holds no configuration"), std::string::npos);

    readFiles(files, stanzas);
    ASSERT_TRUE(ConfigTables::store(*db_->get(), files, stanzas, why)) << why.c_str();
    // A row that no keyword of this release knows.
    ASSERT_EQ(std::system(("sqlite3 '" + odbc_.databaseFile() +
                           "' \"INSERT INTO TZQ_Global VALUES (99, 'NO_SUCH_KEYWORD', '1', 'db', 7)\"")
                              .c_str()),
              0);
    FileKeywords back;
    std::vector<StanzaRecord> backStanzas;
    ASSERT_TRUE(ConfigTables::load(*db_->get(), back, backStanzas, stamp, report, why));
    EXPECT_TRUE(mentions(report, "unknown keyword NO_SUCH_KEYWORD"));
    // The load succeeds and reports the unknown row, but the row adds no keyword: the count stays
    // that of the files.
    EXPECT_EQ(back.byKeyword.size(), files.byKeyword.size());
}

// Stands outside the fixture because the fixture's SetUp needs a data source that can be reached.
TEST(ConfigDatabasePool, AnUnreachableSourceIsRefusedWithoutItsPassword) {
    standin::OdbcSite odbc("tarvdb_locked", "Password = s3cret-word\n");
    if (!odbc.ready()) GTEST_SKIP() << odbc.why();
    // The database file lies in a directory that does not exist.
    std::ofstream(odbc.dir() + "/odbc.ini")
        << "[tarvdb_locked]\nDriver = TarvSQLite\nDatabase = /nonexistent/dir/tarv.db\n"
           "Password = s3cret-word\n";
    string why;
    EXPECT_EQ(DBConnectionPool::instance().init("tarvdb_locked", 1, 2, why), -1);
    EXPECT_NE(std::string(why.c_str()).find("tarvdb_locked cannot be reached"), std::string::npos)
        << why.c_str();
    // why also carries the driver's diagnostics, so this covers their text as well as the pool's
    // own.
    EXPECT_EQ(std::string(why.c_str()).find("s3cret"), std::string::npos) << why.c_str();
    // A failed init terminates the pool, so the environment is gone and the next init starts anew.
    EXPECT_FALSE(DBConnectionPool::instance().ready());
    EXPECT_EQ(DBConnectionPool::instance().init("no_such_dsn", 1, 2, why), -1);
}
}  // namespace
