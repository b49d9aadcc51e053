// The command frame's helpers: the column widths, the list readers with
// their growth, the id readers and splitting, the cluster list, the
// joined and truncated texts, the argument check and the option parser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "commands/frame/CmFile.h"
#include "commands/frame/CommandFrame.h"
#include "commands/frame/DisplayRecord.h"
#include "commands/frame/ListReaders.h"
#include "commands/frame/ZqGetOpt.h"
#include "runtime/config/ZqCluster.h"

namespace {

// An argument array the readers can walk.
struct Args {
    // The pointers aim into texts, so they are taken only once texts has its final content. A
    // copied Args would still point into the strings of the original.
    explicit Args(std::vector<std::string> words) : texts(std::move(words)) {
        for (std::string &t : texts) ptrs.push_back(t.data());
        ptrs.push_back(nullptr);
    }
    char **at() { return ptrs.data(); }
    std::vector<std::string> texts;
    std::vector<char *> ptrs;
};

std::vector<std::string> contents(char **list) {
    std::vector<std::string> out;
    // A null list and an empty one both give an empty vector; tests that care about the difference
    // check the pointer first.
    for (char **p = list; p && *p; ++p) out.push_back(*p);
    return out;
}

// Width 5 cuts "abcdefg" to "abcde" while -5 lets it run over; both pad "ab" to five characters.
// Right alignment moves the padding to the front, and a null text prints as blanks.
TEST(DisplayRecord, WidthsPadCutOrKeepTheText) {
    struct Case {
        int width;
        const char *text;
        int right;
        const char *want;
    } cases[] = {
        {5, "ab", 0, "ab   "},   {5, "abcdefg", 0, "abcde"}, {-5, "abcdefg", 0, "abcdefg"},
        {-5, "ab", 0, "ab   "},  {0, "abc", 0, "abc"},       {5, "ab", 1, "   ab"},
        {-5, "ab", 1, "   ab"},  {4, nullptr, 0, "    "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.width);
        DISPLAY_RECORD rec;
        set_disp_rec(&rec, "H", 15, 1, c.width);
        string out;
        print_with_width(out, &rec, c.text, c.right);
        EXPECT_EQ(std::string(out.c_str()), c.want);
    }
}

TEST(DisplayRecord, ResizingKeepsTheSignAndSeparatorsFillTheWidth) {
    DISPLAY_RECORD rec;
    set_disp_rec(&rec, "H", 15, 1, -3);
    string out;
    print_separator(out, &rec, "-");
    EXPECT_EQ(std::string(out.c_str()), "---");
    // Six characters widen the column from -3 to -6, so it still pads without cutting.
    resize_disp_rec(&rec, "abcdef");
    EXPECT_EQ(rec.width, -6);
    resize_disp_rec(&rec, 2);
    EXPECT_EQ(rec.width, -6) << "never narrowed";
    // With width 0 the separator still has one unit.
    set_disp_rec(&rec, "H", 15, 1, 0);
    print_separator(out, &rec, "=");
    EXPECT_EQ(std::string(out.c_str()), "=");
}

TEST(ListReaders, HostListsStopAtAnOptionAndStayNullTerminated) {
    Args a({"HostA", "hostB", "-l", "c"});
    char **cursor = a.at();
    int count = -1;
    char **hosts = GetHosts2(&cursor, &count);
    EXPECT_EQ(contents(hosts), (std::vector<std::string>{"hosta", "hostb"}));
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(*cursor, "-l") << "the cursor is left at the first element not taken";
    freeStringList(hosts);

    // Starts on "-l" itself, so the reader takes nothing.
    cursor = a.at() + 2;
    hosts = GetStrings2(&cursor, &count);
    ASSERT_NE(hosts, nullptr) << "an option first gives an empty list";
    EXPECT_EQ(hosts[0], nullptr);
    EXPECT_EQ(count, 0);
    freeStringList(hosts);

    // Four words put the array's null at index 4.
    cursor = a.at() + 4;
    EXPECT_EQ(GetHosts(&cursor, 1), nullptr) << "the end gives no list";

    cursor = a.at();
    hosts = GetStrings(&cursor);
    EXPECT_EQ(contents(hosts), (std::vector<std::string>{"HostA", "hostB"})) << "not normalised";
    freeStringList(hosts);
}

TEST(ListReaders, AListOfMoreThanItsFirstRoomGrowsAndEndsWithNull) {
    // 128 fills the first room exactly, 129 needs one growth (to 160), 161 a second (to 192) and
    // 200 a third (to 224). The words are lower-case already, so GetHosts2 returns them unchanged.
    for (int n : {128, 129, 161, 200}) {
        SCOPED_TRACE(n);
        std::vector<std::string> words;
        for (int i = 0; i < n; ++i) words.push_back("h" + std::to_string(i));
        Args a(words);
        char **cursor = a.at();
        int count = 0;
        char **hosts = GetHosts2(&cursor, &count);
        EXPECT_EQ(count, n);
        EXPECT_EQ(contents(hosts), words);
        EXPECT_EQ(hosts[n], nullptr);
        freeStringList(hosts);
    }
}

// Covers a whole job, a step 0 that must not be taken for "no step", and a host with a dot of its
// own. The reader stops at "-x" without refusing it, because GetProcs2 ends at options.
TEST(ListReaders, IdsConvertSplitAndRefuseWhatIsNoId) {
    Args a({"h.5", "h.5.0", "node.x.12.3@other", "-x"});
    char **cursor = a.at();
    PROC_ID *ids = nullptr;
    int count = 0;
    ASSERT_EQ(GetProcs2(&cursor, &ids, &count), 1);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(*cursor, "-x");
    EXPECT_EQ(ids[0].cluster, 5);
    EXPECT_EQ(ids[0].proc, -1);
    EXPECT_STREQ(ids[1].from_host, "h");
    EXPECT_EQ(ids[1].proc, 0);
    EXPECT_STREQ(ids[2].from_host, "node.x") << "cut at the at-sign";
    EXPECT_EQ(ids[2].cluster, 12);
    EXPECT_EQ(ids[2].proc, 3);
    // The slot after the last id is the zero entry that ends the array.
    EXPECT_EQ(ids[3].cluster, 0);

    char **steps = nullptr, **jobs = nullptr;
    int ns = 0, nj = 0;
    ASSERT_EQ(CreateSteplistJoblist2(&steps, &jobs, ids, &ns, &nj), 1);
    // Only "h.5" has step -1 and goes to the jobs; the two ids with a step go to the other list in
    // their input order.
    EXPECT_EQ(contents(jobs), (std::vector<std::string>{"h.5"}));
    EXPECT_EQ(contents(steps), (std::vector<std::string>{"h.5.0", "node.x.12.3"}));
    EXPECT_EQ(ns, 2);
    EXPECT_EQ(nj, 1);
    freeStringList(steps);
    freeStringList(jobs);
    freeProcIds(ids);

    // A host longer than 255 characters is left out.
    std::string longHost(256, 'h');
    // This array lives on the stack and its host belongs to longHost, so it must not go to
    // freeProcIds. two[1] keeps job number 0 from its initializer and ends the array.
    PROC_ID two[2];
    two[0].cluster = 7;
    two[0].proc = -1;
    two[0].from_host = longHost.data();
    // Leaving out the only id is still a success; both lists exist and have to be freed.
    ASSERT_EQ(CreateSteplistJoblist(&steps, &jobs, two), 1);
    EXPECT_TRUE(contents(jobs).empty());
    freeStringList(steps);
    freeStringList(jobs);
    EXPECT_EQ(CreateSteplistJoblist(&steps, &jobs, nullptr), 0);
    EXPECT_EQ(steps, nullptr);

    // The refusals in order: no dot, no digits, no host, job number 0, a signed step, and eleven
    // digits where ten are the most.
    for (const char *bad : {"h", "h.x", ".5", "h.0", "h.5.-1", "h.99999999999"}) {
        SCOPED_TRACE(bad);
        // A good id comes first, so each refusal also has to drop an array that already holds an
        // entry.
        Args b({"h.1", bad});
        cursor = b.at();
        EXPECT_EQ(GetProcs(&cursor, &ids), 0);
        EXPECT_EQ(ids, nullptr);
    }
}

// The second "c1" is dropped and " c2 " loses its blanks. This cluster has no multicluster, so
// "all" adds no name, yet the cursor passes over it and stops at "-x".
TEST(ListReaders, ClusterNamesAreKeptOnceAndAllNeedsAMulticluster) {
    Args a({"c1", " c2 ", "c1", "all", "-x"});
    char **cursor = a.at();
    ZqCluster cluster;
    SimpleVector<string> names(0, 5);
    GetClusters(&cursor, &cluster, names);
    ASSERT_EQ(names.size(), 2);
    EXPECT_EQ(std::string(names[0].c_str()), "c1");
    EXPECT_EQ(std::string(names[1].c_str()), "c2");
    EXPECT_STREQ(*cursor, "-x");
}

TEST(ListReadersDeath, AnyIsNoClusterName) {
    Args a({"any"});
    char **cursor = a.at();
    SimpleVector<string> names(0, 5);
    // The call ends the process, so it runs in a child process. A null cluster is enough, because
    // "any" is refused before the cluster is looked at.
    EXPECT_EXIT(GetClusters(&cursor, nullptr, names), ::testing::ExitedWithCode(1),
                "");
}

TEST(Texts, JoiningAndTruncating) {
    Vector<string> v;
    v.insert(string("a"));
    v.insert(string("b"));
    char *plain = VectorStringToChar3(&v, 0);
    char *lines = VectorStringToChar3(&v, 1);
    EXPECT_STREQ(plain, "ab");
    // oneALine puts a newline and 22 blanks between the two strings, with none before the first or
    // after the last.
    EXPECT_EQ(std::string(lines), "a\n" + std::string(22, ' ') + "b");
    std::free(plain);
    std::free(lines);
    EXPECT_EQ(VectorStringToChar3(nullptr, 0), nullptr);

    // What would pass 8190 bytes is left out with everything after it.
    Vector<string> big;
    big.insert(string(std::string(8000, 'x')));
    big.insert(string(std::string(200, 'y')));
    big.insert(string("z"));
    char *cut = VectorStringToChar3(&big, 0);
    // 8000 + 200 passes the limit, and "z" is not tried although 8001 bytes would fit.
    EXPECT_EQ(std::string(cut), std::string(8000, 'x'));
    std::free(cut);

    char buf[16];
    EXPECT_STREQ(truncate_string(buf, "abcdef", 3), "abc");
    EXPECT_STREQ(truncate_string(buf, "ab", 3), "ab");
    // A length below 1 empties the buffer as well as answering null, so the "abc" family of
    // earlier results must not remain in it.
    EXPECT_EQ(truncate_string(buf, "abcdef", 0), nullptr);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(truncate_string(nullptr, "a", 1), nullptr);
}

TEST(ArgumentCheck, ABytePastAsciiAnywhereIsRefused) {
    Args ok({"zqrstatus", "-l", "host"});
    EXPECT_EQ(NLS_CommandLineCheck(3, ok.at(), "zqrstatus"), 0);
    // The two bytes 0xc3 0xa4 are one UTF-8 letter; either alone is above 0x7f.
    Args path({"/opt/b\xc3\xa4r/zqrstatus", "-l"});
    EXPECT_NE(NLS_CommandLineCheck(2, path.at(), "zqrstatus"), 0) << "the program path counts";
    // 0x80 is the lowest refused byte, placed at the very end of the last argument.
    Args last({"zqrstatus", "-h", "h\x80"});
    EXPECT_NE(NLS_CommandLineCheck(3, last.at(), "zqrstatus"), 0);
}

TEST(CmFile, TheRecordIsTheFilesFirst256Bytes) {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/tarvex-cmfile-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    // The directory exists but the file does not yet, so the open fails.
    EXPECT_EQ(ReadCmRec(dir.c_str()), nullptr);
    EXPECT_EQ(ReadCmRec(nullptr), nullptr);
    // The temporary stream is closed at the end of this statement, so all 300 bytes are in the
    // file before it is read.
    std::ofstream(dir + "/Tarv_CM") << std::string(300, 'c');
    char *rec = ReadCmRec(dir.c_str());
    EXPECT_EQ(std::string(rec), std::string(256, 'c'));
    std::free(rec);
    (void)!std::system(("rm -rf " + dir).c_str());
}

// What the parser hands over, one line per step: the letter (or "ops",
// or "?x" for an unknown x) and the list.
std::vector<std::string> parse(std::vector<std::string> words, const char *options) {
    // The parser starts at index 1, so a program name has to take index 0.
    words.insert(words.begin(), "cmd");
    // Args is built after the insertion and outlives the parser, whose lists point at its words.
    Args a(words);
    ZqGetOpt opt(static_cast<int>(a.texts.size()), a.at(), options);
    std::vector<std::string> out;
    for (int c; (c = opt.next()) != -1;) {
        std::string line = c == ZqGetOpt::kOperands ? "ops"
                           : c == ZqGetOpt::kUnknown ? std::string("?") + opt.unknown()
                                                     : std::string(1, static_cast<char>(c));
        // The words are copied into line at once, because the next step may free this list. The
        // colon tells an empty list ("f:") from a letter that takes none ("l").
        if (char **l = opt.list()) {
            line += ":";
            for (char **p = l; *p; ++p) line += std::string(" ") + *p;
        }
        out.push_back(line);
    }
    return out;
}

TEST(ZqGetOpt, ListsFlagsOperandsAndUnknownLetters) {
    // In this string r, f and h take lists and the other letters are flags, while q is missing. So
    // in "-l c" the word c comes back as an operand, "%n" is a plain list word for f, and "-lq"
    // gives the known l before the unknown q.
    const char *o = "DdlaRMr!%f!%h^W";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> want;
    } cases[] = {
        {{"-l", "-W"}, {"l", "W"}},
        {{"-lW"}, {"l", "W"}},
        {{"a", "b", "-l", "c"}, {"ops: a b", "l", "ops: c"}},
        {{"-f", "%n", "%l", "-h", "x", "y"}, {"f: %n %l", "h: x y"}},
        {{"-f"}, {"f:"}},
        {{"-f", "-l"}, {"f:", "l"}},
        {{"-q", "-"}, {"?q", "?-"}},
        {{"-lq"}, {"l", "?q"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(parse(c.args, o), c.want);
    }
}

}  // namespace
