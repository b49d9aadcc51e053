// The sample configuration of the repository (config/): the single-machine
// cluster the daemons run on. It must read without a single finding.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "runtime/config/ConfigLines.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ZqConfig.h"

namespace {
// Reads the repository's sample configuration from disk and compares the resulting cluster and
// machine stanza with what a single-machine setup needs. The second test searches the
// administrators' document for the names in the keyword table. Both find their input through
// TARVEX_SOURCE_DIR and fail at once when it is not set.
TEST(SampleConfig, ReadsWithoutFindingsAndDescribesThisMachine) {
    const char *source = std::getenv("TARVEX_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "TARVEX_SOURCE_DIR names the source tree";
    const string master = string(source) + "/config/Tarv.cfg";
    ConfigReport report;
    auto *config = new ZqConfig;
    // Holds a reference for the rest of the test, so the configuration is not deleted by hand.
    ContextRef hold(config, "test");
    ASSERT_EQ(config->read(master, report, ZqConfig::ReadFrom::Files), 0);
    for (const ConfigReport::Entry &e : report.entries())
        ADD_FAILURE() << e.file.c_str() << ":" << e.line << ": " << e.text.c_str();

    ZqCluster *cluster = config->cluster();
    const string dir = string(source) + "/config";
    EXPECT_EQ(cluster->stringValue(Kw::SPOOL), dir + "/run/spool");
    EXPECT_EQ(cluster->stringValue(Kw::COMM), dir + "/run/comm");
    EXPECT_EQ(cluster->stringValue(Kw::MASTER), dir + "/bin/Tarv_master");
    EXPECT_FALSE(cluster->administrators().empty());
    EXPECT_EQ(cluster->centralManagers(), (std::vector<string>{"localhost"}));
    EXPECT_EQ(cluster->resourceManagers(), (std::vector<string>{"localhost"}));

    char host[256] = {};
    // One byte less than the buffer leaves the final zero in place, since gethostname need not
    // terminate a name it cuts short.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    ZqMachineStanza *self = config->findMachine(host);
    ASSERT_NE(self, nullptr) << "this machine has a machine stanza";
    EXPECT_EQ(self->name(), "localhost");
    EXPECT_EQ(self->address(), "127.0.0.1");
    EXPECT_TRUE(self->scheddRunsHere());
    EXPECT_TRUE(self->startdRunsHere());
    // The lookup handed out a reference, which is given back under the label of the function that
    // took it.
    self->rel_ref("ZqConfig::findMachine");
    // An unknown class name yields a fallback stanza, not null.
    ConfigContext *fallback = config->get_stanza("no_such_class", ConfigType::CLASS);
    ASSERT_NE(fallback, nullptr);
    fallback->rel_ref("StanzaTree::find");
}
}  // namespace

namespace {
// Every keyword of the table is described for administrators; the daemons'
// program and log keywords (codes 120200 to 120279) by their pattern.
TEST(ConfigurationDocument, DescribesEveryKeyword) {
    const char *source = std::getenv("TARVEX_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    string doc, why;
    ASSERT_TRUE(readConfigFile(string(source) + "/docs/configuration.md", doc, why)) << why.c_str();
    const std::string text(doc.c_str());
    for (int i = 0; i < Keywords::count; ++i) {
        const KeywordDef &d = Keywords::at(i);
        if (d.spec >= 120200 && d.spec < 120280) continue;
        // The backquotes are part of the search, so a keyword found only inside a longer one does
        // not count as described.
        EXPECT_NE(text.find(std::string("`") + d.name + "`"), std::string::npos) << d.name;
    }
    for (const char *pattern : {"`X`", "`X_LOG`", "`X_DEBUG`", "`MAX_X_LOG`", "`X_LOG_BUFFER`",
                                "`X_TRUNC_LOG_ON_OPEN`", "`X_COREDUMP_DIR`"})
        EXPECT_NE(text.find(pattern), std::string::npos) << pattern;
}
}  // namespace
