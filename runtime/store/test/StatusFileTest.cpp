/*
 * Exercises the store that keeps one step's numbered items (ints, strings, lists, bytes, encoded
 * elements, environment entries) in a single file on disk. Each fixture test gets an empty
 * directory and a StatusFile naming a file there that does not exist yet, so a test has to create
 * it before saving. Several tests read back through a second object on the same path, which shows
 * that the values come from disk. Later tests cover saves collected for one write, damaged or
 * missing files, and two processes using the same file.
 */
#include "runtime/store/StatusFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>

#include "StoreTestSupport.h"
#include "runtime/model/Status.h"
#include "runtime/store/SealedFile.h"
#include "runtime/store/StatusItems.h"

namespace {

// The host part has dots of its own, so the job and step numbers are the last two pieces: 42 and
// 3, after host node1.cluster.example.
const char *const kStep = "node1.cluster.example.42.3";

class StatusFileTest : public ::testing::Test {
  protected:
    // dir must stay declared ahead of file: members are built in this order and file's initializer
    // uses dir.path().
    TempDir dir;
    StatusFile file{dir.path(), kStep};
};

TEST_F(StatusFileTest, NameCarriesTheStepIdAndItsParts) {
    EXPECT_EQ(file.path(), dir.path() + "/job_status." + kStep);
    EXPECT_STREQ(file.host().c_str(), "node1.cluster.example");
    EXPECT_EQ(file.jobNumber(), 42);
    EXPECT_EQ(file.stepNumber(), 3);

    // Built from the path alone, the object has to recover the step id and both numbers from the
    // file's name.
    StatusFile byPath(file.path());
    EXPECT_EQ(byPath.path(), file.path());
    EXPECT_STREQ(byPath.stepId().c_str(), kStep);
    EXPECT_EQ(byPath.jobNumber(), 42);
    EXPECT_EQ(byPath.stepNumber(), 3);
}

TEST_F(StatusFileTest, CreateAnswersOneWhenTheFileExists) {
    EXPECT_EQ(file.fileExists(), 0);
    EXPECT_EQ(file.create(), StatusFile::OK);
    EXPECT_EQ(file.fileExists(), 1);
    EXPECT_EQ(file.create(), StatusFile::EXISTS);

    // A failure other than an existing file must not answer EXISTS, or a caller would believe that
    // there is a file to use.
    StatusFile nowhere(dir.file("missing-dir"), kStep);
    EXPECT_EQ(nowhere.create(), StatusFile::IO_ERROR);
}

// Every kind of item comes back as it was saved, beside the others.
TEST_F(StatusFileTest, EveryItemKindRoundTrips) {
    ASSERT_EQ(file.create(), StatusFile::OK);
    std::vector<char> rusage(144);
    // The pattern covers zero bytes and bytes above 127 (i = 0 gives 0, i = 19 gives 133), so
    // treating the data as text would show up as a difference.
    for (size_t i = 0; i < rusage.size(); ++i) rusage[i] = static_cast<char>(i * 7);
    std::vector<string> hosts = {"n1", "n2.example", ""};
    ASSERT_EQ(file.saveInt(0, -12345), 0);
    // The value is below the 32-bit minimum of -2147483648, so it survives only if all 64 bits are
    // kept.
    ASSERT_EQ(file.saveInt64(14, INT64_C(-9000000000)), 0);
    ASSERT_EQ(file.saveString(105, "batch class"), 0);
    ASSERT_EQ(file.saveString(101, ""), 0);
    ASSERT_EQ(file.saveList(104, hosts), 0);
    ASSERT_EQ(file.saveBytes(2, rusage.data(), rusage.size()), 0);
    // The first append makes item 103, as nothing saved it before. The three calls add up to one
    // list of four entries, in the order of the calls.
    ASSERT_EQ(file.appendEnvironment(103, "TARV_STEP_ID=x.1.0"), 0);
    ASSERT_EQ(file.appendEnvironment(103, "PATH=/bin:/usr/bin"), 0);
    ASSERT_EQ(file.appendEnvironment(103, std::vector<string>{"A=1", "B=2"}), 0);

    StatusFile reader(file.path());
    int i = 0;
    int64_t wide = 0;
    // empty starts with text in it, so the check below proves that restoring an empty string
    // overwrites the target.
    string text, empty = "not empty";
    std::vector<string> list, env;
    std::vector<char> bytes;
    EXPECT_EQ(reader.restoreInt(0, i), 0);
    EXPECT_EQ(i, -12345);
    EXPECT_EQ(reader.restoreInt64(14, wide), 0);
    EXPECT_EQ(wide, INT64_C(-9000000000));
    EXPECT_EQ(reader.restoreString(105, text), 0);
    EXPECT_STREQ(text.c_str(), "batch class");
    EXPECT_EQ(reader.restoreString(101, empty), 0);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(reader.restoreList(104, list), 0);
    EXPECT_EQ(list, hosts);
    EXPECT_EQ(reader.restoreBytes(2, bytes), 0);
    EXPECT_EQ(bytes, rusage);
    EXPECT_EQ(reader.restoreEnvironment(103, env), 0);
    EXPECT_EQ(env, (std::vector<string>{"TARV_STEP_ID=x.1.0", "PATH=/bin:/usr/bin", "A=1", "B=2"}));
}

TEST_F(StatusFileTest, ElementItemsDecodeIntoTheCallersObject) {
    ASSERT_EQ(file.create(), StatusFile::OK);
    // No file is attached to this Status, so its changes reach the disk only through saveElement.
    Status saved;
    saved.state(4);
    saved.setCompletionCode(256);
    saved.setMessage("first", 1);
    ASSERT_EQ(file.saveElement(31, saved), 0);

    Status restored;
    EXPECT_EQ(file.restoreElement(31, restored), 0);
    EXPECT_EQ(restored.state(), 4);
    EXPECT_EQ(restored.completionCode(), 256);
    EXPECT_EQ(restored.messages().count(), 1);
}

// A file made in one write: nothing is on disk until the commit, the
// reads see the collected items meanwhile, and an existing file is never
// replaced.
TEST_F(StatusFileTest, AFileMadeInOneWrite) {
    ASSERT_EQ(file.beginCreate(), StatusFile::OK);
    EXPECT_EQ(file.saveInt(6, 77), 0);
    EXPECT_EQ(file.saveString(105, "small"), 0);
    int pid = 0;
    EXPECT_EQ(file.restoreInt(6, pid), 0);
    EXPECT_EQ(pid, 77);
    EXPECT_EQ(file.fileExists(), 0);
    ASSERT_EQ(file.commitCreate(), StatusFile::OK);
    // A second object is needed here: file itself could still answer from the items it collected,
    // while reader has only the disk.
    StatusFile reader(dir.path(), kStep);
    string cls;
    EXPECT_EQ(reader.restoreString(105, cls), 0);
    EXPECT_STREQ(cls.c_str(), "small");
    // After the commit every save writes the file again.
    EXPECT_EQ(file.saveInt(6, 78), 0);
    EXPECT_EQ(reader.restoreInt(6, pid), 0);
    EXPECT_EQ(pid, 78);

    // Making it again answers 1 at the commit and leaves it as it was.
    ASSERT_EQ(file.beginCreate(), StatusFile::OK);
    // This save goes to the new collection, not to the file on disk, and is dropped when the
    // commit finds the file there. That is why reader still gets 78.
    EXPECT_EQ(file.saveInt(6, 1), 0);
    EXPECT_EQ(file.commitCreate(), StatusFile::EXISTS);
    EXPECT_EQ(reader.restoreInt(6, pid), 0);
    EXPECT_EQ(pid, 78);
    // Here the file appears between the begin and the commit, so a check made at the begin would
    // miss it. After EXISTS the racer no longer collects: its next save goes into the file that
    // other made.
    StatusFile racer(dir.path(), "node1.cluster.example.43.0");
    StatusFile other(dir.path(), "node1.cluster.example.43.0");
    ASSERT_EQ(racer.beginCreate(), StatusFile::OK);
    ASSERT_EQ(other.create(), StatusFile::OK);
    EXPECT_EQ(racer.commitCreate(), StatusFile::EXISTS);
    EXPECT_EQ(racer.saveInt(6, 5), 0) << "the file the other made is written";

    StatusFile dropped(dir.path(), "node1.cluster.example.44.0");
    ASSERT_EQ(dropped.beginCreate(), StatusFile::OK);
    // Abandoning drops the collection and ends collecting. The save that follows therefore needs a
    // file on disk, finds none and answers IO_ERROR.
    dropped.abandonCreate();
    EXPECT_EQ(dropped.fileExists(), 0);
    EXPECT_EQ(dropped.saveInt(6, 1), StatusFile::IO_ERROR);
}

// A status with the file writes itself at every change of state.
TEST_F(StatusFileTest, AStatusWithItsFileIsWrittenThrough) {
    ASSERT_EQ(file.create(), StatusFile::OK);
    Status status;
    status.statusFile(&file);
    EXPECT_EQ(status.state(Status::STATUS_PENDING), 0);
    EXPECT_EQ(status.state(Status::STATUS_RUNNING), 0);
    Status kept;
    ASSERT_EQ(file.restoreElement(StatusFile::kStatusItem, kept), 0);
    EXPECT_EQ(kept.state(), Status::STATUS_RUNNING);
    EXPECT_EQ(kept.previousState(), Status::STATUS_PENDING);

    // With the file gone the write fails, yet the new state stays in memory. The caller learns
    // from the answer alone that disk and memory differ.
    ASSERT_EQ(std::remove(file.path().c_str()), 0);
    EXPECT_EQ(status.state(Status::STATUS_COMPLETED), StatusFile::IO_ERROR);
    EXPECT_EQ(status.state(), Status::STATUS_COMPLETED);
}

// Saves made together reach the file in one rewrite, after the saves
// (whose buffers are gone by then), on top of what another writer saved
// meanwhile; a batch inside a batch or a file being made joins it.
TEST_F(StatusFileTest, SavesMadeTogetherAreOneRewrite) {
    ASSERT_EQ(file.create(), StatusFile::OK);
    ASSERT_EQ(file.saveInt(8, 1), 0);
    struct stat before, after;
    StatusFile other(file.path());
    // An ASSERT that fails inside the lambda returns from the lambda only, so the test goes on to
    // the check of rc.
    int rc = file.saveTogether([&] {
        EXPECT_EQ(file.saveInt(19, 0), 0);
        {
            std::vector<char> usage(16, 'u');
            EXPECT_EQ(file.saveBytes(2, usage.data(), usage.size()), 0);
        }
        // The inner batch answers 0 without writing. Were it to rewrite the file at its own end,
        // item 19 would already be found by the restore below.
        EXPECT_EQ(file.saveTogether([&] { file.appendEnvironment(103, "A=1"); }), 0);
        EXPECT_EQ(file.remove(8), 0);
        int seen = -1;
        // Inside a batch, reads still see the file as it is on disk. This differs from a file
        // being made, where reads see the collected items.
        EXPECT_EQ(file.restoreInt(19, seen), StatusFile::ABSENT);
        // Another object can save while the batch is open. The batch must therefore take the
        // file's content at its end and apply its changes to that; a copy taken at the start would
        // wipe out 4242.
        ASSERT_EQ(other.saveInt(6, 4242), 0);
    });
    ASSERT_EQ(rc, StatusFile::OK);
    int value = -1, pid = -1, gone = -1;
    std::vector<char> usage;
    std::vector<string> env;
    EXPECT_EQ(file.restoreInt(19, value), 0);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(file.restoreBytes(2, usage), 0);
    EXPECT_EQ(usage, std::vector<char>(16, 'u'));
    EXPECT_EQ(file.restoreEnvironment(103, env), 0);
    EXPECT_EQ(env.size(), 1u);
    EXPECT_EQ(file.restoreInt(8, gone), StatusFile::ABSENT);
    EXPECT_EQ(file.restoreInt(6, pid), 0);
    EXPECT_EQ(pid, 4242);

    // Nothing saved: no rewrite.
    ASSERT_EQ(::stat(file.path().c_str(), &after), 0);
    EXPECT_EQ(file.saveTogether([] {}), StatusFile::OK);
    ASSERT_EQ(::stat(file.path().c_str(), &before), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);

    StatusFile made(dir.path(), "node1.cluster.example.45.0");
    ASSERT_EQ(made.beginCreate(), StatusFile::OK);
    // The batch joins the file being made, so it answers OK with nothing on disk; the commit
    // writes item 6.
    EXPECT_EQ(made.saveTogether([&] { made.saveInt(6, 9); }), StatusFile::OK);
    EXPECT_EQ(made.fileExists(), 0);
    ASSERT_EQ(made.commitCreate(), StatusFile::OK);
    EXPECT_EQ(made.restoreInt(6, pid), 0);
    EXPECT_EQ(pid, 9);

    ASSERT_EQ(std::remove(file.path().c_str()), 0);
    // Saves inside the lambda are only collected, so a missing file shows in the answer of
    // saveTogether, not in theirs.
    EXPECT_EQ(file.saveTogether([&] { file.saveInt(19, 1); }), StatusFile::IO_ERROR);
}

TEST_F(StatusFileTest, SavingAgainReplacesAndRemoveDrops) {
    ASSERT_EQ(file.create(), StatusFile::OK);
    ASSERT_EQ(file.saveInt(8, 1), 0);
    ASSERT_EQ(file.saveInt(8, 0), 0);
    // An item number is not tied to a kind: the string takes the place of the int saved under 8.
    ASSERT_EQ(file.saveString(8, "now text"), 0);
    string text;
    EXPECT_EQ(file.restoreString(8, text), 0);
    EXPECT_STREQ(text.c_str(), "now text");
    ASSERT_EQ(file.remove(8), 0);
    EXPECT_EQ(file.restoreString(8, text), StatusFile::ABSENT);
}

// A rewrite leaves the one file, with its mode, in the directory (the
// replaced file's name goes with it), while a reader that opened the
// replaced file still reads that file whole.
TEST_F(StatusFileTest, ARewriteLeavesOnlyTheNewFileAndTheOldOneWholeToItsReader) {
    // 0604 is unlike the common 0644 and 0600, so a rewrite that gave the new file a default mode
    // would be noticed.
    StatusFile own(dir.path(), kStep, 0604);
    ASSERT_EQ(own.create(), StatusFile::OK);
    ASSERT_EQ(own.saveInt(8, 1), 0);
    StatusFile held(own.path());
    // The descriptor holds on to the file whose item 8 is 1. The three rewrites below leave the
    // path leading to another file, with 4 in it.
    int old = ::open(own.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old, 0);
    for (int v = 2; v <= 4; ++v) ASSERT_EQ(own.saveInt(8, v), 0);

    std::vector<string> names;
    DIR *d = ::opendir(dir.path().c_str());
    ASSERT_NE(d, nullptr);
    while (dirent *e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    ::closedir(d);
    // A temporary file left behind by one of the rewrites would make this more than one.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_STREQ(names[0].c_str(), (string(StatusFile::kPrefix) + "." + kStep).c_str());
    struct stat st;
    ASSERT_EQ(::stat(own.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    int value = -1;
    // held was built before the rewrites and still gets 4, since a restore goes by the path and
    // not by content kept from earlier.
    EXPECT_EQ(held.restoreInt(8, value), 0);
    EXPECT_EQ(value, 4);

    std::vector<char> content;
    EXPECT_EQ(SealedFile::readFd(old, content), SealedFile::Result::Ok);
    StatusItems items;
    ASSERT_TRUE(decodeStatusItems(content, items));
    EXPECT_EQ(items[8].number, 1);
    ::close(old);
}

// The answers a reader relies on: 4 absent, 3 another kind or too large for
// the buffer, 2 when the file cannot be read at all.
TEST_F(StatusFileTest, RestoreAnswers) {
    ASSERT_EQ(file.create(), StatusFile::OK);
    ASSERT_EQ(file.saveInt(23, 1), 0);
    char small[4];
    size_t length = 0;
    ASSERT_EQ(file.saveBytes(110, "0123456789", 10), 0);

    int i = 0;
    int64_t wide = 0;
    string text;
    // The lambdas capture by reference and run in the loop below, so each case reads the file at
    // that point.
    struct Case {
        const char *what;
        std::function<int()> restore;
        int answer;
    } cases[] = {
        {"absent item", [&] { return file.restoreInt(18, i); }, StatusFile::ABSENT},
        {"absent environment",
         [&] {
             std::vector<string> e;
             return file.restoreEnvironment(103, e);
         },
         StatusFile::ABSENT},
        {"int read as int64", [&] { return file.restoreInt64(23, wide); }, StatusFile::UNREADABLE},
        {"int read as string", [&] { return file.restoreString(23, text); },
         StatusFile::UNREADABLE},
        {"bytes beyond the buffer", [&] { return file.restoreBytes(110, small, 4, length); },
         StatusFile::UNREADABLE},
    };
    for (const Case &c : cases) EXPECT_EQ(c.restore(), c.answer) << c.what;

    char big[16];
    // The same item fits 16 bytes, and length reports the 10 bytes stored, not the size of the
    // buffer.
    EXPECT_EQ(file.restoreBytes(110, big, sizeof big, length), 0);
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(std::memcmp(big, "0123456789", 10), 0);
}

TEST_F(StatusFileTest, AnUnreadableFileAnswersTwo) {
    int i = 0;
    EXPECT_EQ(file.restoreInt(0, i), StatusFile::IO_ERROR) << "no file";
    EXPECT_EQ(file.saveInt(0, 1), StatusFile::IO_ERROR) << "save needs the file created";

    ASSERT_EQ(file.create(), StatusFile::OK);
    ASSERT_EQ(file.saveInt(0, 7), 0);
    {
        // One flipped byte: the seal no longer matches.
        std::fstream f(file.path().c_str(), std::ios::in | std::ios::out | std::ios::binary);
        // The stream is closed at the end of this block, which puts the byte on disk before the
        // restore reads the file.
        f.seekp(10);
        f.put('\x5a');
    }
    EXPECT_EQ(file.restoreInt(0, i), StatusFile::IO_ERROR);
    EXPECT_EQ(file.saveInt(1, 1), StatusFile::IO_ERROR) << "a damaged file is not rewritten";

    ASSERT_EQ(::unlink(file.path().c_str()), 0);
    // On Linux a directory can be opened for reading and fails only at the read, so this reaches a
    // later error path than a missing file does.
    ASSERT_EQ(::mkdir(file.path().c_str(), 0700), 0);
    EXPECT_EQ(file.restoreInt(0, i), StatusFile::IO_ERROR) << "a directory in its place";
    ASSERT_EQ(::rmdir(file.path().c_str()), 0);

    ASSERT_EQ(file.create(), StatusFile::OK);
    ASSERT_EQ(::truncate(file.path().c_str(), 3), 0);
    EXPECT_EQ(file.restoreInt(0, i), StatusFile::IO_ERROR) << "a truncated file";
}

TEST(StatusFileNames, StepIdsThatWouldLeaveTheDirectoryAreRefused) {
    TempDir dir;
    const char *bad[] = {"", ".", "..", "../../etc/passwd", "a/b.1.0", "host.1.0\n"};
    for (const char *id : bad) {
        StatusFile f(dir.path(), id);
        EXPECT_EQ(f.create(), StatusFile::IO_ERROR) << id;
        EXPECT_EQ(f.fileExists(), 0) << id;
    }
    // The explicit length 9 keeps the NUL inside the string; without it the id would end at "host"
    // and the NUL would go untested.
    EXPECT_FALSE(StatusFile::validStepId(string("host\0.1.0", 9)));
    // 256 is one more than the 255 bytes Linux file systems commonly allow for a name.
    EXPECT_FALSE(StatusFile::validStepId(string(std::string(256, 'h'))));
    EXPECT_TRUE(StatusFile::validStepId("h.1.0"));
}

// The daemon and the starter save items of their own into one file at the
// same time; neither loses the other's.
TEST_F(StatusFileTest, ConcurrentWritersInTwoProcessesLoseNothing) {
    ASSERT_EQ(file.create(), StatusFile::OK);
    // The writers use separate numbers, 1000 to 1149 and 2000 to 2149, but share item 103. Each
    // append there has to read, extend and write the list as one step against the other process.
    constexpr int kRounds = 150;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        StatusFile mine(file.path());
        for (int r = 0; r < kRounds; ++r)
            if (mine.saveInt(1000 + r, r) != 0 || mine.appendEnvironment(103, "c") != 0) _exit(1);
        // _exit skips destructors, so the child does not remove the directory the parent is still
        // using, nor does it go on to run further tests.
        _exit(0);
    }
    // Failures are counted rather than asserted, so that the parent always gets as far as waiting
    // for its child.
    int failures = 0;
    for (int r = 0; r < kRounds; ++r)
        if (file.saveInt(2000 + r, r) != 0 || file.appendEnvironment(103, "p") != 0) ++failures;
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(failures, 0);
    for (int r = 0; r < kRounds; ++r) {
        int a = -1, b = -1;
        EXPECT_EQ(file.restoreInt(1000 + r, a), 0);
        EXPECT_EQ(file.restoreInt(2000 + r, b), 0);
        EXPECT_EQ(a, r);
        EXPECT_EQ(b, r);
    }
    std::vector<string> env;
    ASSERT_EQ(file.restoreEnvironment(103, env), 0);
    // 150 appends from each side make 300; an append built on a stale copy of the list would leave
    // fewer.
    EXPECT_EQ(env.size(), 2u * kRounds);
}

// A writer killed at any moment leaves a file that reads back whole, with
// the last value it reported saved or a later one.
TEST_F(StatusFileTest, AWriterKilledMidSaveLeavesAReadableFile) {
    ASSERT_EQ(file.create(), StatusFile::OK);
    int acks[2];
    ASSERT_EQ(pipe(acks), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(acks[0]);
        // The large item makes each rewrite longer, which raises the chance that the kill lands in
        // the middle of one.
        std::vector<char> filler(20000, 'z');
        for (int v = 1;; ++v) {
            if (file.saveBytes(5, filler.data(), filler.size()) != 0 || file.saveInt(6, v) != 0)
                _exit(1);
            // A value is reported only after both saves answered 0, so whatever the parent reads
            // from the pipe must already be in the file.
            if (write(acks[1], &v, sizeof v) != sizeof v) _exit(1);
        }
    }
    // The parent has to close its own write end, or the read loop after the kill would never see
    // the end of the pipe.
    close(acks[1]);
    int last = 0, v = 0;
    while (last < 40 && read(acks[0], &v, sizeof v) == sizeof v) last = v;
    // Reports still in the pipe are drained after the kill. If 41 was waiting there, last becomes
    // 41, and the file may hold 41, or 42 when the child died between a save and its report.
    kill(child, SIGKILL);
    while (read(acks[0], &v, sizeof v) == sizeof v) last = v;
    close(acks[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    int saved = 0;
    std::vector<char> bytes;
    EXPECT_EQ(file.restoreInt(6, saved), 0);
    EXPECT_GE(saved, last);
    EXPECT_EQ(file.restoreBytes(5, bytes), 0);
    EXPECT_EQ(bytes.size(), 20000u);
}

}  // namespace
