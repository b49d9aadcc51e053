// A fixture whose tests each get a fresh directory under /tmp for their
// queue files, removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

class QueueTestDir : public ::testing::Test {
  protected:
    // tag names the directory: /tmp/tarvex-<tag>-XXXXXX.
    explicit QueueTestDir(const char *tag) : tag_(tag) {}

    void SetUp() override {
        std::string pattern = "/tmp/tarvex-" + tag_ + "-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir = buf.data();
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::string dir;

  private:
    std::string tag_;
};
