/*
 * Tests the record store kept as a dbm pair (.pag and .dir) plus a .log journal, and the pair's
 * own reader. Changes go through apply(), which adds them to the journal; sync() makes them last,
 * and checkpoint() writes the records into a new pair and restarts the journal. Most tests keep a
 * map of the expected records beside the store, close and reopen the files, sometimes after
 * damaging them, and compare. A writer has to be destroyed before the same path is opened again,
 * because a second open answers EBUSY, hence the inner blocks and the q.reset() calls.
 */
#include "runtime/store/QueueFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "StoreTestSupport.h"
#include "runtime/store/QueueDbm.h"

namespace {

using Values = std::map<std::string, std::string>;

// Goes through c_str(), so a name holding a NUL byte would be cut there. Tests that need such
// bytes build their keys directly.
QueueKey::Key keyOf(const std::string &name) {
    return QueueKey::named(QueueKey::kReservation, string(name.c_str()));
}

std::vector<char> bytesOf(const std::string &s) {
    return std::vector<char>(s.begin(), s.end());
}

std::unique_ptr<QueueFiles> openFiles(const string &path, int flags = O_RDWR | O_CREAT) {
    return QueueFiles::open(path, flags, 0660);
}

// Applies a batch of one change. The batch holds pointers to the key and the value, so both are
// named locals that outlive the call.
int put(QueueFiles &q, const std::string &name, const std::string &value) {
    QueueKey::Key k = keyOf(name);
    std::vector<char> v = bytesOf(value);
    return q.apply({{&k, &v}});
}

// A null value pointer in the batch is what asks for removal; an empty value would be a record of
// its own.
int removeKey(QueueFiles &q, const std::string &name) {
    QueueKey::Key k = keyOf(name);
    return q.apply({{&k, nullptr}});
}

// Every record, by name.
Values contents(QueueFiles &q) {
    // Key bytes start with one byte ahead of the name, which is skipped here so that the result
    // compares with plain names. Only keys made by keyOf() suit this helper.
    Values out;
    std::vector<QueueKey::Key> keys;
    q.keys(keys);
    for (const QueueKey::Key &k : keys) {
        std::vector<char> v;
        EXPECT_EQ(q.fetch(k, v), 1);
        out[std::string(k.begin() + 1, k.end())] = std::string(v.begin(), v.end());
    }
    return out;
}

// Gives -1 when the file cannot be examined, which no real size equals.
off_t sizeOf(const string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Overwrites in place without truncating, and grows the file if the bytes reach past its end. It
// returns void because the ASSERT macros need that; a failed one leaves only this helper, and the
// calling test goes on.
void writeAt(const string &path, off_t at, const std::string &bytes) {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

void copyFile(const string &from, const string &to) {
    std::string bytes = readWholeFile(from);
    std::ofstream out(to.c_str(), std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The state a power cut leaves: everything synced is there, the last
// append (never synced) torn, garbled or whole, and perhaps more junk after
// it where the file system had grown the file.
TEST(QueueFiles, AJournalIsReadUpToItsLastSoundRecordAndAppendsGoOnFromThere) {
    // Each case gets the journal's size at the last sync and its size after the unsynced record
    // "four" was added, so the bytes from synced to end are that one record.
    struct Damage {
        const char *what;
        bool lastSurvives;
        std::function<void(const string &log, off_t synced, off_t end)> apply;
    } damages[] = {
        {"nothing lost", true, [](const string &, off_t, off_t) {}},
        {"torn in the record's head", false,
         [](const string &log, off_t synced, off_t) {
             ASSERT_EQ(truncate(log.c_str(), synced + 9), 0);
         }},
        {"torn in the value", false,
         [](const string &log, off_t, off_t end) {
             // The value is 500 bytes long, so losing the last 100 leaves the record's head and
             // most of its value in place.
             ASSERT_EQ(truncate(log.c_str(), end - 100), 0);
         }},
        {"a flipped byte in the value", false,
         [](const string &log, off_t, off_t end) { writeAt(log, end - 5, "\x7f"); }},
        {"zeros where the record was", false,
         [](const string &log, off_t synced, off_t end) {
             writeAt(log, synced, std::string(static_cast<size_t>(end - synced), '\0'));
         }},
        {"zeros after a whole record", true,
         [](const string &log, off_t, off_t end) {
             // truncate() to a larger size extends the file with zero bytes, as a file system does
             // that has grown a file before its data arrived.
             ASSERT_EQ(truncate(log.c_str(), end + 4096), 0);
         }},
        {"junk after a whole record", true,
         [](const string &log, off_t, off_t end) {
             // The length is passed because the text starts with NUL bytes, at which the
             // constructor without a length would stop. The 34 bytes are 33 written ones and the
             // closing NUL; the first four, read as a big-endian number, make 48, more than the
             // bytes that follow.
             writeAt(log, end, std::string("\0\0\0\x30junk that looks like a length", 34));
         }},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.what);
        TempDir dir;
        string path = dir.file("queue");
        string log = path + ".log";
        // "two" is absent because its removal was synced. If a replay lost that removal, the
        // 2000-byte value would come back.
        Values expected{{"one", std::string(100, '1')}, {"three", "3"}};
        off_t synced = 0, end = 0;
        long long dataSize = 0;
        {
            auto q = openFiles(path);
            ASSERT_TRUE(q);
            ASSERT_EQ(put(*q, "one", std::string(100, '1')), 0);
            ASSERT_EQ(put(*q, "two", std::string(2000, '2')), 0);
            ASSERT_EQ(put(*q, "three", "3"), 0);
            ASSERT_EQ(removeKey(*q, "two"), 0);
            ASSERT_EQ(q->sync(), 0);
            dataSize = q->dataSize();
            synced = sizeOf(log);
            // Left unsynced on purpose: this is the record the damage cases work on. The block
            // then ends, closing the writer before the file is touched.
            ASSERT_EQ(put(*q, "four", std::string(500, '4')), 0);
            end = sizeOf(log);
        }
        d.apply(log, synced, end);
        if (d.lastSurvives) {
            expected["four"] = std::string(500, '4');
            // dataSize() counts key and value bytes. "one" and "three" give 104 + 7 = 111, and a
            // surviving "four" adds a 5-byte key and 500 bytes of value, making 616.
            dataSize += static_cast<long long>(keyOf("four").size()) + 500;
        }
        {
            auto q = openFiles(path);
            ASSERT_TRUE(q) << "errno " << errno;
            EXPECT_EQ(contents(*q), expected);
            EXPECT_EQ(q->dataSize(), dataSize);
            // Has to be checked before the next put, which makes the journal grow again. With
            // zeros after a whole record the file shrinks from end + 4096 back to end.
            EXPECT_EQ(sizeOf(log), d.lastSurvives ? end : synced) << "the tail is cut off";
            ASSERT_EQ(put(*q, "five", "5"), 0);
            ASSERT_EQ(q->sync(), 0);
        }
        expected["five"] = "5";
        auto q = openFiles(path, O_RDONLY);
        ASSERT_TRUE(q);
        EXPECT_EQ(contents(*q), expected) << "an append after the cut is read back";
    }
}

TEST(QueueFiles, ACheckpointIsARealDbmPairAndRestartsTheJournal) {
    TempDir dir;
    string path = dir.file("queue");
    auto q = openFiles(path);
    ASSERT_TRUE(q);
    ASSERT_EQ(put(*q, "kept", "before"), 0);
    ASSERT_EQ(put(*q, "gone", "x"), 0);
    ASSERT_EQ(removeKey(*q, "gone"), 0);
    ASSERT_EQ(put(*q, "kept", "after"), 0);
    // Only the live record counts: a 5-byte key and the 5 bytes of "after" make 10. The replaced
    // value and the removed record no longer do, so the checkpoint must leave the figure
    // unchanged.
    long long dataSize = q->dataSize();
    EXPECT_TRUE(q->hasJournalRecords());
    ASSERT_EQ(q->checkpoint(), 0);
    EXPECT_FALSE(q->hasJournalRecords());
    EXPECT_EQ(sizeOf(path + ".log"), QueueJournal::kHeaderSize);
    EXPECT_EQ(q->dataSize(), dataSize);
    EXPECT_EQ(contents(*q), (Values{{"kept", "after"}}));

    // Any dbm reader finds the records in the pair itself.
    auto db = QueueDbm::open(path, O_RDONLY, 0);
    ASSERT_TRUE(db);
    std::vector<char> value;
    ASSERT_EQ(db->fetch(keyOf("kept"), value), 1);
    EXPECT_EQ(std::string(value.begin(), value.end()), "after");
    EXPECT_EQ(db->fetch(keyOf("gone"), value), 0);
    db.reset();

    ASSERT_EQ(put(*q, "new", "n"), 0);
    ASSERT_EQ(q->sync(), 0);
    // The old object has to go first. In a plain assignment the new open would run while the old
    // writer still held the queue, and would fail with EBUSY.
    q.reset();
    q = openFiles(path);
    ASSERT_TRUE(q);
    EXPECT_EQ(contents(*q), (Values{{"kept", "after"}, {"new", "n"}}));
    // The new pair is built under these hidden names beside the queue; none may be left once the
    // checkpoint is done.
    EXPECT_NE(access(dir.file(".queue.checkpoint.pag").c_str(), F_OK), 0);
    EXPECT_NE(access(dir.file(".queue.checkpoint.dir").c_str(), F_OK), 0);
}

// The index keeps short keys inline and long ones apart: keys of every
// length around that edge, with bytes of either sign, come back whole and in
// the order of the keys themselves, before and after a checkpoint and a
// reopening; replacing and removing find the same key again.
TEST(QueueFiles, KeysOfEveryLengthComeBackWholeAndInKeyOrder) {
    TempDir dir;
    string path = dir.file("queue");
    auto q = openFiles(path);
    ASSERT_TRUE(q);
    std::map<QueueKey::Key, std::string> expected;
    for (size_t length = 1; length <= 40; ++length) {
        for (char first : {'\x01', 'R', '\x80', '\xff'}) {
            // The fill byte wraps past 255: length 37 gives 259, stored as 3. Keys longer than two
            // bytes end in a NUL, so code treating them as C strings would shorten them.
            QueueKey::Key key(length, static_cast<char>(length * 7));
            key[0] = first;
            if (length > 2) key[length - 1] = '\0';
            std::string value = std::to_string(length) + first;
            std::vector<char> v = bytesOf(value);
            ASSERT_EQ(q->apply({{&key, &v}}), 0);
            expected[key] = value;
        }
    }
    // The key's length picks its fate: length 3 is removed, 4 replaced, 5 left alone. Of 160 keys,
    // the 13 lengths divisible by three go, leaving 27 lengths with four keys each, 108 in all.
    // erase() returns the next position, so that branch skips the increment.
    for (auto it = expected.begin(); it != expected.end();) {
        const QueueKey::Key key = it->first;
        if (key.size() % 3 == 0) {
            ASSERT_EQ(q->apply({{&key, nullptr}}), 0);
            it = expected.erase(it);
            continue;
        }
        if (key.size() % 3 == 1) {
            it->second += " again";
            std::vector<char> v = bytesOf(it->second);
            ASSERT_EQ(q->apply({{&key, &v}}), 0);
        }
        ++it;
    }
    // Captures q and expected by reference, so the same check follows q through each reopening and
    // sees the later changes. A failed ASSERT leaves only the lambda.
    auto check = [&](const char *when) {
        SCOPED_TRACE(when);
        std::vector<QueueKey::Key> keys;
        q->keys(keys);
        ASSERT_EQ(keys.size(), expected.size());
        size_t i = 0;
        long long size = 0;
        for (const auto &[key, value] : expected) {
            // keys() must list the keys in the order std::map gives them, so the two sequences are
            // walked side by side.
            EXPECT_EQ(keys[i++], key);
            std::vector<char> v;
            ASSERT_EQ(q->fetch(key, v), 1);
            EXPECT_EQ(std::string(v.begin(), v.end()), value);
            EXPECT_EQ(q->recordSize(key), static_cast<long long>(key.size() + value.size()));
            size += static_cast<long long>(key.size() + value.size());
        }
        EXPECT_EQ(q->dataSize(), size);
    };
    check("journal");
    ASSERT_EQ(q->checkpoint(), 0);
    check("checkpoint");
    q.reset();
    q = openFiles(path);
    ASSERT_TRUE(q);
    check("reopened");
    // The values kept since the open, then changed over them, then gone.
    q.reset();
    q = QueueFiles::open(path, O_RDWR, 0660, true);
    ASSERT_TRUE(q);
    check("reopened keeping the values");
    // Dividing by four crosses the earlier choice by three: length 4 was replaced and now goes, 5
    // is changed for the first time, 13 for the second, and 2 stays as first written. 20 lengths
    // remain, 80 keys.
    for (auto it = expected.begin(); it != expected.end();) {
        const QueueKey::Key key = it->first;
        if (key.size() % 4 == 0) {
            ASSERT_EQ(q->apply({{&key, nullptr}}), 0);
            it = expected.erase(it);
            continue;
        }
        if (key.size() % 4 == 1) {
            it->second = "kept, then replaced " + it->second;
            std::vector<char> v = bytesOf(it->second);
            ASSERT_EQ(q->apply({{&key, &v}}), 0);
        }
        ++it;
    }
    check("changed over the kept values");
    ASSERT_EQ(q->checkpoint(), 0);
    check("checkpoint over the kept values");
    // Values must still be fetched correctly once the mapping has been released, so the full check
    // runs again afterwards.
    ASSERT_EQ(q->releaseMapping(), 0);
    check("mapping let go");
}

// The walk in the file's order visits every record once, with its own
// value, also over many buckets and values longer than a block.
TEST(QueueDbm, RecordsVisitsEveryRecordOnceWithItsValue) {
    TempDir dir;
    string path = dir.file("pair");
    auto db = QueueDbm::open(path, O_RDWR | O_CREAT, 0660);
    ASSERT_TRUE(db);
    std::map<std::vector<char>, std::vector<char>> stored;
    for (int i = 0; i < 3000; ++i) {
        std::vector<char> key = QueueKey::step(i, i % 7);
        // Value sizes stay within 1 to 9000 bytes and jump about: i = 243 gives 8992, i = 244
        // gives 29. Small and large records thus lie mixed in the file.
        std::vector<char> value(static_cast<size_t>(1 + i * 37 % 9000), static_cast<char>(i));
        ASSERT_EQ(db->store(key, value), 0);
        stored[key] = value;
    }
    std::map<std::vector<char>, int> visits;
    ASSERT_EQ(db->records([&](const char *key, size_t keySize, const char *value, size_t size) {
        std::vector<char> k(key, key + keySize);
        // Counted before the lookup, so a key that was never stored also shows up in the number of
        // visited keys.
        ++visits[k];
        auto found = stored.find(k);
        ASSERT_NE(found, stored.end());
        EXPECT_EQ(std::vector<char>(value, value + size), found->second);
    }),
              0);
    // Equal counts together with one visit per key prove that nothing was skipped or repeated.
    ASSERT_EQ(visits.size(), stored.size());
    for (const auto &[key, n] : visits) EXPECT_EQ(n, 1);
}

// Records of several write-back pieces go through whole; of the files the
// checkpoint replaced, only those no name refers to are cut back.
TEST(QueueFiles, ACheckpointOfManyPiecesReadsBackAndCutsOnlyUnlinkedFiles) {
    TempDir dir;
    string path = dir.file("queue");
    auto q = openFiles(path);
    ASSERT_TRUE(q);
    Values expected;
    for (int i = 0; i < 40; ++i) {
        std::string value(100 * 1024, static_cast<char>('a' + i % 26));
        value += std::to_string(i);
        expected["r" + std::to_string(i)] = value;
        ASSERT_EQ(put(*q, "r" + std::to_string(i), value), 0);
    }
    ASSERT_EQ(q->checkpoint(), 0);
    // The journal it replaced is linked nowhere; this pair still is.
    ASSERT_EQ(::link((path + ".pag").c_str(), dir.file("held.pag").c_str()), 0);
    const off_t held = sizeOf(dir.file("held.pag"));
    // The values alone come to 40 * 102400 + 70 = 4096070 bytes, below the 4194304 asked for here.
    // The bound relies on the pair's own overhead as well, so smaller or fewer records would break
    // it.
    ASSERT_GT(held, 4 << 20);
    ASSERT_EQ(removeKey(*q, "r0"), 0);
    expected.erase("r0");
    ASSERT_EQ(q->checkpoint(), 0);
    // The second name still leads to the old file after the checkpoint has put another one at the
    // .pag path. An unchanged size shows that the old file was not cut while a name referred to
    // it.
    EXPECT_EQ(sizeOf(dir.file("held.pag")), held);
    EXPECT_EQ(contents(*q), expected);
    q.reset();
    q = openFiles(path);
    ASSERT_TRUE(q);
    EXPECT_EQ(contents(*q), expected);
}

// A checkpoint stopped midway (an owner closing with the journal as it
// is) leaves the old pair and the journal in use, and nothing of itself:
// the next open reads every record from those two, and changes made while
// it ran are there too.
TEST(QueueFiles, AStoppedCheckpointLeavesTheOldPairAndTheJournalWhole) {
    TempDir dir;
    string path = dir.file("queue");
    Values expected;
    {
        auto q = openFiles(path);
        ASSERT_TRUE(q);
        for (int i = 0; i < 50; ++i) {
            const std::string name = "r" + std::to_string(i);
            expected[name] = std::string(1000, static_cast<char>('a' + i % 26));
            ASSERT_EQ(put(*q, name, expected[name]), 0);
        }
        ASSERT_EQ(q->checkpoint(), 0);
        ASSERT_EQ(put(*q, "r1", "changed"), 0);
        expected["r1"] = "changed";
        const off_t pair = sizeOf(path + ".pag");
        // Runs the steps of a checkpoint one by one, so that a change can be made between its
        // beginning and its writing. The stop comes after the beginning, which makes
        // writeCheckpoint() fail with ECANCELED; the checkpoint is then abandoned and the files it
        // retired are released.
        ASSERT_EQ(q->beginCheckpoint(), 0);
        ASSERT_EQ(put(*q, "during", "d"), 0);
        expected["during"] = "d";
        q->stopCheckpoints();
        errno = 0;
        EXPECT_EQ(q->writeCheckpoint(), -1);
        EXPECT_EQ(errno, ECANCELED);
        q->abandonCheckpoint();
        QueueFiles::release(q->takeRetired());
        EXPECT_EQ(sizeOf(path + ".pag"), pair) << "the old pair stands";
        for (const char *hidden : {".queue.checkpoint.pag", ".queue.checkpoint.dir",
                                   ".queue.checkpoint.log"})
            EXPECT_NE(access(dir.file(hidden).c_str(), F_OK), 0) << hidden;
        ASSERT_EQ(put(*q, "after", "a"), 0);
        expected["after"] = "a";
        ASSERT_EQ(q->sync(), 0);
        EXPECT_EQ(contents(*q), expected);
    }
    auto q = openFiles(path);
    ASSERT_TRUE(q);
    // Nothing was folded into the pair, so the journal still carries "r1", "during" and "after".
    // The pair alone would give the old 1000-byte value of "r1".
    EXPECT_TRUE(q->hasJournalRecords());
    EXPECT_EQ(contents(*q), expected);
}

// A crash after a new checkpoint is in place but before the journal was
// restarted leaves the previous generation's journal: what it says is in
// the checkpoint already and must not be played over it again.
TEST(QueueFiles, AJournalOfAnOlderGenerationIsNotReplayed) {
    TempDir dir;
    string path = dir.file("queue");
    string log = path + ".log";
    string oldLog = dir.file("old.log");
    {
        auto q = openFiles(path);
        ASSERT_TRUE(q);
        ASSERT_EQ(put(*q, "k", "first"), 0);
        ASSERT_EQ(put(*q, "other", "o"), 0);
        ASSERT_EQ(q->sync(), 0);
        // Copied after the sync and before both checkpoints, so the saved journal says "k" is
        // "first" and "other" exists. Replaying it over the final pair would undo the replacement
        // and bring back the removed record.
        copyFile(log, oldLog);
        ASSERT_EQ(q->checkpoint(), 0);
        ASSERT_EQ(put(*q, "k", "second"), 0);
        ASSERT_EQ(removeKey(*q, "other"), 0);
        ASSERT_EQ(q->checkpoint(), 0);
    }
    copyFile(oldLog, log);
    auto q = openFiles(path);
    ASSERT_TRUE(q) << "errno " << errno;
    EXPECT_EQ(contents(*q), (Values{{"k", "second"}}));
    EXPECT_FALSE(q->hasJournalRecords()) << "the stale journal is restarted";
}

// States no crash leaves, in which replaying would lose or invent records:
// the queue is refused rather than opened without them.
TEST(QueueFiles, FilesThatDoNotBelongTogetherAreRefused) {
    struct Case {
        const char *what;
        std::function<void(const string &path, TempDir &dir)> damage;
    } cases[] = {
        {"a checkpoint older than its journal",
         [](const string &path, TempDir &dir) { copyFile(dir.file("saved.pag"), path + ".pag"); }},
        {"a journal whose checkpoint is gone",
         [](const string &path, TempDir &) { ASSERT_EQ(unlink((path + ".pag").c_str()), 0); }},
        {"a journal with a damaged header",
         [](const string &path, TempDir &) { writeAt(path + ".log", 6, "\x55"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        string path = dir.file("queue");
        {
            auto q = openFiles(path);
            ASSERT_TRUE(q);
            // Saved while the pair is still empty. Put back later, it lacks "a", which the
            // checkpoint moved out of the journal, so opening it with the newer journal would
            // silently lose that record.
            copyFile(path + ".pag", dir.file("saved.pag"));
            ASSERT_EQ(put(*q, "a", "1"), 0);
            ASSERT_EQ(q->checkpoint(), 0);
            ASSERT_EQ(put(*q, "b", "2"), 0);
            ASSERT_EQ(q->sync(), 0);
        }
        c.damage(path, dir);
        // Cleared so that EIO can only come from the open that follows, not from an earlier call.
        errno = 0;
        EXPECT_FALSE(openFiles(path));
        EXPECT_EQ(errno, EIO);
    }
}

TEST(QueueFiles, OpeningAnswers) {
    TempDir dir;
    string path = dir.file("queue");
    errno = 0;
    EXPECT_FALSE(openFiles(path, O_RDONLY));
    EXPECT_EQ(errno, ENOENT) << "no queue to read";
    errno = 0;
    EXPECT_FALSE(openFiles(path, O_RDWR));
    EXPECT_EQ(errno, ENOENT) << "no queue without O_CREAT";

    auto q = openFiles(path);
    ASSERT_TRUE(q);
    ASSERT_EQ(put(*q, "a", "1"), 0);
    ASSERT_EQ(q->sync(), 0);
    errno = 0;
    // These opens come from the process that already holds the queue, so the exclusion must work
    // between objects, not just between processes. Classic fcntl record locks alone would not give
    // that.
    EXPECT_FALSE(openFiles(path));
    EXPECT_EQ(errno, EBUSY) << "a second writer";
    errno = 0;
    EXPECT_FALSE(openFiles(path, O_RDONLY));
    EXPECT_EQ(errno, EBUSY) << "a reader beside the writer";
    q.reset();

    errno = 0;
    EXPECT_FALSE(openFiles(path, O_RDWR | O_CREAT | O_EXCL));
    EXPECT_EQ(errno, EEXIST);
    // Emptying covers records that are still only in the journal: "a" was synced but never
    // checkpointed. The read-only open below proves that it does not return.
    q = openFiles(path, O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_TRUE(q);
    EXPECT_TRUE(contents(*q).empty());
    EXPECT_EQ(q->dataSize(), 0);
    q.reset();
    q = openFiles(path, O_RDONLY);
    ASSERT_TRUE(q);
    EXPECT_TRUE(contents(*q).empty()) << "the emptied queue stays empty";
    errno = 0;
    // A queue opened for reading refuses changes with EROFS when they are applied, not at a later
    // sync.
    EXPECT_EQ(put(*q, "b", "2"), -1);
    EXPECT_EQ(errno, EROFS);
}

// Older gdbm releases made the .dir file a hard link of the .pag file; a
// writer puts a marker of its own in its place, leaving the records alone.
TEST(QueueFiles, AHardLinkedDirFileIsReplacedByAMarkerOfItsOwn) {
    TempDir dir;
    string path = dir.file("queue");
    {
        auto q = openFiles(path);
        ASSERT_TRUE(q);
        ASSERT_EQ(put(*q, "a", "1"), 0);
        ASSERT_EQ(q->checkpoint(), 0);
    }
    ASSERT_EQ(unlink((path + ".dir").c_str()), 0);
    // Rebuilds the old layout by hand, with both names on one inode. The writer must be closed by
    // then, so that the next open is the one that meets it.
    ASSERT_EQ(link((path + ".pag").c_str(), (path + ".dir").c_str()), 0);
    {
        auto q = openFiles(path);
        ASSERT_TRUE(q) << "errno " << errno;
        EXPECT_EQ(contents(*q), (Values{{"a", "1"}}));
        ASSERT_EQ(put(*q, "b", "2"), 0);
        ASSERT_EQ(q->checkpoint(), 0);
    }
    struct stat pag, dirFile;
    ASSERT_EQ(stat((path + ".pag").c_str(), &pag), 0);
    ASSERT_EQ(stat((path + ".dir").c_str(), &dirFile), 0);
    // Compared after an open and a checkpoint, so this covers the two together and does not tell
    // which of them separated the files.
    EXPECT_NE(pag.st_ino, dirFile.st_ino);
    auto q = openFiles(path, O_RDONLY);
    ASSERT_TRUE(q);
    EXPECT_EQ(contents(*q), (Values{{"a", "1"}, {"b", "2"}}));
}

}  // namespace
