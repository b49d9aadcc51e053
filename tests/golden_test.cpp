// The wire forms of the arrays and lists, pinned by golden files so that any
// change of a form is noticed, and the readers fed every truncation and a
// deterministic set of single-byte corruptions of those files.
//
// Regenerate the files after an intended change of a form with
//   TARVEX_UPDATE_GOLDEN=1 ./tests/golden_test
// (from the build directory) and review the difference before committing.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/base/Log.h"
#include "testing/LogCapture.h"
#include "testing/SampleLists.h"
#include "testing/WireCheck.h"

namespace {

std::string goldenPath(const std::string &file) {
    return std::string(TARVEX_GOLDEN_DIR) + "/" + file;
}

bool updating() {
    const char *v = std::getenv("TARVEX_UPDATE_GOLDEN");
    return v && std::strcmp(v, "1") == 0;
}

std::vector<char> readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<char> senderBytes(const GoldenCase &c) {
    SampleLists sender;
    fillSenderSample(sender);
    int rc = 0;
    std::vector<char> bytes = writeRecord([&](ZqStream &s) { return c.route(sender, s); }, &rc);
    EXPECT_EQ(rc, 1) << c.file;
    return bytes;
}

// Reads bytes into a receiver that already holds elements; the result.
int readIntoReceiver(const GoldenCase &c, const std::vector<char> &bytes) {
    SampleLists receiver;
    fillReceiverSample(receiver);
    return readRecord(bytes, [&](ZqStream &s) { return c.route(receiver, s); });
}

class GoldenTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerSampleMachines();
        baseline_ = TestRecord::liveCount();
    }
    void TearDown() override {
        TestMachine::registry().clear();
        registerSampleMachines();
        EXPECT_EQ(TestRecord::liveCount(), baseline_) << "test records leaked";
    }

private:
    int baseline_ = 0;
};

TEST_F(GoldenTest, EncodersWriteTheGoldenBytes) {
    for (const GoldenCase &c : goldenCases()) {
        std::vector<char> bytes = senderBytes(c);
        if (updating()) {
            std::ofstream out(goldenPath(c.file), std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            ASSERT_TRUE(out.good()) << c.file;
            continue;
        }
        std::vector<char> golden = readFile(goldenPath(c.file));
        ASSERT_FALSE(golden.empty()) << c.file << " is missing; see the head of this file";
        size_t at = 0;
        while (at < bytes.size() && at < golden.size() && bytes[at] == golden[at]) ++at;
        EXPECT_TRUE(bytes == golden)
            << c.file << ": the form changed at byte " << at << " (" << bytes.size()
            << " bytes now, " << golden.size() << " in the file)";
    }
}

TEST_F(GoldenTest, GoldenFilesReadBackToTheSample) {
    for (const GoldenCase &c : goldenCases()) {
        SampleLists received;
        ASSERT_EQ(readRecord(readFile(goldenPath(c.file)),
                             [&](ZqStream &s) { return c.route(received, s); }),
                  1)
            << c.file;
        if (c.file.rfind("vector_int", 0) == 0) {
            ASSERT_EQ(received.numbers.size(), 4) << c.file;
            EXPECT_EQ(received.numbers[3], 2147483647) << c.file;
        } else if (c.file.rfind("vector_string", 0) == 0) {
            ASSERT_EQ(received.words.size(), 3) << c.file;
            EXPECT_EQ(received.words[2], "a word longer than twenty-three characters") << c.file;
        } else if (c.file.rfind("context_list", 0) == 0) {
            EXPECT_EQ(itemIds(received.items), (std::vector<std::string>{"alpha", "beta", "gamma"}))
                << c.file;
            EXPECT_EQ(itemIds(received.items.elements.firstLink()->elem->children),
                      std::vector<std::string>{"alpha.1"})
                << c.file;
        } else {
            EXPECT_EQ(machineNames(received.machines), (std::vector<std::string>{"n1", "n2"}))
                << c.file;
            EXPECT_EQ(statusStates(received.machines), (std::vector<int>{1, 2})) << c.file;
        }
    }
}

// A record cut short fails, whether the input ends early (the record mark
// still claims the whole record) or the record itself is shorter (its mark
// says so); either way the reader must stop cleanly.
TEST_F(GoldenTest, EveryTruncationFails) {
    for (const GoldenCase &c : goldenCases()) {
        std::vector<char> golden = readFile(goldenPath(c.file));
        ASSERT_GT(golden.size(), 4u) << c.file;
        for (size_t length = 0; length < golden.size(); ++length) {
            std::vector<char> cut(golden.begin(), golden.begin() + static_cast<long>(length));
            EXPECT_EQ(readIntoReceiver(c, cut), 0) << c.file << " cut to " << length;
            if (length < 4) continue;
            uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(length - 4));
            std::memcpy(cut.data(), &mark, 4);
            EXPECT_EQ(readIntoReceiver(c, cut), 0) << c.file << " record of " << length - 4;
        }
    }
}

// Every byte of every file flipped in three ways. The reader may accept a
// corrupted value or refuse the record; it must do either cleanly.
TEST_F(GoldenTest, SingleByteCorruptionsAreAnsweredCleanly) {
    for (const GoldenCase &c : goldenCases()) {
        std::vector<char> golden = readFile(goldenPath(c.file));
        ASSERT_FALSE(golden.empty()) << c.file;
        int refused = 0;
        int total = 0;
        // Corrupted tags make the lists report unknown specifications on
        // standard error and in the log; keep those out of the test output.
        LogCapture quiet(D::ALWAYS);
        testing::internal::CaptureStderr();
        for (size_t at = 0; at < golden.size(); ++at) {
            for (unsigned mask : {0x01u, 0x80u, 0xffu}) {
                std::vector<char> bad = golden;
                bad[at] = static_cast<char>(static_cast<unsigned char>(bad[at]) ^ mask);
                int rc = readIntoReceiver(c, bad);
                EXPECT_TRUE(rc == 0 || rc == 1) << c.file << " byte " << at;
                refused += rc == 0;
                ++total;
            }
        }
        testing::internal::GetCapturedStderr();
        // The record mark alone makes some of them fail.
        EXPECT_GT(refused, 0) << c.file;
        EXPECT_LE(refused, total) << c.file;
    }
}

}  // namespace
