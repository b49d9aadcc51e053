// zqrstatus as a real process against the resource manager as a real
// process: every listing of a fixed cluster against golden output (the
// times masked), the option checks and the failures with their messages
// and exit codes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "testing/ManagerStandin.h"
#include "tests/resmgr/ResMgrSite.h"

namespace {

// Runs zqrstatus through a shell with the site's configuration and compares what it prints with
// golden files or exact messages. StatusSite starts a real resource manager, sends it reports as
// two machines and waits until its log shows both, so the queries see a settled cluster. Listings
// pass through masked, which removes what varies by run and machine, before expectGolden compares
// them. The last test uses a Site with no manager and rewrites the manager line to provoke
// failures. An Outcome keeps code -1 when the command could not be run or did not exit normally.
struct Outcome {
    int code = -1;
    std::string out;
};

// The command with the site's configuration; standard output and error
// together.
Outcome zqrstatus(const Site &site, const std::vector<std::string> &args) {
    // The variable is set for this one command. Single quotes keep the shell from expanding
    // arguments such as -?, so an argument must not contain a single quote itself.
    std::string command = "TARV_CONFIG='" + site.dir + "/Tarv.cfg' '" ZQRSTATUS "'";
    for (const std::string &a : args) command += " '" + a + "'";
    command += " 2>&1";
    Outcome run;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return run;
    char buf[4096];
    // Reads to the end before pclose, so the command can write all its output. The length is
    // passed along because buf has no terminating null.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) run.out.append(buf, n);
    const int status = pclose(p);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Times change from run to run: "= Mon Dec 28 16:36:20 2026" becomes
// "= <time>"; the date of the version line likewise.
// The resource manager's own machine reports under this machine's name:
// "<this machine>", with the blanks that pad it to a column as one.
std::string masked(std::string text) {
    // The day may be padded with a blank, as in "Dec  5", hence the blank in its first character
    // class.
    static const std::regex time("= [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}");
    text = std::regex_replace(text, time, "= <time>");
    const std::string me = Socket::localHostName().c_str();
    // Dots of the host name become [.] so that they match only themselves. For a host node1,
    // "node1   Avail" becomes "<this machine> Avail" and "node1#" at a line's end becomes "<this
    // machine># ". The lookahead leaves the newline or "!" in place, and "node10" is not touched.
    const std::regex padded(std::regex_replace(me, std::regex("[.]"), "[.]") + "(#?)( +|(?=[\\n!]))");
    return std::regex_replace(text, padded, "<this machine>$1 ");
}

void expectGolden(const std::string &name, const std::string &text) {
    const std::string path = std::string(GOLDEN_DIR) + "/" + name;
    // With the variable set, the file is rewritten first and then compared with its own new
    // content. Otherwise a missing file reads as empty and fails the comparison for any listing
    // that printed something.
    if (std::getenv("TARVEX_UPDATE_GOLDEN")) std::ofstream(path, std::ios::trunc) << text;
    std::ifstream in(path);
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(text, want.str()) << "golden " << name;
}

// The site's configuration with its resource-manager line replaced.
void listManagers(Site &site, const std::string &line) {
    std::ifstream in(site.dir + "/Tarv_config");
    std::stringstream text;
    text << in.rdbuf();
    // The replacement has to bring its own newline, since the old one is matched too; an empty one
    // removes the keyword. The old text is already in memory when write truncates the file.
    site.write("Tarv_config", std::regex_replace(text.str(), std::regex("RESOURCE_MGR_LIST = [^\n]*\n"), line));
}

class StatusSite : public ::testing::Test {
  protected:
    void SetUp() override {
        // admin() has read the old file before write truncates it. Both files must be finished
        // before the resource manager starts on them.
        site.write("Tarv_admin", admin() + "r1: type = region\n    region_mgr_list = 127.0.0.3\n" +
                                     "127.0.0.3: type = machine\n    region = r1\n");
        site.configure("TARV_ADMIN = root\n");
        resmgr = startResMgr(site);
        standin::MachineShape three{"127.0.0.3"};
        three.cpus = 4;
        // Larger than 2147483647, the limit of a signed 32-bit integer, so the listings also cover
        // a value that needs a wider type.
        three.swapSpace = 3000000000LL;
        three.realMemory = 2048;
        three.adapters = {"eth0"};
        three.resources = {{"ConsumableMemory", 2048}};
        standin::MachineShape six{"127.0.0.6", 7};
        six.adapters = {"eth1", "eth2"};
        ASSERT_TRUE(clientFrom("127.0.0.3", site).scheddInfo(three));
        ASSERT_TRUE(clientFrom("127.0.0.3", site).startdInfo(three));
        ASSERT_TRUE(clientFrom("127.0.0.6", site).scheddInfo(six));
        ASSERT_TRUE(clientFrom("127.0.0.6", site).startdInfo(six));
        // A report that was sent need not have been processed yet. Without these waits a listing
        // could miss a machine or its startd.
        ASSERT_TRUE(waitFor(site.log(), "Marking startd available in machine object for 127.0.0.3"));
        ASSERT_TRUE(waitFor(site.log(), "Marking startd available in machine object for 127.0.0.6"));
    }

    // The site's machines but 127.0.0.3, which the fixture gives a region.
    std::string admin() const {
        std::ifstream in(site.dir + "/Tarv_admin");
        std::stringstream text;
        text << in.rdbuf();
        return std::regex_replace(text.str(), std::regex("127\\.0\\.0\\.3: type = machine\n"), "");
    }

    Site site;
    // Declared after site and so destroyed before it, while the site's directory still exists.
    std::unique_ptr<Program> resmgr;
};

TEST_F(StatusSite, EveryListingAgainstItsGoldenOutput) {
    struct Case {
        const char *golden;
        std::vector<std::string> args;
    } cases[] = {
        {"short.txt", {}},
        {"short-hosts.txt", {"127.0.0.6", "127.0.0.3"}},
        {"short-wide.txt", {"-W", "-h", "127.0.0.3"}},
        {"f.txt", {"-f", "%n", "%sca", "%scs", "%cpu", "%v", "%m", "%l"}},
        {"r.txt", {"-r", "%n", "%sca", "%v", "%l", "%cpu"}},
        {"long.txt", {"-l", "127.0.0.3"}},
        {"adapters.txt", {"-a"}},
        {"resources.txt", {"-R"}},
        {"mcms.txt", {"-R", "-M"}},
        {"regions.txt", {"-d", "127.0.0.3"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.golden);
        Outcome run = zqrstatus(site, c.args);
        EXPECT_EQ(run.code, 0) << run.out;
        // Masking comes before the golden file is written or compared, so a renewed file holds no
        // times in the masked form and no padded name of the machine it was made on.
        expectGolden(c.golden, masked(run.out));
    }
}

TEST_F(StatusSite, RefusedCommandLinesEndWithTheirMessageAndCode) {
    const std::string usage =
        "zqrstatus: Usage: zqrstatus [-?] [-H] [-v] [-W] [-d] [-R] [-M] [-l] [-a] [-f "
        "category_list] [-r category_list] [-h hostlist | hostlist]\n";
    // Each option carries its own list of opponents in its own order, so the rows below spell the
    // lists out. The option blamed is the later one: "-M -R" names -R.
    auto conflict = [&](const char *option, const char *others) {
        return std::string("zqrstatus: 7613-039 The ") + option +
               " option is not compatible with any of the following options: " + others + ".\n" +
               usage;
    };
    const std::string invalid =
        "zqrstatus: 7613-296 An invalid category associated with -f or -r option has been "
        "specified.\n";
    const std::string duplicate =
        "zqrstatus: 7613-293 A duplicate category associated with -f or -r option has been "
        "specified.\n";
    // Category errors add up: "%n %x %n" is both invalid and duplicate, and gives both messages in
    // that order with one usage text after them. A bare -r counts as an invalid category.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
    } cases[] = {
        {{"-l", "h\xc3\xa9"}, 1,
         "zqrstatus: 7613-297 The arguments of this command contain characters not in the ASCII "
         "character set. Exiting.\n"},
        {{"-M", "-R"}, 1, conflict("-R", "-f, -r, -l, -a, -M, -d")},
        {{"-d", "-h", "x"}, 1, conflict("-h", "-d")},
        {{"-h", "x", "-d"}, 1, conflict("-d", "-l, -a, -f, -r, -M, -R, -h")},
        {{"-l", "-f", "%n"}, 1, conflict("-f", "-r, -l, -a, -R, -M, -d")},
        {{"-a", "-l"}, 1, conflict("-l", "-f, -r, -R, -M, -d, -a")},
        {{"x", "-l", "y"}, 1, usage},
        {{"-q"}, 1, usage},
        {{"-f", "%n", "%n"}, 1, duplicate + usage},
        {{"-f", "n"}, 1, invalid + usage},
        {{"-r"}, 1, invalid + usage},
        {{"-f", "%n", "%x", "%n"}, 1, invalid + duplicate + usage},
        {{"-?"}, 0, usage},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        Outcome run = zqrstatus(site, c.args);
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(run.out, c.out);
    }
}

TEST_F(StatusSite, HelpAndVersionComeBeforeAnyConflict) {
    // The pair -l and -f is refused with code 1 in the table above, yet a -v after it still wins.
    Outcome version = zqrstatus(site, {"-l", "-f", "%n", "-v"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out.rfind("zqrstatus        1.0.0  0  ", 0), 0u) << version.out;
    EXPECT_NE(version.out.find("  RHEL  6.0  210\n"), std::string::npos) << version.out;
    Outcome help = zqrstatus(site, {"-H"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("                %n     Machine Name\n"), std::string::npos);
    EXPECT_EQ(help.out.substr(help.out.size() - 2), "\n\n");
}

TEST(StatusWithoutDaemon, NoResourceManagerAndACutAnswer) {
    // No resource manager is started, so the first query has nothing to connect to.
    Site site;
    Outcome none = zqrstatus(site, {});
    EXPECT_EQ(none.code, 1);
    EXPECT_NE(none.out.find("cannot be reached"), std::string::npos) << none.out;

    // A resource manager on another machine that takes the query and
    // closes without answering.
    listManagers(site, "RESOURCE_MGR_LIST = 127.0.0.3\n");
    standin::BackgroundListener silent(
        "127.0.0.3", {"resmgr", site.resmgrPort, [](ConnectionStream &, int) { return false; }},
        site.dir + "/events");
    ASSERT_TRUE(silent.listening());
    // The connection succeeds here and the answer is missing, which has to give a different
    // message from the unreachable manager above.
    Outcome cut = zqrstatus(site, {"-l"});
    EXPECT_EQ(cut.code, 1);
    EXPECT_EQ(cut.out, "zqrstatus: 7613-301 An error occurred while receiving data from the "
                       "Tarv_resource_mgr daemon on host 127.0.0.3.\n");

    // Removes the line that the earlier call put in, leaving the keyword undefined.
    listManagers(site, "");
    Outcome undefined = zqrstatus(site, {});
    EXPECT_EQ(undefined.code, 1);
    EXPECT_EQ(undefined.out,
              "zqrstatus: The resource manager is not defined in the Tarvex configuration file.\n");
}

}  // namespace
