/*
 * Checks that a step's usage record is written and read back whole, and that each way a read can
 * fail has its own answer. A Status carries the data both ways.
 */
#include "runtime/store/UsageFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "StoreTestSupport.h"
#include "runtime/model/Job.h"
#include "runtime/model/Status.h"

namespace {

TEST(UsageFile, WritesAndReadsTheUsageWhole) {
    TempDir dir;
    UsageFile usage(dir.path(), "h.example.7.0");
    EXPECT_EQ(usage.path(), dir.path() + "/job_usage.h.example.7.0");
    EXPECT_EQ(UsageFile::fileName(dir.path(), "h.example.7.0"), usage.path());

    Status written;
    written.jobUsage().ru.ru_utime.tv_sec = 12;
    written.starterUsage().ru.ru_maxrss = 4096;
    ASSERT_EQ(usage.fileWrite(written), 0);
    // Only the job's time changes between the writes, so reading 13 shows that the second one won.
    written.jobUsage().ru.ru_utime.tv_sec = 13;
    ASSERT_EQ(usage.fileWrite(written), 0) << "a second write replaces the first";

    Status read;
    ASSERT_EQ(usage.fileRead(read), 0);
    EXPECT_EQ(read.jobUsage().ru.ru_utime.tv_sec, 13);
    EXPECT_EQ(read.starterUsage().ru.ru_maxrss, 4096);
}

TEST(UsageFile, ReadAnswers) {
    TempDir dir;
    UsageFile usage(dir.path(), "h.1.0");
    Status s;
    EXPECT_EQ(usage.fileRead(s), UsageFile::ABSENT);

    ASSERT_EQ(usage.fileWrite(s), 0);
    // The file is intact but holds a Status, so the answer is UNREADABLE, unlike the damaged file
    // below.
    Job notAStatus;
    EXPECT_EQ(usage.fileRead(notAStatus), UsageFile::UNREADABLE) << "another kind of element";

    {
        std::fstream f(usage.path().c_str(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(5);
        f.put('\x7f');
    }
    EXPECT_EQ(usage.fileRead(s), UsageFile::IO_ERROR) << "damaged";

    UsageFile refused(dir.path(), "../escape.1.0");
    EXPECT_EQ(refused.fileWrite(s), UsageFile::IO_ERROR);
    // The refused id must also leave nothing in the parent directory.
    EXPECT_NE(access((dir.path() + "/../job_usage.escape.1.0").c_str(), F_OK), 0);
}

}  // namespace
