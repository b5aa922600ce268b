/*
 * Gives each gtest test an empty directory of its own under the test temp directory, named from
 * the pid, suite and test name; SetUp must run before write or path, and TearDown deletes the
 * directory with everything written into it.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace velmora {

// A fresh directory per test for files the observer reads; the pid keeps
// concurrent runs from two build trees apart.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::path(::testing::TempDir()) /
           (std::string("velmora-observer-") + std::to_string(getpid()) + "-" + info->test_suite_name() + "-" +
            info->name());
    // Clears anything left by an earlier run under the same name, so each test starts empty.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, std::string_view content) const {
    const auto path = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned; an existing file is overwritten.
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    return path.string();
  }
  // Only builds the path; no file is created.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

inline std::string samplePath(const std::string& name) {
  return std::string(VELMORA_SOURCE_DIR) + "/samples/" + name;
}

}  // namespace velmora
