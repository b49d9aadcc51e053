// zqrconfig as a real process against a configuration database of its
// own (SQLite through unixODBC): the option checks, -i on an empty and a
// filled database with its questions, the master configuration file's
// edits and their roll-back, -i refused to anyone but root, -c then -d.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/config/AdminFile.h"
#include "runtime/config/ConfigFiles.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ShmImage.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/db/ConfigTables.h"
#include "runtime/security/test/SecurityTestUsers.h"
#include "testing/OdbcSite.h"

namespace {
// Runs the command in a child process with a temporary configuration directory and a test
// database, then checks status, text, the master file and the stored configuration. Stored content
// is judged by encoding two configurations into images, one read from the files and one loaded
// from the database, and comparing the buffers. The environment set up by the fixture leads each
// child to the temporary master and cfgloc files. Within a test the database keeps its content
// from run to run, so the order of runs and table rows matters.
const char *const kGlobal =
    "ADMIN_FILE = $(CONFIG_DIR)/Tarv_admin\n"
    "RESTARTS_PER_HOUR = 30\n"
    "TARV_ADMIN = root\n";
// The display test depends on these values: m1 belongs to racks, which sets only
// dstg_max_starters, while m2 names no group. The value 3 for max_starters comes from the default
// machine_group.
const char *const kAdmin =
    "default: type = class\n    nice = 3\n"
    "default: type = user\n    default_class = default\n"
    "default: type = machine_group\n    max_starters = 3\n"
    "racks: type = machine_group\n    dstg_max_starters = 2\n"
    "m1: type = machine\n    machine_group = racks\n"
    "m2: type = machine\n"
    "here: type = cluster\n    local = true\n";

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool has(const std::string &text, const std::string &needle) {
    return text.find(needle) != std::string::npos;
}

struct Result {
    int status = -1;
    std::string out;
};

// Zero means "leave as it is", so an identity with uid 0 and a nonzero gid runs as root with a
// foreign group.
struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
};

class ZqrConfigRun : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp leaves out the test body, but TearDown still runs; that is why it checks
        // dir_ before removing anything.
        if (!odbc_.ready()) GTEST_SKIP() << odbc_.why();
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char pattern[] = "/tmp/tarvex-zqrconfig-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // mkdtemp creates the directory with mode 0700; other users must be able to enter it for
        // the runs that are not root.
        chmod(dir_.c_str(), 0755);
        write("Tarv_config", kGlobal);
        write("Tarv_admin", kAdmin);
        setenv("TARV_CONFIG", master().c_str(), 1);
        setenv("TARV_CFGLOC", cfgloc().c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TARV_CONFIG");
        unsetenv("TARV_CFGLOC");
        // The pool is shared by the whole process, and imageOfDatabase leaves it open when loading
        // fails.
        DBConnectionPool::instance().terminate();
        if (!dir_.empty()) (void)!std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    std::string master() const { return dir_ + "/Tarv.cfg"; }
    std::string cfgloc() const { return dir_ + "/Tarv.cfgloc"; }
    std::string write(const std::string &name, const std::string &text) const {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::trunc) << text;
        return path;
    }
    void nameDatabaseInCfgloc(const std::string &dsn) const { write("Tarv.cfgloc", "DSN = " + dsn + "\n"); }

    // Runs zqrconfig with input on its standard input.
    Result run(const std::vector<std::string> &args, const std::string &input = "",
               Identity as = {}) const {
        // Empty input means the child meets the end of input at its first read, not a terminal
        // that waits.
        const std::string in = write(".in", input), outPath = dir_ + "/.out";
        pid_t pid = fork();
        if (pid == 0) {
            int i = open(in.c_str(), O_RDONLY);
            int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // The codes 97 to 99 mark failures before the command runs and differ from every
            // status the tests expect.
            if (i < 0 || o < 0) _exit(97);
            dup2(i, 0);
            dup2(o, 1);
            dup2(o, 2);
            // Groups go first, since a process that has given up root through setuid may no longer
            // change them. The files are already open, so the new identity needs no right to them.
            if (as.gid != 0 && (setgroups(0, nullptr) != 0 || setgid(as.gid) != 0)) _exit(99);
            if (as.uid != 0 && setuid(as.uid) != 0) _exit(99);
            std::vector<char *> argv = {const_cast<char *>(ZQRCONFIG)};
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            // execv passes on the environment of the test, and with it TARV_CONFIG and
            // TARV_CFGLOC.
            execv(ZQRCONFIG, argv.data());
            _exit(98);
        }
        Result r;
        int status = 0;
        // A child that was killed keeps the -1 from Result.
        if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
            r.status = WEXITSTATUS(status);
        r.out = slurp(outPath);
        return r;
    }

    // The image the files give and the one the database gives.
    ShmImage::Buffers imageOfFiles() {
        // A master file of its own, because a successful initialisation comments out the
        // TarvConfig line in Tarv.cfg and the files could no longer be found through it.
        write("files.cfg", "TarvConfig = Tarv_config\n");
        auto *config = new ZqConfig;
        ConfigReport report;
        EXPECT_EQ(config->read((dir_ + "/files.cfg").c_str(), report, ZqConfig::ReadFrom::Files), 0);
        ShmImage::Buffers buffers;
        string error;
        // Both image functions encode with the same kImageCommand, so differing buffers point to
        // differing configurations.
        EXPECT_TRUE(ShmImage::encode(*config, ShmImage::kImageCommand, buffers, error));
        config->deallocate();
        return buffers;
    }
    ShmImage::Buffers imageOfDatabase() {
        FileKeywords files;
        std::vector<StanzaRecord> stanzas;
        uint64_t stamp = 0;
        ConfigReport report;
        string why;
        ShmImage::Buffers buffers;
        EXPECT_EQ(DBConnectionPool::instance().init(odbc_.dsn().c_str(), 1, 1, why), 0) << why.c_str();
        {
            // The inner block returns the connection to the pool before terminate closes the pool
            // below.
            DBConnectionPool::Lease db = DBConnectionPool::instance().take(why);
            if (!db || !ConfigTables::load(*db.get(), files, stanzas, stamp, report, why)) {
                ADD_FAILURE() << "the database holds no configuration: " << why.c_str();
                return buffers;
            }
        }
        DBConnectionPool::instance().terminate();
        auto *config = new ZqConfig;
        EXPECT_EQ(config->buildFrom(files, stanzas, stamp, report), 0);
        string error;
        EXPECT_TRUE(ShmImage::encode(*config, ShmImage::kImageCommand, buffers, error));
        config->deallocate();
        return buffers;
    }

    // The name is also spelled out in the master file test, once in capitals, so the two must
    // change together.
    standin::OdbcSite odbc_{"tarvdb_zqrconfig"};
    std::string dir_;
};

// Only the beginning of the usage text; the checks search for it within the output.
const char *const kUsage = "zqrconfig: Usage: zqrconfig -? | -H | -v | -i [-q]";

TEST_F(ZqrConfigRun, OptionsOutsideTheirCombinationsPrintTheUsage) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text;
    };
    // An exit status keeps eight bits, so -1 would show as 255. The conflict between -i and -c
    // gives the same message in either order, and help exits with 0 while -? exits with 1.
    const Case cases[] = {
        {{"-q"}, 255, kUsage},
        {{"-?"}, 1, kUsage},
        {{"-H"}, 0, "            -q  Quiet mode for initialization database procedure.\n"},
        {{"-i", "-c", "A=b"}, 1, "zqrconfig: 7613-038 The -i option and the -c option are not compatible.\n"},
        {{"-c", "A=b", "-i"}, 1, "zqrconfig: 7613-038 The -i option and the -c option are not compatible.\n"},
        {{"-d", "K", "-i"}, 1, "zqrconfig: 7613-038 The -i option and the -d option are not compatible.\n"},
        {{"-c", "A=b", "-d", "K"}, 1, "zqrconfig: 7613-038 The -d option and the -c option are not compatible.\n"},
        {{"-f", "file", "-d", "KEY"}, 255, kUsage},
        {{"-i", "-h", "host"}, 255, kUsage},
        {{"-i", "-t"}, 255, kUsage},
        {{"-d"}, 255, kUsage},
        {{"-c", "a", "b=c"}, 255, kUsage},
        {{"-x"}, 255, kUsage},
        {{"stray"}, 255, kUsage},
        {{"-d", "caf\xc3\xa9"}, 255, "zqrconfig: 7613-297 The arguments of this command contain"},
    };
    for (const Case &c : cases) {
        Result r = run(c.args);
        std::string shown;
        for (const std::string &a : c.args) shown += " " + a;
        EXPECT_EQ(r.status, c.status) << shown << "\n" << r.out;
        EXPECT_TRUE(has(r.out, c.text)) << shown << "\n" << r.out;
    }
    EXPECT_FALSE(access(master().c_str(), F_OK) == 0) << "no run may create the master file";
}

TEST_F(ZqrConfigRun, InitialisationLoadsTheFilesAndAsksBeforeReplacingData) {
    // The second line is there to show that an unrelated keyword outlives the edit.
    write("Tarv.cfg", "TarvConfig = Tarv_config\nTarvConfigShmKey = 77\n");
    nameDatabaseInCfgloc(odbc_.dsn());

    // An empty database: tables are made, one question, an answer taken
    // after a wrong one.
    Result r = run({"-i"}, "maybe\ny\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "Tarvex tables are being created in the " + odbc_.dsn() + " database.\n"))
        << r.out;
    // Input from a file is not echoed, so each prompt is followed directly by the next text
    // without a line break. "Enter y or n: " is the reply to "maybe".
    EXPECT_TRUE(has(r.out, "Initializing configuration data in the Tarvex tables from the "
                           "following file or files:\n" + dir_ + "/Tarv_config\n\nContinue? (y/n): "
                           "Enter y or n: zqrconfig: The database initialization has completed.\n"))
        << r.out;
    // The old source line is kept as a comment and the database name is appended at the end.
    EXPECT_EQ(slurp(master()), "#TarvConfig = Tarv_config\nTarvConfigShmKey = 77\nTarvDB = " +
                                   odbc_.dsn() + "\n");
    // Must be taken before Tarv_config is rewritten below, since it serves as the reference for
    // the unchanged database.
    const ShmImage::Buffers files = imageOfFiles();
    EXPECT_EQ(imageOfDatabase(), files);

    // A filled database: declining the replacement changes nothing.
    write("Tarv_config", std::string(kGlobal) + "RESTARTS_PER_HOUR = 12\n");
    // The master no longer has an active TarvConfig line, so the file is named with -f.
    r = run({"-i", "-f", dir_ + "/Tarv_config"}, "n\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "The database specified, " + odbc_.dsn() +
                               ", already contains Tarvex configuration data.\nDo you want to "
                               "replace the Tarvex configuration data? (y/n): zqrconfig: The "
                               "database was not initialized.\n"))
        << r.out;
    EXPECT_EQ(imageOfDatabase(), files);
    // The end of input is a "no".
    r = run({"-i", "-f", dir_ + "/Tarv_config"}, "");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(imageOfDatabase(), files);

    // Quiet: no question, the data replaced.
    r = run({"-i", "-q", "-f", dir_ + "/Tarv_config"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "already contains Tarvex configuration data.\nAll configuration data "
                           "in the Tarvex tables is replaced.\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "(y/n)")) << r.out;
    EXPECT_EQ(imageOfDatabase(), imageOfFiles());
    // Guards the comparison above: the repeated RESTARTS_PER_HOUR, 12 after 30, has to make a real
    // difference, or the replacement would prove nothing.
    EXPECT_NE(imageOfDatabase(), files);
}

TEST_F(ZqrConfigRun, TheMasterFileComesToNameTheDatabase) {
    const std::string dsn = odbc_.dsn();
    struct Case {
        const char *name;
        const char *masterText;  // null: no master file
        bool cfgloc;
        int status;
        std::string after;  // the master file afterwards
    };
    // In the first row the active TarvDB line is commented out, the line that was already a
    // comment stays as it was, and the new name goes to the end. The second row shows that names
    // compare without regard to case and that a matching line is not rewritten. The value "none"
    // counts as no name, so the fourth row fails and leaves its file alone.
    const Case cases[] = {
        {"another database named", "TarvDB = other\n# TarvDB = comment\nTarvConfig = Tarv_config\nTarvConfigShmKey = 77\n",
         true, 0,
         "#TarvDB = other\n# TarvDB = comment\n#TarvConfig = Tarv_config\nTarvConfigShmKey = 77\nTarvDB = " + dsn + "\n"},
        {"the database already named, in other case", "tarvdb = TARVDB_ZQRCONFIG\nTarvConfig = Tarv_config\n", true, 0,
         "tarvdb = TARVDB_ZQRCONFIG\n#TarvConfig = Tarv_config\n"},
        {"no cfgloc, the master names it", "TarvDB = tarvdb_zqrconfig\n", false, 0,
         "TarvDB = tarvdb_zqrconfig\n"},
        {"no cfgloc, the master names none", "TarvDB = none\nTarvConfig = Tarv_config\n", false, 1,
         "TarvDB = none\nTarvConfig = Tarv_config\n"},
        {"no master file", nullptr, true, 0,
         "TarvUserid = tarv\nTarvGroupid = tarv\nTarvDB = " + dsn + "\n"},
    };
    for (const Case &c : cases) {
        // Both files are removed first so that a row does not see those of the row before. The
        // database is not reset, and -q lets later rows replace its data without a question.
        unlink(master().c_str());
        unlink(cfgloc().c_str());
        if (c.masterText) write("Tarv.cfg", c.masterText);
        if (c.cfgloc) nameDatabaseInCfgloc(dsn);
        Result r = run({"-i", "-q", "-f", dir_ + "/Tarv_config"});
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
        EXPECT_EQ(slurp(master()), c.after) << c.name;
        if (c.status == 1)
            EXPECT_TRUE(has(r.out, "zqrconfig: 7634-011 No Data Source Name (DSN) was provided"))
                << c.name << "\n" << r.out;
        else
            EXPECT_TRUE(has(r.out, "zqrconfig: The database initialization has completed.\n"))
                << c.name << "\n" << r.out;
    }
}

TEST_F(ZqrConfigRun, AFailedInitialisationPutsTheMasterFileBack) {
    const std::string before = "TarvConfig = Tarv_config\nTarvDB = none\n";
    // Names an admin file that does not exist, so the error appears only once the configuration is
    // being read.
    write("broken_config", "ADMIN_FILE = $(CONFIG_DIR)/no_such_admin\n");
    struct Case {
        const char *name;
        std::string dsn;
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string message;
    };
    // The last row relies on the two before it: "Continue?" is the first question only when the
    // database holds no configuration, so neither failure may have stored one. Declining exits
    // with 0, yet the master file must be restored just as after an error.
    const Case cases[] = {
        {"the database cannot be reached", "tarvdb_nowhere", {"-i", "-q"}, "", 255,
         "zqrconfig: 7634-001 Cannot connect to the database defined by the DSN stanza "
         "tarvdb_nowhere.\n"},
        {"the configuration is refused", odbc_.dsn(), {"-i", "-q", "-f", dir_ + "/broken_config"}, "", 253,
         "zqrconfig: 7634-013 Configuration errors were found when checking the configuration data.\n"},
        {"the loading declined", odbc_.dsn(), {"-i"}, "n\n", 0, "Continue? (y/n): "},
    };
    for (const Case &c : cases) {
        write("Tarv.cfg", before);
        // An uncommon mode for this file, so a restoration that recreated it with default
        // permissions would show up below.
        chmod(master().c_str(), 0600);
        nameDatabaseInCfgloc(c.dsn);
        Result r = run(c.args, c.input);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
        EXPECT_TRUE(has(r.out, c.message)) << c.name << "\n" << r.out;
        EXPECT_TRUE(has(r.out, "zqrconfig: The database was not initialized.\n")) << c.name << "\n" << r.out;
        EXPECT_EQ(slurp(master()), before) << c.name;
        struct stat st {};
        ASSERT_EQ(stat(master().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    }
}

TEST_F(ZqrConfigRun, OnlyRootInitialises) {
    TestUsers &users = TestUsers::get();
    if (!users.made) GTEST_SKIP() << users.why;
    passwd *pw = getpwnam(users.first.c_str());
    ASSERT_NE(pw, nullptr);
    const std::string before = "TarvConfig = Tarv_config\n";
    write("Tarv.cfg", before);
    nameDatabaseInCfgloc(odbc_.dsn());
    // Anyone may now write in the directory, so an unchanged master file comes from the command's
    // refusal and not from file permissions.
    chmod(dir_.c_str(), 0777);
    // The second identity keeps uid 0 and changes only the group. It is refused as well, so the
    // command asks for more than a root user id.
    const Identity identities[] = {{pw->pw_uid, pw->pw_gid}, {0, pw->pw_gid}};
    for (const Identity &as : identities) {
        Result r = run({"-i", "-q"}, "", as);
        EXPECT_EQ(r.status, 255) << as.uid << "/" << as.gid << "\n" << r.out;
        EXPECT_EQ(r.out, "zqrconfig: 7628-615 The -i command must be run as root.\n");
        EXPECT_EQ(slurp(master()), before);
    }
}

TEST_F(ZqrConfigRun, AChangeShowsInTheDisplay) {
    write("Tarv.cfg", "TarvDB = " + odbc_.dsn() + "\n");
    // Fills the database that the steps below change; each step builds on the ones before it.
    ASSERT_EQ(run({"-i", "-q", "-f", dir_ + "/Tarv_config"}).status, 0);
    struct Step {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    // In the first step m1 gets 3 from the default group and 2 from racks, while m2 finds no
    // dstg_max_starters anywhere and prints one line only. A change accepts the keyword, the
    // equals sign and the value as separate arguments. An empty value removes the setting: m1 then
    // falls back from 5 to the 3 of the default group, not to the 4 set without a host. The last
    // two steps are refused with 253.
    const Step steps[] = {
        {{"-d", "max_starters", "dstg_max_starters", "-h", "m1", "m2"}, 0,
         "No configured value has been set for max_starters on m1.\n"
         "The configured default value: 3 is used.\n"
         "No configured value has been set for dstg_max_starters on m1.\n"
         "The configured value from machine group racks 2 is used.\n"
         "No configured value has been set for max_starters on m2.\n"
         "The configured default value: 3 is used.\n"
         "No configured value has been set for dstg_max_starters on m2.\n"},
        {{"-d", "max_starters"}, 0, "No configured default value has been set for max_starters.\n"},
        {{"-h", "m1", "-c", "max_starters", "=", "5", "speed=2.5"}, 0, ""},
        {{"-c", "max_starters=4"}, 0, ""},
        {{"-d", "max_starters", "speed", "-h", "m1", "default"}, 0,
         "m1:max_starters = 5\nm1:speed = 2.5\nmax_starters = 4\n"
         "No configured default value has been set for speed.\n"},
        {{"-h", "m1", "-c", "max_starters="}, 0, ""},
        {{"-d", "max_starters", "-h", "m1"}, 0,
         "No configured value has been set for max_starters on m1.\n"
         "The configured default value: 3 is used.\n"},
        {{"-h", "m9", "-c", "max_starters=1"}, 253,
         "zqrconfig: m9 is not a machine of the configuration\n"
         "zqrconfig: 7634-013 Configuration errors were found when checking the configuration data.\n"},
        {{"-h", "m1", "-c", "no_such_keyword=1"}, 253,
         "zqrconfig: \"no_such_keyword\" is not a keyword of a machine stanza\n"
         "zqrconfig: 7634-013 Configuration errors were found when checking the configuration data.\n"},
    };
    for (const Step &s : steps) {
        Result r = run(s.args);
        std::string shown;
        for (const std::string &a : s.args) shown += " " + a;
        EXPECT_EQ(r.status, s.status) << shown << "\n" << r.out;
        EXPECT_EQ(r.out, s.out) << shown;
    }
}

TEST_F(ZqrConfigRun, ChangeAndDisplayNeedTheDatabaseNamed) {
    // The fixture writes no master file, so this first run has none to read; the second has one
    // that lacks TarvDB.
    Result r = run({"-d", "max_starters"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "zqrconfig: 7628-355 Error processing configuration file. Tarv.cfg\n");
    write("Tarv.cfg", "TarvConfig = Tarv_config\n");
    r = run({"-c", "max_starters=2"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "zqrconfig: 7634-017 A value for the keyword TarvDB is not specified in the "
                     "master configuration file.\n");
}

TEST_F(ZqrConfigRun, ATopologyFileAddsItsStanzas) {
    write("Tarv.cfg", "TarvDB = " + odbc_.dsn() + "\n");
    // The topology file carries one global keyword and one region stanza, so both kinds of
    // addition are covered.
    const std::string topology = write(
        "cluster.topo", "zq-config:\n  RESTARTS_PER_HOUR = 12\nzq-regions: type = region\n  region_mgr_list = m1\n");
    Result r = run({"-i", "-q", "-f", dir_ + "/Tarv_config", "-t", topology});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "from the following file or files:\n" + dir_ + "/Tarv_config\n" +
                               topology + "\n\n"))
        << r.out;
    // Written only after the run: the same additions are put into the ordinary files, and both
    // ways must lead to the same image.
    write("Tarv_config", std::string(kGlobal) + "RESTARTS_PER_HOUR = 12\n");
    write("Tarv_admin", std::string(kAdmin) + "zq-regions: type = region\n  region_mgr_list = m1\n");
    EXPECT_EQ(imageOfDatabase(), imageOfFiles());
}
}  // namespace
