// zqrclusterauth as a real process: its command lines, and the material
// of -k accepted by the resource manager with machine authentication on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "runtime/config/ConfigTypes.h"
#include "tests/resmgr/ResMgrSite.h"

namespace {

// Drives the command through a shell and checks its exit status and combined output. The first
// test covers command lines that only print text; the second lets the command create key material,
// then starts a resource manager on it and talks to that daemon with the same machine identity.
// The site's settings must be written before the command runs, and the material must exist before
// the daemon starts.
struct Outcome {
    int code = -1;
    std::string out;
};

Outcome clusterauth(const Site &site, const std::vector<std::string> &args) {
    std::string command = "TARV_CONFIG='" + site.dir + "/Tarv.cfg' '" ZQRCLUSTERAUTH "'";
    // Single quotes keep the shell from treating -? as a file pattern; an argument must therefore
    // not contain a single quote itself.
    for (const std::string &a : args) command += " '" + a + "'";
    Outcome run;
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return run;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) run.out.append(buf, n);
    const int status = pclose(p);
    // pclose gives the status of the shell, which passes on that of the command.
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(ClusterAuthCommand, CommandLines) {
    Site site;
    const std::string usage = "Usage: zqrclusterauth { -? | -H | -v |-k }\n";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
    } cases[] = {
        {{}, 1, usage},
        {{"-k", "-k"}, 1, usage},
        {{"-x"}, 1, usage},
        {{"-k", "extra"}, 1, usage},
        {{"-k", "-x", "-?"}, 0, usage},
        {{"-\xc3\xa9"}, 1,
         "zqrclusterauth: 7613-297 The arguments of this command contain characters not in the "
         "ASCII character set. Exiting.\n"},
    };
    for (const Case &c : cases) {
        // The + binds tighter than the conditional, so an empty list gives "none" without touching
        // args[0], and other rows give for example "-k 2".
        SCOPED_TRACE(c.args.empty() ? "none" : c.args[0] + " " + std::to_string(c.args.size()));
        Outcome run = clusterauth(site, c.args);
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(run.out, c.out);
    }
    Outcome help = clusterauth(site, {"-H"});
    EXPECT_EQ(help.code, 0);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(help.out.rfind(usage + "\nOptions:\n\n -?  Provides a short usage message.\n\n", 0), 0u)
        << help.out;
    EXPECT_NE(help.out.find(" -k  Creates a public and private key, a security certificate,\n"
                            "     and a directory for authorized keys.\n\n"),
              std::string::npos);
    Outcome version = clusterauth(site, {"-v"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out.rfind("zqrclusterauth   1.0.0  0  ", 0), 0u) << version.out;
}

TEST(ClusterAuthCommand, TheMaterialIsAcceptedByADaemonWithMachineAuthentication) {
    Site site;
    const std::string auth = site.dir + "/auth";
    site.authentication = "CLUSTER_AUTH_KEY = " + auth + "/private/machine.key\n" +
                          "CLUSTER_AUTH_CERT = " + auth + "/machine.pem\n" +
                          "CLUSTER_AUTH_KEYS_DIR = " + auth + "/authorized\n";
    site.configure();
    Outcome made = clusterauth(site, {"-k"});
    ASSERT_EQ(made.code, 0) << made.out;
    EXPECT_EQ(made.out.rfind("zqr_cluster_auth: ", 0), 0u) << made.out;
    struct stat key;
    ASSERT_EQ(stat((auth + "/private/machine.key").c_str(), &key), 0);
    // The private key may be readable and writable by its owner only.
    EXPECT_EQ(key.st_mode & 0777, 0600u);

    // The daemon and this process read the material the command made.
    registerConfigTypes();
    // install takes over the new configuration and hands back the one it replaces, whose reference
    // is then released.
    auto *config = new ZqConfig;
    ConfigReport report;
    ASSERT_EQ(config->read(string((site.dir + "/Tarv.cfg").c_str()), report,
                           ZqConfig::ReadFrom::Files),
              0);
    if (ZqConfig *previous = ZqConfig::install(config)) previous->rel_ref("ZqConfig::install");
    auto resmgr = startResMgr(site);
    // This process takes on the machine identity from the same files as the daemon, so one set of
    // material serves both ends of the connection.
    MachineAuth::Settings s;
    s.paths = MachinePaths::fromConfig();
    s.machineName = Socket::localHostName();
    string why;
    ASSERT_EQ(MachineAuth::install(s, why), 0) << why.c_str();
    int error = 0;
    auto c = Connection::open(kHost, site.resmgrPort, SOCK_STREAM, &error);
    ASSERT_NE(c, nullptr);
    standin::ReportClient client(std::move(c));
    EXPECT_EQ(client.scheddReset(), 0x10000);
    // The installed identity is state of the whole process and would otherwise carry over into
    // later tests.
    MachineAuth::uninstall();

    // A second run finds the material there and leaves it as it is.
    Outcome again = clusterauth(site, {"-k"});
    EXPECT_EQ(again.code, 1) << again.out;
}

}  // namespace
