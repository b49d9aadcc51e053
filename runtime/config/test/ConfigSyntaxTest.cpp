// The line syntax of the configuration files and the master file.
#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/config/ConfigLines.h"
#include "runtime/config/MasterConfig.h"
#include "runtime/config/test/ConfigTestSupport.h"

namespace {
// Feeds small literal inputs to the readers of configuration text and compares what comes back.
// The tests climb in layers: text is cut into logical lines, a line is split into an assignment or
// a label, a whole file is read from disk, and a master file is turned into flags, paths and
// servers. Files that have to exist are written into a ScratchDir made by the test itself. The
// last test changes the process environment and puts it back, because other tests share that
// process.
TEST(ConfigSyntax, LogicalLinesDropCommentsAndJoinContinuations) {
    const char *text =
        "# a comment\n"
        "\n"
        "A = 1\n"
        "   # an indented comment\n"
        "B = one \\\n"
        "    two\\\n"
        "three\n"
        "C = 3\r\n"
        "D = \\\n"
        "\n"
        "E = last";
    std::vector<ConfigLine> lines = logicalLines(text);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].number, 3);
    EXPECT_EQ(lines[0].text, "A = 1");
    EXPECT_EQ(lines[1].number, 5);
    EXPECT_EQ(lines[1].text, "B = one two three");
    EXPECT_EQ(lines[2].text, "C = 3");
    EXPECT_EQ(lines[3].number, 9);  // a continuation into a blank line ends there
    EXPECT_EQ(lines[3].text, "D =");
    EXPECT_EQ(lines[4].number, 11);
    EXPECT_EQ(lines[4].text, "E = last");
    EXPECT_TRUE(logicalLines("").empty());
    EXPECT_EQ(logicalLines("X = \\").size(), 1u);  // a file ending in a continuation
}

TEST(ConfigSyntax, AssignmentsAndLabels) {
    // The first separator decides: "/a:b" keeps its colon because the "=" came earlier, and "a =
    // b" keeps its second "=" as part of the value. Names holding a blank or starting with a digit
    // are refused in the assignment rows.
    const struct {
        const char *line;
        bool assignment;
        const char *name;
        const char *value;
        bool label;
        const char *labelName;
        const char *rest;
    } cases[] = {
        {"KEY = value", true, "KEY", "value", false, "", ""},
        {"KEY=", true, "KEY", "", false, "", ""},
        {"ADMIN_FILE = /a:b", true, "ADMIN_FILE", "/a:b", false, "", ""},
        {"KEY = a = b", true, "KEY", "a = b", false, "", ""},
        {"node1.example.org: type = machine", true, "", "", true, "node1.example.org",
         "type = machine"},
        {"short:", false, "", "", true, "short", ""},
        {"1KEY = v", false, "", "", false, "", ""},
        {"KEY WORD = v", false, "", "", false, "", ""},
        {"= v", false, "", "", false, "", ""},
        {"bad name: x", false, "", "", false, "", ""},
        {": x", false, "", "", false, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        string name, value;
        bool isAssignment = splitAssignment(c.line, name, value);
        // Writes into the same name and value as the call before it, so the label checks must come
        // first and the assignment is split again below.
        bool isLabel = splitLabel(c.line, name, value);
        EXPECT_EQ(isLabel, c.label);
        if (c.label) {
            EXPECT_EQ(name, c.labelName);
            EXPECT_EQ(value, c.rest);
        }
        // A label line can hold an "=" after its colon; it is not an assignment then.
        if (!c.label) {
            EXPECT_EQ(isAssignment, c.assignment);
            if (c.assignment) {
                splitAssignment(c.line, name, value);
                EXPECT_EQ(name, c.name);
                EXPECT_EQ(value, c.value);
            }
        }
    }
}

TEST(ConfigSyntax, FilesThatCannotBeReadSayWhy) {
    ScratchDir dir;
    string contents, why;
    EXPECT_FALSE(readConfigFile("/nonexistent/file", contents, why));
    EXPECT_NE(why.find('/'), -1);
    // A directory can be opened on some systems and fails only when read, so it is tested apart
    // from the missing file.
    EXPECT_FALSE(readConfigFile(dir.path().c_str(), contents, why));  // a directory
    EXPECT_TRUE(readConfigFile(dir.write("f", "A = 1\n").c_str(), contents, why));
    EXPECT_EQ(contents, "A = 1\n");
}

TEST(MasterConfigFile, KeywordsAndWhereTheConfigurationLives) {
    ScratchDir dir;
    // Flags tell which settings were given, so a shared memory key of 0 still sets SHM_KEY. The
    // value None for TarvDB counts as no database. In the last row the hexadecimal key, the
    // unknown keyword and the line without "=" give one warning each, yet the read succeeds.
    const struct {
        const char *text;
        int flags;
        const char *dsn;
        int shmKey;
        size_t servers;
        int warnings;
    } cases[] = {
        {"TarvConfig = /etc/tarv/Tarv_config\n", MasterConfig::FILES, "", 0, 0, 0},
        {"TarvDB = tarvdb\nTarvConfigShmKey = 1234\n",
         MasterConfig::DATABASE | MasterConfig::SHM_KEY, "tarvdb", 1234, 0, 0},
        {"TarvDB = None\nTarvConfig = /c\n", MasterConfig::FILES, "", 0, 0, 0},
        {"TarvConfigServer = m1 m2\n", MasterConfig::SERVER, "", 0, 2, 0},
        {"tarvconfig = /c\nTarvConfigShmKey = 0\n", MasterConfig::FILES | MasterConfig::SHM_KEY, "",
         0, 0, 0},
        {"TarvConfig = /c\nTarvConfigShmKey = 0x12\nTarvColor = blue\nnonsense\n",
         MasterConfig::FILES, "", 0, 0, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Fresh for each row, so flags and warnings of one row cannot leak into the next.
        MasterConfig m;
        ConfigReport report;
        ASSERT_TRUE(readMasterConfig(dir.write("Tarv.cfg", c.text).c_str(), m, report));
        EXPECT_EQ(m.flags, c.flags);
        EXPECT_EQ(m.dsn, c.dsn);
        EXPECT_EQ(m.shmKey, c.shmKey);
        EXPECT_EQ(m.servers.size(), c.servers);
        EXPECT_EQ(report.warnings(), c.warnings);
    }
}

TEST(MasterConfigFile, RelativeConfigPathAndTheAdministratorsHome) {
    ScratchDir dir;
    MasterConfig m;
    ConfigReport report;
    ASSERT_TRUE(readMasterConfig(dir.write("Tarv.cfg", "TarvConfig = sub/Tarv_config\n").c_str(), m,
                                 report));
    // A relative path is resolved against the directory of the master file, not the working
    // directory.
    EXPECT_EQ(m.configFile, string((dir.path() + "/sub/Tarv_config").c_str()));
    EXPECT_EQ(m.userid, "tarv");
    // Nothing named: the file in the administrator's home directory.
    ASSERT_TRUE(readMasterConfig(dir.write("Tarv.cfg", "TarvUserid = root\n").c_str(), m, report));
    EXPECT_EQ(m.flags, MasterConfig::FILES);
    EXPECT_TRUE(m.configFile.startsWith("/"));
    EXPECT_NE(m.configFile.find('T'), -1);
    EXPECT_FALSE(readMasterConfig(dir.write("Tarv.cfg", "TarvUserid = no-such-user-here\n").c_str(),
                                  m, report));
    EXPECT_FALSE(readMasterConfig("/nonexistent/Tarv.cfg", m, report));
    EXPECT_TRUE(report.refused());
}

TEST(MasterConfigFile, TarvConfigNamesTheMasterFile) {
    const char *saved = std::getenv("TARV_CONFIG");
    // Copied because later setenv calls may invalidate the pointer from getenv; saved is
    // afterwards only tested for null.
    std::string keep = saved ? saved : "";
    unsetenv("TARV_CONFIG");
    EXPECT_EQ(get_tarv_cfg(), "/etc/Tarv.cfg");
    setenv("TARV_CONFIG", "/tmp/elsewhere/Tarv.cfg", 1);
    EXPECT_EQ(get_tarv_cfg(), "/tmp/elsewhere/Tarv.cfg");
    setenv("TARV_CONFIG", "", 1);
    EXPECT_EQ(get_tarv_cfg(), "/etc/Tarv.cfg");
    if (saved)
        setenv("TARV_CONFIG", keep.c_str(), 1);
    else
        unsetenv("TARV_CONFIG");
}
}  // namespace
