/*
 * Exercises the log from the dprintfx call to its destinations: filtering by flags, formatting,
 * the choice between catalog and built-in text, printers, and the buffer of recent lines. The
 * default printer, the log buffer, the program name and the catalog belong to the whole process,
 * so a test installs the state it needs and resets it through Capture, CatalogScope or explicit
 * calls at its end. Some tests compile small catalogs with gencat, and one starts this program
 * again and reads the answer from its exit status.
 */
#include "runtime/base/Log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/Catalog.h"

namespace fs = std::filesystem;

namespace {

// Collects what the default printer is given.
class CapturePrinter : public Printer {
public:
    std::string text;

protected:
    // The text comes with a length, so it is appended by count and not up to a terminator.
    void write(const char *t, int length) override { text.append(t, static_cast<size_t>(length)); }
};

// Installs a capturing default printer with the given debug flags for the
// scope, and the built-in printer again afterwards.
class Capture {
public:
    // The flags are set before the printer is installed, so that no line meets it with other
    // flags.
    explicit Capture(uint64_t flags) : printer_(new CapturePrinter) {
        printer_->setDebugFlags(flags);
        Printer::setDefPrinter(printer_);
    }
    // The registry may free the capturing printer once it is replaced, so a reference taken from
    // text() must not be used after this scope.
    ~Capture() { Printer::setDefPrinter(nullptr); }
    const std::string &text() const { return printer_->text; }
    void clear() { printer_->text.clear(); }

private:
    CapturePrinter *printer_;  // owned by the printer registry
};

// A directory for one test, removed with its contents at the end of the scope. When mkdtemp fails
// the path stays empty, so a test asserts ok() before it calls file(), which would otherwise give
// a name relative to the working directory.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tarvex-log-XXXXXX").string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated copy of
        // the pattern.
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path_ = buf.data();
    }
    ~TempDir() {
        // The error_code form of remove_all reports a failed removal here instead of throwing out
        // of a destructor.
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    std::string file(const char *name) const { return (fs::path(path_) / name).string(); }
    bool ok() const { return !path_.empty(); }

private:
    std::string path_;
};

// A file that cannot be opened reads as empty text, so a comparison with any expected text fails
// instead of throwing.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stream is closed on return, so the whole text is in the file before gencat or a printer
// opens it.
void writeFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The newlines are removed, and a final newline adds no empty line: "a\nb\n" gives {"a", "b"}.
std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) lines.push_back(line);
    return lines;
}

// Runs a program to completion; its exit status, or -1.
int run(std::vector<std::string> args) {
    // These pointers lead into args, a copy owned by this call, and stay valid until the exec. The
    // null entry marks the end of the list for execvp.
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        execvp(argv[0], argv.data());
        // Reached only when execvp fails. _exit keeps the child from running the parent's exit
        // handlers or flushing its copied stdio buffers, and 127 makes the caller's check for 0
        // fail.
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Points the catalog at another file for the scope, then back.
class CatalogScope {
public:
    explicit CatalogScope(const std::string &path) {
        const char *old = std::getenv("TARV_CATALOG");
        // An unset variable and one set to an empty text are told apart, because the destructor
        // restores them differently.
        hadOld_ = old != nullptr;
        // Copied before setenv, which may invalidate the text getenv returned.
        if (old) old_ = old;
        setenv("TARV_CATALOG", path.c_str(), 1);
        // Closing after the variable has changed lets the next lookup open the file now named, not
        // go on with one already open.
        Catalog::close();
    }
    ~CatalogScope() {
        if (hadOld_)
            setenv("TARV_CATALOG", old_.c_str(), 1);
        else
            unsetenv("TARV_CATALOG");
        // The catalog of this scope is given up only after the variable is back, so later lookups
        // follow the old setting.
        Catalog::close();
    }

private:
    bool hadOld_ = false;
    std::string old_;
};

// One shared bit is enough: JOBFLOW | LOCKS passes through LOCKS although the printer lacks
// JOBFLOW, while 0 shares nothing and is dropped. ALWAYS passes without being among the printer's
// flags. Each case goes through both forms of dprintfx, which must filter alike.
TEST(LogCategories, MessageIsWrittenWhenItsFlagsMeetThePrinters) {
    Capture capture(D::GENERAL | D::LOCKS | D::PARALLEL);
    struct Case {
        uint64_t flags;
        bool written;
    };
    for (Case c : {Case{D::ALWAYS, true}, Case{D::GENERAL, true}, Case{D::LOCKS, true},
                   Case{D::JOBFLOW, false}, Case{D::JOBFLOW | D::LOCKS, true},
                   Case{D::CATALOG, false}, Case{D::CATALOG | D::GENERAL, true},
                   Case{D::CATALOG | D::ALWAYS, true}, Case{D::COMMAND, false},
                   Case{D::PARALLEL, true}, Case{D::REFCOUNT, false}, Case{0, false}}) {
        capture.clear();
        dprintfx(c.flags, "flags %llx\n", static_cast<unsigned long long>(c.flags));
        EXPECT_EQ(!capture.text().empty(), c.written) << std::hex << c.flags;
        capture.clear();
        // Only whether something was written is checked, so it does not matter here whether a
        // catalog supplied the words.
        dprintfx(c.flags, 31, 999, "catalog form %llx\n", static_cast<unsigned long long>(c.flags));
        EXPECT_EQ(!capture.text().empty(), c.written) << "catalog form " << std::hex << c.flags;
    }
}

TEST(LogCategories, FlagOneCannotBeSwitchedOff) {
    // With no flags set at all, GENERAL serves as the control: it is dropped while ALWAYS still
    // comes through.
    Capture capture(0);
    dprintfx(D::ALWAYS, "always\n");
    dprintfx(D::GENERAL, "general\n");
    EXPECT_EQ(capture.text(), "always\n");
}

TEST(LogFormats, PositionalArgumentsAndProgramName) {
    Capture capture(D::ALWAYS);
    // Only the last component of the path is kept as the program name.
    setProgramName("/usr/sbin/Tarv_schedd");
    EXPECT_STREQ(programName(), "Tarv_schedd");
    dprintfx(D::ALWAYS, "%1$s: 7613-010 Unable to allocate memory.\n", programName());
    EXPECT_EQ(capture.text(), "Tarv_schedd: 7613-010 Unable to allocate memory.\n");
    capture.clear();
    // The format takes the second argument before the first, as a translated text may need to.
    dprintfx(D::ALWAYS, "%2$s before %1$d\n", 7, "text");
    EXPECT_EQ(capture.text(), "text before 7\n");

    // The earlier contents show that dprintfToBuf replaces the buffer's text and does not append
    // to it. The value 1LL << 40 does not fit in 32 bits, so the result also shows that %lld takes
    // the whole argument.
    string out("old contents");
    dprintfToBuf(out, D::ALWAYS, "%1$s=%2$lld", "size", 1LL << 40);
    EXPECT_EQ(out, "size=1099511627776");
    // The name is shared by the process, so the tests that follow should not see the daemon's.
    setProgramName("tarvex");
}

TEST(LogCatalog, BuiltCatalogSuppliesTheListMessages) {
    const char *path = std::getenv("TARV_CATALOG");
    ASSERT_TRUE(path && *path) << "TARV_CATALOG names the built tarv.cat (ctest sets it)";
    ASSERT_TRUE(fs::exists(path)) << path;
    // The variable keeps its value here; what counts is the close, which makes the lookups start
    // from this file even if an earlier test opened another.
    CatalogScope scope(path);
    // Built-in texts with the same arguments in other words, so that the
    // result shows where the text came from.
    string out;
    dprintfToBuf(out, 0x83, 31, 2, "route %1$s %2$s %3$ld %4$s\n", "prog", "NAME", 77L, "where");
    EXPECT_EQ(out, "prog: Failed to route NAME (77) in where\n");
    dprintfToBuf(out, 0x20082, 31, 3, "spec %1$s %2$s %3$s %4$ld\n", "prog", "where", "NAME", 77L);
    EXPECT_EQ(out, "prog: where does not recognize specification NAME(77)\n");
    dprintfToBuf(out, 0x20082, 31, 4, "null %1$s %2$s %3$s %4$ld\n", "prog", "where", "NAME", 77L);
    EXPECT_EQ(out, "prog: 7628-568 where is returning a NULL element for specification NAME(77)\n");
    for (int number : {8, 9}) {
        dprintfToBuf(out, 0x81, 32, number, "unknown %s %s %d\n", "prog", "ZQ_Thing", 5003);
        // The two numbers differ in the last digit of the code and in the function named: 8 gives
        // 7628-591 and fetch(), 9 gives 7628-592 and insert().
        std::string expected = std::string("prog: 7628-59") + (number == 8 ? "1" : "2") +
                               " ZQ_Thing (5003) not recognized by " +
                               (number == 8 ? "fetch()" : "insert()") + "\n";
        EXPECT_EQ(std::string(out.c_str()), expected);
    }
    // A number the catalog does not hold gives the built-in text.
    dprintfToBuf(out, 0x81, 32, 9999, "built-in %d\n", 4);
    EXPECT_EQ(out, "built-in 4\n");
}

// A printf format that expects other types than the caller passed would read the arguments
// wrongly. The catalog compiled here therefore holds texts that agree with the built-in argument
// types and texts that do not, and each call shows which of the two was chosen.
TEST(LogCatalog, CatalogTextUsedOnlyWithTheBuiltInArguments) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string source = dir.file("test.msg");
    std::string compiled = dir.file("test.cat");
    // The escaped \\n is left for gencat to turn into the message's newline, while the real \n
    // ends the source line.
    writeFile(source,
              "$set 90\n"
              "1 catalog %s has %d\\n\n"
              "2 catalog %d before %s\\n\n"
              "3 catalog %2$d after %1$s\\n\n"
              "4 catalog %s alone\\n\n"
              "5 catalog [%*d]\\n\n"
              "6 catalog %1$s mixed %d\\n\n"
              "7 catalog %ld wide\\n\n"
              "8 catalog %x hex\\n\n");
    ASSERT_EQ(run({"gencat", compiled, source}), 0);
    CatalogScope scope(compiled);
    Capture capture(D::ALWAYS);
    // Built-in texts: 1-6 take (string, int) or (int, int); 7-8 one int.
    string out;
    dprintfToBuf(out, 0x81, 90, 1, "built-in %s %d\n", "a", 1);
    EXPECT_EQ(out, "catalog a has 1\n");  // same arguments
    dprintfToBuf(out, 0x81, 90, 2, "built-in %s %d\n", "a", 1);
    EXPECT_EQ(out, "built-in a 1\n");  // arguments in another order: refused
    dprintfToBuf(out, 0x81, 90, 3, "built-in %1$s %2$d\n", "a", 1);
    EXPECT_EQ(out, "catalog 1 after a\n");  // reordered by position: accepted
    dprintfToBuf(out, 0x81, 90, 4, "built-in %s %d\n", "a", 1);
    EXPECT_EQ(out, "built-in a 1\n");  // fewer arguments: refused
    // The '*' takes 6 as the width and %d prints 1 in it, which gives five spaces and the digit.
    dprintfToBuf(out, 0x81, 90, 5, "built-in %d %d\n", 6, 1);
    EXPECT_EQ(out, "catalog [     1]\n");  // a '*' width takes an int
    dprintfToBuf(out, 0x81, 90, 6, "built-in %s %d\n", "a", 1);
    EXPECT_EQ(out, "built-in a 1\n");  // positional and sequential mixed
    dprintfToBuf(out, 0x81, 90, 7, "built-in %d\n", 1);
    EXPECT_EQ(out, "built-in 1\n");  // long where the caller passes int
    dprintfToBuf(out, 0x81, 90, 8, "built-in %d\n", 255);
    EXPECT_EQ(out, "catalog ff hex\n");  // both print an int

    // The printing form chooses the same way.
    dprintfx(0x81, 90, 1, "built-in %s %d\n", "b", 2);
    dprintfx(0x81, 90, 2, "built-in %s %d\n", "c", 3);
    // Set 90 has no message 55, so the built-in text is printed.
    dprintfx(0x81, 90, 55, "absent %s\n", "d");
    EXPECT_EQ(capture.text(), "catalog b has 2\nbuilt-in c 3\nabsent d\n");
}

TEST(LogCatalog, MissingCatalogGivesBuiltInTexts) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The directory is new and empty, so the named catalog cannot exist. A lookup must then fall
    // back to the text in the program, not fail or give nothing.
    CatalogScope scope(dir.file("no-such.cat"));
    string out;
    dprintfToBuf(out, 0x81, 32, 8, "built-in %s %s %d\n", "p", "s", 1);
    EXPECT_EQ(out, "built-in p s 1\n");
}

// Compiles one message for each case and asks Catalog::format which text it would use. Nothing is
// printed with these formats, since several of them would read or write through arguments that
// were never passed.
TEST(LogCatalog, AFormatTakesTheCatalogTextOnlyWhenItReadsTheBuiltInArguments) {
    struct Case {
        const char *catalog, *builtIn;
        bool taken;
    } cases[] = {
        {"%n", "%d\n", false},                // a write through an int
        {"%d%n\n", "%d\n", false},           // one more argument, written to
        {"%p %p %p\n", "%s\n", false},       // addresses from the stack
        {"%s\n", "%d\n", false},             // an int read as a pointer
        {"%s %s\n", "%s\n", false},          // past the arguments
        {"%.*s\n", "%s\n", false},           // a width nobody passed
        {"%ls\n", "%s\n", false},            // another type of string
        {"%3$s\n", "%s\n", false},           // positions left out
        {"%1$s %s\n", "%s %s\n", false},     // positional and sequential
        {"%2$s|%1$d\n", "%d %s\n", true},    // the same arguments reordered
        {"%x and %s\n", "%d %s\n", true},    // an int printed another way
    };
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // Message numbers start at 1, so case i is message i + 1 both here and in the loop below. All
    // texts but the first bring their own newline, and the empty source line this leaves is
    // ignored by gencat.
    std::string source = "$set 92\n";
    for (size_t i = 0; i < std::size(cases); ++i)
        source += std::to_string(i + 1) + " " + cases[i].catalog + "\n";
    writeFile(dir.file("formats.msg"), source);
    ASSERT_EQ(run({"gencat", dir.file("formats.cat"), dir.file("formats.msg")}), 0);
    CatalogScope scope(dir.file("formats.cat"));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        const int number = static_cast<int>(i + 1);
        // Catalog::text returns the stored message without judging it. Finding it here first means
        // that a built-in text from format below is a refusal and not a missing message.
        ASSERT_STRNE(Catalog::text(92, number, c.builtIn), c.builtIn) << c.catalog;
        const char *chosen = Catalog::format(92, number, c.builtIn);
        // The pointers are compared, not the texts: a refused message gives back the very pointer
        // that was passed in.
        EXPECT_EQ(chosen != c.builtIn, c.taken) << c.catalog << " for " << c.builtIn;
    }
}

// A copy of this program started by the test below answers, before any
// test runs, whether Catalog::text gave the catalog's text (exit 1) or the
// built-in one (exit 0).
[[maybe_unused]] const bool catalogProbe = [] {
    // In an ordinary run the variable is unset, and this initializer does nothing but return.
    if (!std::getenv("TARV_CATALOG_PROBE")) return false;
    // This runs during static initialization, so Catalog::text must work before main has begun.
    // _exit ends the copy at once, before googletest starts.
    _exit(std::string(Catalog::text(93, 1, "built-in")) != "built-in" ? 1 : 0);
}();

// Starts that copy as a set-user-id root program is started by a user:
// real uid nobody's, effective uid root's. Whether it read the catalog.
bool catalogReadSetUidLike(const char *variable, const std::string &value) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        setenv(variable, value.c_str(), 1);
        // Both variables are set in the child only, so the test's own environment stays as it was.
        setenv("TARV_CATALOG_PROBE", "1", 1);
        // An exec of an ordinary file keeps these ids, so the copy starts with its real and
        // effective uids apart. Statuses 2 and 3 say that the probe was never reached and stay
        // distinct from its answers 0 and 1.
        if (setresuid(65534, 0, 0) != 0) _exit(2);
        // The link leads to the running test program, so the copy has the same code and the same
        // catalogProbe.
        execl("/proc/self/exe", "catalog-probe", static_cast<char *>(nullptr));
        _exit(3);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return false;
    EXPECT_LT(WEXITSTATUS(status), 2) << "the probe did not start";
    return WEXITSTATUS(status) == 1;
}

TEST(LogCatalog, ASetUserIdProgramFollowsNoPathFromItsCallersEnvironment) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to set the real uid apart";
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // mkdtemp makes the directory with mode 0700. It is opened to others so that its permissions
    // cannot be what keeps the copy from reading the catalog.
    ASSERT_EQ(chmod(dir.file("").c_str(), 0755), 0);
    writeFile(dir.file("tarv.msg"), "$set 93\n1 the caller's text\n");
    ASSERT_EQ(run({"gencat", dir.file("tarv.cat"), dir.file("tarv.msg")}), 0);
    // Two ways to lead a lookup to the file: the catalog's path itself, and a search path in which
    // %N stands for the catalog's name.
    struct Case {
        const char *variable;
        std::string value;
    } cases[] = {
        {"TARV_CATALOG", dir.file("tarv.cat")},
        {"NLSPATH", dir.file("%N")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.variable);
        CatalogScope scope(c.variable == std::string("TARV_CATALOG") ? c.value : "");
        setenv(c.variable, c.value.c_str(), 1);
        // CatalogScope closed the catalog before NLSPATH was set, so it is closed once more to
        // make the lookup below see the new value.
        Catalog::close();
        // This process must find the caller's text first. Only then does a false from the copy say
        // something about its user ids and not about a wrong path.
        EXPECT_STREQ(Catalog::text(93, 1, "built-in"), "the caller's text");
        EXPECT_FALSE(catalogReadSetUidLike(c.variable, c.value));
        if (c.variable != std::string("TARV_CATALOG")) unsetenv(c.variable);
    }
}

// A printer whose write takes a while (or waits for the test) and sees
// whether its printer was freed meanwhile.
std::atomic<int> writesThroughAFreedPrinter{0};
// The marker alive_ holds kAlive until the destructor clears it. Each write looks at it four times
// and yields in between, which gives another thread the chance to free the printer in the middle
// of the write.
class LingeringPrinter : public Printer {
public:
    LingeringPrinter() = default;
    LingeringPrinter(std::atomic<bool> *inWrite, std::atomic<bool> *goOn)
        : inWrite_(inWrite), goOn_(goOn) {}
    ~LingeringPrinter() override { alive_ = 0; }

protected:
    void write(const char *, int) override {
        // Only a printer built with the two flags waits: it reports that the write has begun, then
        // spins until the test sets goOn. Default-built ones have null pointers and skip this.
        if (inWrite_) {
            *inWrite_ = true;
            while (!*goOn_) std::this_thread::yield();
        }
        for (int i = 0; i < 4; ++i) {
            if (alive_ != kAlive) ++writesThroughAFreedPrinter;
            std::this_thread::yield();
        }
    }

private:
    static constexpr unsigned kAlive = 0x600dcafe;
    // Volatile, because a compiler may otherwise drop a store made in a destructor as one that
    // nobody can read.
    volatile unsigned alive_ = kAlive;
    std::atomic<bool> *inWrite_ = nullptr;
    std::atomic<bool> *goOn_ = nullptr;
};

TEST(LogPrinter, ADefaultReplacedWhileAnotherThreadWritesLivesUntilTheWriteEnds) {
    // Two reconfigurations (each installs a printer) during one write.
    std::atomic<bool> inWrite{false}, goOn{false};
    Printer::setDefPrinter(new LingeringPrinter(&inWrite, &goOn));
    std::thread one([] { dprintfx(D::ALWAYS, "one line\n"); });
    while (!inWrite) std::this_thread::yield();
    // Two replacements, because a registry that kept just the latest replaced printer alive would
    // pass with one and free the first printer at the second.
    Printer::setDefPrinter(new LingeringPrinter);
    Printer::setDefPrinter(new LingeringPrinter);
    // Set only after both replacements, so they are certain to fall within the write, and before
    // the join, which would otherwise wait for ever.
    goOn = true;
    one.join();
    EXPECT_EQ(writesThroughAFreedPrinter.load(), 0);

    // Reconfigurations in a row while a thread writes: every write
    // finishes on a live printer.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) dprintfx(D::ALWAYS, "a line\n");
    });
    for (int i = 0; i < 20000; ++i) Printer::setDefPrinter(new LingeringPrinter);
    stop = true;
    writer.join();
    // Done after the join, when no thread writes any more.
    Printer::setDefPrinter(nullptr);
    EXPECT_EQ(writesThroughAFreedPrinter.load(), 0);
}

TEST(LogFormats, LinesOfEveryLengthAreWrittenWholeAloneAndInABatch) {
    // Around the lengths where formatting moves from the stack to the heap.
    const int lengths[] = {0, 1, 255, 256, 257, 510, 511, 512, 513, 4000};
    for (bool batched : {false, true}) {
        Capture capture(D::ALWAYS);
        std::string expected;
        {
            // The optional lets one loop serve both rounds. In the batched round its destructor,
            // at the closing brace, ends the batch and writes the lines, which is why the full
            // comparison stands after the brace.
            std::optional<LogBatch> batch;
            if (batched) batch.emplace();
            for (int n : lengths) {
                // The letter depends on the length, 'v' for 255 and 'w' for 256, so neighbouring
                // lines that were mixed up would show.
                std::string text(static_cast<size_t>(n), static_cast<char>('a' + n % 26));
                dprintfx(D::ALWAYS, "%s|\n", text.c_str());
                expected += text + "|\n";
            }
            if (batched) {
                EXPECT_EQ(capture.text(), "") << "a batch writes when it ends";
            }
        }
        EXPECT_EQ(capture.text(), expected) << batched;
    }
}

// A destination whose flush waits, as a file's does for a page under
// writeback; it counts the flushes.
class WaitingPrinter : public Printer {
public:
    // Public, because the test's threads read text under the same lock that write takes to change
    // it.
    std::mutex lock;
    std::string text;
    int flushes = 0;

protected:
    void write(const char *t, int length) override {
        std::lock_guard<std::mutex> guard(lock);
        text.append(t, static_cast<size_t>(length));
    }
    void flush() override {
        // The sleep comes before the lock is taken, so the other threads can look at the text
        // while a flush waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard<std::mutex> guard(lock);
        ++flushes;
    }
};

// Eight threads log 50 numbered lines each while every flush is slow, so lines gather behind the
// one being written. Each thread looks for its line as soon as the call returns, and the complete
// text is read back once all have finished.
TEST(LogPrinter, LinesGivenWhileAWriteWaitsGoTogetherEachOnTheDestinationWhenItsCallReturns) {
    auto *printer = new WaitingPrinter;
    Printer::setDefPrinter(printer);
    constexpr int kThreads = 8, kLines = 50;
    std::atomic<int> missing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                const std::string line = "thread " + std::to_string(t) + " line " +
                                         std::to_string(i) + "\n";
                // One line in ten goes through a batch (i = 9, 19, 29, 39, 49). The batch ends at
                // the inner brace, before the check, so the same promise is tested for the end of
                // a batch as for a plain call.
                if (i % 10 == 9) {
                    LogBatch batch;
                    dprintfx(D::ALWAYS, "%s", line.c_str());
                } else {
                    dprintfx(D::ALWAYS, "%s", line.c_str());
                }
                std::lock_guard<std::mutex> guard(printer->lock);
                if (printer->text.find(line) == std::string::npos) ++missing;
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(missing.load(), 0) << "a call returned before its line was written";

    // Every line whole, once, and each thread's lines in their order.
    std::istringstream in(printer->text);
    std::vector<int> next(kThreads, 0);
    std::string word, lineWord;
    int t = 0, i = 0, count = 0;
    while (in >> word >> t >> lineWord >> i) {
        ASSERT_EQ(word, "thread");
        ASSERT_EQ(lineWord, "line");
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        // next holds the line number due from each thread, so a lost, repeated or swapped line
        // shows as a mismatch.
        EXPECT_EQ(i, next[static_cast<size_t>(t)]++) << "thread " << t;
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
    // Fewer than 400 flushes for 400 lines means that at least one flush covered several lines.
    EXPECT_LT(printer->flushes, kThreads * kLines) << "lines queued behind a write go with the next";
    // The printer may be freed from here on, so this comes after the last look at its text and
    // flush count.
    Printer::setDefPrinter(nullptr);
}

TEST(LogPrinterToFile, TruncateOnOpenOrAppend) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    for (bool truncate : {true, false}) {
        std::string path = dir.file(truncate ? "truncated.log" : "appended.log");
        writeFile(path, "earlier line\n");
        {
            // The printer is destroyed at the end of this block, before the file is read.
            PrinterToFile printer(path.c_str(), 0, truncate);
            ASSERT_TRUE(printer.isOpen());
            printer.print("new line\n", 9);
        }
        std::vector<std::string> lines = linesOf(readFile(path));
        // Truncating leaves the new line alone; appending leaves the earlier line first and the
        // new one after it.
        ASSERT_EQ(lines.size(), truncate ? 1u : 2u) << truncate;
        if (!truncate) {
            EXPECT_EQ(lines[0], "earlier line");
        }
        // Written lines carry a time stamp before the text.
        EXPECT_NE(lines.back(), "new line");
        EXPECT_TRUE(lines.back().ends_with(" new line")) << lines.back();
    }
}

TEST(LogPrinterToFile, UnopenableFileDropsLines) {
    PrinterToFile printer("/nonexistent-dir/x/y.log", 100, false);
    EXPECT_FALSE(printer.isOpen());
    // The call must simply return, since a daemon has to go on when its log cannot be opened.
    printer.print("dropped\n", 8);
}

TEST(LogPrinterToFile, RotatesToOldFileAndStaysWithinMaximum) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.file("daemon.log");
    const long maxBytes = 300;
    std::vector<std::string> sent;
    {
        PrinterToFile printer(path.c_str(), maxBytes, true);
        ASSERT_TRUE(printer.isOpen());
        for (int i = 0; i < 40; ++i) {
            // The 40 lines come to 1550 bytes even without their time stamps, more than two files
            // of 300 hold, so the file rotates more than once and the earliest lines are lost.
            std::string line = "message number " + std::to_string(i) + " of the rotation test\n";
            sent.push_back(line.substr(0, line.size() - 1));
            printer.print(line.c_str(), static_cast<int>(line.size()));
            // Checked after each line, because the limit must hold all the time and not only at
            // the end.
            EXPECT_LE(static_cast<long>(fs::file_size(path)), maxBytes) << i;
        }
    }
    std::string old = path + ".old";
    ASSERT_TRUE(fs::exists(old));
    EXPECT_LE(static_cast<long>(fs::file_size(old)), maxBytes);
    // The old file and the current one hold the latest lines, in order.
    std::vector<std::string> kept = linesOf(readFile(old));
    for (const std::string &l : linesOf(readFile(path))) kept.push_back(l);
    ASSERT_FALSE(kept.empty());
    // The kept lines must be the tail of those sent: with 10 kept of 40, the first must be message
    // 30. A gap or a repetition would shift the lines after it, and ends_with skips the time
    // stamps.
    size_t first = sent.size() - kept.size();
    for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_TRUE(kept[i].ends_with(sent[first + i])) << kept[i];
}

TEST(LogBufferTest, KeepsTheLastLinesAndDumpsThem) {
    LogBuffer &buffer = LogBuffer::instance();
    // The buffer is one for the whole process, and capacity 0 drops the lines that earlier tests
    // left in it.
    buffer.setCapacity(0);
    buffer.setCapacity(3);
    Capture capture(D::ALWAYS);  // the printer does not gate the buffer
    for (int i = 1; i <= 5; ++i) dprintfx(D::ALWAYS, "line %d\n", i);
    dprintfx(D::ERROR, "error line\n");  // kept by default
    dprintfx(D::LOCKS, "lock line\n");   // neither kept nor printed
    EXPECT_EQ(buffer.size(), 3u);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.file("dump");
    ASSERT_EQ(dumpLogsToFile(path.c_str()), 0);
    EXPECT_EQ(readFile(path), "line 4\nline 5\nerror line\n");
    // The printer has only ALWAYS, so the error line reached the buffer without being printed.
    EXPECT_EQ(capture.text().find("error line"), std::string::npos);

    // Shrinking drops the oldest lines, growing keeps the order; capacity
    // 0 keeps nothing.
    buffer.setCapacity(2);
    EXPECT_EQ(buffer.size(), 2u);
    buffer.setCapacity(4);
    for (int i = 6; i <= 8; ++i) dprintfx(D::ALWAYS, "line %d\n", i);
    ASSERT_EQ(dumpLogsToFile(path.c_str()), 0);
    EXPECT_EQ(readFile(path), "error line\nline 6\nline 7\nline 8\n");
    buffer.setCapacity(1);
    EXPECT_EQ(buffer.size(), 1u);
    buffer.setCapacity(0);
    dprintfx(D::ALWAYS, "not kept\n");
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(dumpLogsToFile("/nonexistent-dir/dump"), -1);
    // Later tests find the buffer with this capacity again.
    buffer.setCapacity(2000);
}

// A dump goes to a name anyone can foresee: a link planted there is
// replaced, never written through, and a second dump replaces the first.
TEST(LogBufferTest, ADumpDoesNotFollowALinkPlantedAtItsName) {
    LogBuffer &buffer = LogBuffer::instance();
    buffer.setCapacity(0);
    buffer.setCapacity(10);
    Capture capture(D::ALWAYS);
    dprintfx(D::ALWAYS, "dumped line\n");
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string victim = dir.file("victim");
    const std::string dump = dir.file("Tarv_schedd.fatal.1234");
    { std::ofstream(victim) << "keep\n"; }
    ASSERT_EQ(symlink(victim.c_str(), dump.c_str()), 0);
    ASSERT_EQ(dumpLogsToFile(dump.c_str()), 0);
    EXPECT_EQ(readFile(victim), "keep\n");
    struct stat st;
    // lstat looks at the name itself, so a link still standing there would not count as a regular
    // file.
    ASSERT_EQ(lstat(dump.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The dump can be read and written by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(dump), "dumped line\n");
    // The same text again shows that a dump leaves the buffer's lines in place.
    ASSERT_EQ(dumpLogsToFile(dump.c_str()), 0);
    EXPECT_EQ(readFile(dump), "dumped line\n");
    buffer.setCapacity(2000);
}

TEST(LogBufferTest, KeptCategoriesAreIndependentOfThePrinter) {
    LogBuffer &buffer = LogBuffer::instance();
    buffer.setCapacity(0);
    buffer.setCapacity(10);
    // The buffer and the printer get flags that share no category, so each line can reach only one
    // of them.
    buffer.setDebugFlags(D::LOCKS);
    Capture capture(D::GENERAL);
    dprintfx(D::LOCKS, "kept only\n");
    dprintfx(D::GENERAL, "printed only\n");
    EXPECT_EQ(buffer.size(), 1u);
    EXPECT_EQ(capture.text(), "printed only\n");
    buffer.setDebugFlags(D::ERROR);
    buffer.setCapacity(2000);
}

}  // namespace
