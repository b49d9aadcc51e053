// The topology file split: what each kind of stanza contributes to the
// temporary configuration and administration files, and the count.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "commands/TopologySplit.h"

namespace {
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TopologySplit : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvex-topology-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        topology_ = dir_ + "/cluster.cfg";
        config_ = dir_ + "/config.tmp";
        admin_ = dir_ + "/admin.tmp";
    }
    void TearDown() override { (void)!std::system(("rm -rf " + dir_).c_str()); }

    int split(const std::string &text) {
        std::ofstream(topology_, std::ios::trunc) << text;
        std::ofstream(config_, std::ios::trunc);
        std::ofstream(admin_, std::ios::trunc);
        return gen_tmp_configs(topology_.c_str(), config_.c_str(), admin_.c_str());
    }
    std::string header(const char *name) const {
        return std::string("# Automatically generated from stanza ") + name + " of file " +
               topology_ + ".\n# " + name + ":\n";
    }

    std::string dir_, topology_, config_, admin_;
};

TEST_F(TopologySplit, EachStanzaKindGoesWhereItBelongs) {
    struct Case {
        const char *name;
        std::string topology;
        int count;
        std::string config;  // {H:name} stands for the generated header
        std::string admin;
    };
    const std::string adminLine = "ADMIN_FILE = " + admin_ + "\n";
    const Case cases[] = {
        {"config and regions",
         "other: x\n  skipped\nzq-config:\n  SCHEDD_DEBUG = D_ALWAYS\n# kept\n\n"
         "zq-regions: type = region\n  region_mgr_list = m1\n",
         2, header("zq-config") + "  SCHEDD_DEBUG = D_ALWAYS\n# kept\n\n" + adminLine,
         "\n# Automatically generated from stanza zq-regions of file " + topology_ +
             ".\nzq-regions:  type = region\n  region_mgr_list = m1\n"},
        // Any line with a colon opens a stanza: "r2: ..." ends zq-regions.
        {"regions alone", "zq-regions:\n  type = region\nr2: type = region\n", 1, "",
         "\n# Automatically generated from stanza zq-regions of file " + topology_ +
             ".\nzq-regions: \n  type = region\n"},
        {"two config stanzas", "zq-config:\nA = 1\nzq-config:\nB = 2\n", 2,
         header("zq-config") + "A = 1\n" + header("zq-config") + "B = 2\n" + adminLine, ""},
        {"setup is copied, not counted", "zq-setup:\nC = 3\n", 0, header("zq-setup") + "C = 3\n",
         ""},
        {"names in capitals, a keyword after the colon", "ZQ-CONFIG: D = 4\nE = 5\n", 1,
         "# Automatically generated from stanza ZQ-CONFIG of file " + topology_ +
             ".\n# ZQ-CONFIG:\n D = 4\nE = 5\n",
         ""},
        {"none of ours", "vclm: x\n  y\n", 0, "", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(split(c.topology), c.count) << c.name;
        EXPECT_EQ(slurp(config_), c.config) << c.name;
        EXPECT_EQ(slurp(admin_), c.admin) << c.name;
    }
}

TEST_F(TopologySplit, AMissingTopologyFileAndAnAdministrationFileThatCannotBeMade) {
    EXPECT_EQ(gen_tmp_configs((dir_ + "/none").c_str(), config_.c_str(), admin_.c_str()), 0);
    std::ofstream(topology_) << "zq-config:\nA = 1\nzq-regions:\nr: type = region\n";
    std::ofstream(config_, std::ios::trunc);
    const std::string unmakeable = dir_ + "/no/such/dir/admin";
    EXPECT_EQ(gen_tmp_configs(topology_.c_str(), config_.c_str(), unmakeable.c_str()), 1);
    EXPECT_EQ(slurp(config_), "") << "nothing is written after the failure";
}

TEST(LabelLine, AColonOutsideCommentsAndBlanks) {
    struct Case {
        const char *line;
        int label;
    } cases[] = {{"zq-config:", 1}, {"  name: text", 1}, {"A = b:c", 1}, {"# a: b", 0},
                 {"   # a: b", 0},   {"   ", 0},         {"plain", 0}};
    for (const Case &c : cases) {
        std::string line = c.line;
        EXPECT_EQ(is_label_line(line.data()), c.label) << c.line;
    }
}
}  // namespace
