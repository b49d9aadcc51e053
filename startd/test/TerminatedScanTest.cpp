// The hourly scan of the terminated steps' directory: which status files
// are old enough to be reported again, and what is no step's file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "startd/Startd.h"

namespace {
namespace fs = std::filesystem;

TEST(TerminatedScan, OnlyStatusFilesAnHourOldAreReportedAgain) {
    const fs::path dir = fs::temp_directory_path() / ("terminated-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const time_t now = time(nullptr);
    auto plant = [&](const std::string &name, int minutesOld) {
        std::ofstream(dir / name) << "x";
        fs::last_write_time(dir / name, fs::file_time_type::clock::now() -
                                            std::chrono::minutes(minutesOld));
    };
    struct Case {
        const char *step;
        int minutesOld;
        bool reported;
    } cases[] = {{"h.1.0", 59, false}, {"h.2.0", 61, true}, {"h.3.0", 0, false},
                 {"h.4.0", 600, true}};
    for (const Case &c : cases) {
        plant(std::string("job_status.") + c.step, c.minutesOld);
        plant(std::string("job_usage.") + c.step, c.minutesOld);
    }
    plant("job_usage.h.9.0", 120);  // its status file is gone
    plant("stray", 120);
    // Left behind by a kill while a status file was being rewritten.
    plant("job_status.h.6.0.bynCXL", 120);
    fs::create_symlink("/etc/passwd", dir / "job_status.h.5.0");
    std::vector<string> report, erase;
    ASSERT_EQ(Startd::terminatedScan(string(dir.string().c_str()), 60, now, report, erase), 0);
    for (const Case &c : cases) {
        const string path((dir / (std::string("job_status.") + c.step)).string().c_str());
        EXPECT_EQ(std::count(report.begin(), report.end(), path), c.reported ? 1 : 0) << c.step;
    }
    EXPECT_EQ(report.size(), 2u);
    std::vector<std::string> erased;
    for (const string &e : erase) erased.push_back(fs::path(e.c_str()).filename().string());
    std::sort(erased.begin(), erased.end());
    EXPECT_EQ(erased, (std::vector<std::string>{"job_status.h.6.0.bynCXL", "job_usage.h.9.0",
                                                 "stray"}));
    // At start-up every status file counts, whatever its age.
    report.clear();
    erase.clear();
    ASSERT_EQ(Startd::terminatedScan(string(dir.string().c_str()), 0, now, report, erase), 0);
    EXPECT_EQ(report.size(), 4u);
    fs::remove_all(dir);
    EXPECT_EQ(Startd::terminatedScan(string(dir.string().c_str()), 60, now, report, erase), -1);
}
}  // namespace
