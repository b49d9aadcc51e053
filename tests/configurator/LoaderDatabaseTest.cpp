// Tarv_configurator with the configuration in a database (SQLite through
// unixODBC, a database file of the test's own): the image is the one the
// files give, -s registers the machine and -d deregisters it, and an old
// schema fails the refresh and leaves the segment as it was.
#include <gtest/gtest.h>
#include <sys/shm.h>

#include <cstdlib>
#include <string>

#include "runtime/config/AdminFile.h"
#include "runtime/config/ConfigFiles.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ShmImage.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqShmConfig.h"
#include "runtime/db/ConfigTables.h"
#include "runtime/net/Socket.h"
#include "testing/OdbcSite.h"
#include "tests/configurator/LoaderSite.h"

namespace {
using loader::LoaderSite;
using loader::Result;

bool has(const std::string &text, const std::string &needle) {
    return text.find(needle) != std::string::npos;
}

// SetUp puts one configuration in two places: fileImage_ holds the image encoded straight from the
// files, and the database holds the same files parsed and stored. The tests then run the loader
// with a master file that names only the database and compare what reaches the segment.
class LoaderFromDatabase : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!site_.ready()) GTEST_SKIP() << site_.why();
        if (!odbc_.ready()) GTEST_SKIP() << odbc_.why();
        site_.writeConfiguration();
        // This has to come before Tarv.cfg is rewritten below, because imageOfFiles() finds
        // Tarv_config through the master file.
        fileImage_ = imageOfFiles();
        // The files into the database, as the set-up command stores them.
        FileKeywords files;
        std::vector<StanzaRecord> stanzas;
        ConfigReport report;
        uint64_t stamp = 0;
        ASSERT_TRUE(readConfigFiles((site_.dir() + "/Tarv_config").c_str(), files, report));
        ASSERT_TRUE(readAdminFile((site_.dir() + "/Tarv_admin").c_str(), stanzas, stamp, report));
        string why;
        ASSERT_EQ(DBConnectionPool::instance().init(odbc_.dsn().c_str(), 1, 2, why), 0) << why.c_str();
        {
            // The block ends this lease before a test runs the loader or hosts() takes a lease of
            // its own.
            DBConnectionPool::Lease db = DBConnectionPool::instance().take(why);
            ASSERT_TRUE(db);
            ASSERT_TRUE(ConfigTables::createSchema(*db.get(), why)) << why.c_str();
            ASSERT_TRUE(ConfigTables::store(*db.get(), files, stanzas, why)) << why.c_str();
        }
        site_.write("Tarv.cfg", "TarvDB = " + odbc_.dsn() + "\n");
    }
    // GoogleTest calls TearDown after a skipped or failed SetUp too, so terminate() is also
    // reached when init() never ran.
    void TearDown() override { DBConnectionPool::instance().terminate(); }

    ShmImage::Buffers imageOfFiles() {
        auto *config = new ZqConfig;
        ConfigReport report;
        // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot stand in a
        // function that returns buffers. The same holds in hosts().
        EXPECT_EQ(config->read(site_.masterFile().c_str(), report, ZqConfig::ReadFrom::Files), 0);
        ShmImage::Buffers buffers;
        string error;
        EXPECT_TRUE(ShmImage::encode(*config, ShmImage::kImageCommand, buffers, error));
        config->deallocate();
        return buffers;
    }

    std::vector<string> hosts() {
        string why;
        std::vector<string> out;
        DBConnectionPool::Lease db = DBConnectionPool::instance().take(why);
        // The && keeps an empty lease from being dereferenced. A failure still returns a list,
        // possibly empty, so only this expectation tells it from a machine that is not registered.
        EXPECT_TRUE(db && ConfigTables::registeredHosts(*db.get(), out, why)) << why.c_str();
        return out;
    }

    LoaderSite site_;
    standin::OdbcSite odbc_{"tarvdb_loader"};
    ShmImage::Buffers fileImage_;
};

TEST_F(LoaderFromDatabase, TheImageIsTheOneOfTheFilesAndTheMachineRegisters) {
    Result r = site_.run({"-s"});
    ASSERT_EQ(r.status, 0) << r.err;
    const int key = site_.firstKey();
    ZqShmConfig reader(key, ZqShmConfig::kReader);
    ShmImage::Buffers image;
    uint64_t stamp = 0;
    string why;
    ASSERT_TRUE(reader.readImage(image, stamp, why)) << why.c_str();
    EXPECT_EQ(image, fileImage_);
    // Comparing the whole list also catches a second row for the same host.
    EXPECT_EQ(hosts(), std::vector<string>{Socket::localHostName()});

    r = site_.run({"-d"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "Deregistering host " + std::string(Socket::localHostName().c_str())))
        << r.err;
    EXPECT_TRUE(hosts().empty());
    // Deregistering goes with deletion: -d takes away the row and the segment under the key read
    // before.
    EXPECT_EQ(LoaderSite::segmentOf(key), -1);
}

TEST_F(LoaderFromDatabase, AnOldSchemaFailsTheRefreshAndLeavesTheSegment) {
    ASSERT_EQ(site_.run({}).status, 0);
    // The sequence number shows whether the segment was written, even when the bytes would come
    // out equal.
    const unsigned written = LoaderSite::sequenceOf(site_.firstKey());
    // Only the version rows go; the configuration tables stay filled, so the refresh can fail on
    // nothing but the schema check.
    ASSERT_EQ(std::system(("sqlite3 '" + odbc_.databaseFile() + "' 'DELETE FROM TZQ_Version'").c_str()), 0);
    // A changed row, so that the segment would be rewritten.
    ASSERT_EQ(std::system(("sqlite3 '" + odbc_.databaseFile() +
                           "' \"UPDATE TZQ_Global SET value = '31' WHERE keyword = "
                           "'RESTARTS_PER_HOUR'\"")
                              .c_str()),
              0);
    Result r = site_.run({});
    EXPECT_EQ(r.status, 8);
    EXPECT_TRUE(has(r.err, "Tarv_configurator: 7634-019 The Tarvex database schema is not "
                           "current. Run the zqdbupdate command to install the current schema.\n"))
        << r.err;
    EXPECT_EQ(LoaderSite::sequenceOf(site_.firstKey()), written);
}
}  // namespace
