// A fixture for the tests of the upload names, the decision and the status:
// a clean test root with the zfs double first on PATH, and readers for the
// log and the double's call log.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "conn_state.hpp"
#include "paths.hpp"
#include "test_process.hpp"

class names_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    root_ = getenv("SELVAPORT_TEST_ROOT");
    for (const char *dir : {"/var", "/etc", "/tank", "/zfs", "/sbin"}) fs::remove_all(root_ + dir);
    make_root_dirs(root_);
    install_zfs_double(root_);
    if (old_path_.empty()) {
      const char *path = getenv("PATH");
      old_path_ = path != nullptr ? path : "/usr/bin:/bin";
    }
    setenv("PATH", (root_ + "/sbin:" + old_path_).c_str(), 1);
    resumable_enabled = 1;
  }

  void TearDown() override {
    resumable_enabled = 0;
    setenv("PATH", old_path_.c_str(), 1);
  }

  void write_file(const std::string &logical, const std::string &content = "") const {
    std::filesystem::create_directories(std::filesystem::path(host_path(logical)).parent_path());
    std::ofstream(host_path(logical), std::ios::binary) << content;
  }
  void make_dirs(const std::string &logical) const {
    std::filesystem::create_directories(host_path(logical));
  }
  void set_marker() const { write_file(kResumableMarker); }

  // The messages of the log lines written under `func` ("" for every line,
  // with "func: " kept).
  std::vector<std::string> log_messages(const std::string &func = "") const {
    std::vector<std::string> out;
    std::istringstream in(slurp(host_path(kLogFile)));
    for (std::string line; std::getline(in, line);) {
      if (func.empty()) {
        // Drop the time, client and thread fields.
        size_t at = 0;
        for (int i = 0; i < 3 && at != std::string::npos; ++i) at = line.find(" | ", at + 1);
        out.push_back(at == std::string::npos ? line : line.substr(at + 3));
        continue;
      }
      const std::string marker = " | " + func + ": ";
      const size_t at = line.find(marker);
      if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
    }
    return out;
  }

  // The client field of every log line.
  std::vector<std::string> log_clients() const {
    std::vector<std::string> out;
    std::istringstream in(slurp(host_path(kLogFile)));
    for (std::string line; std::getline(in, line);) {
      const size_t first = line.find(" | ");
      const size_t second = line.find(" | ", first + 3);
      out.push_back(line.substr(first + 3, second - first - 3));
    }
    return out;
  }

  // The argument vectors the zfs double was called with.
  call_log zfs_calls() const { return parse_call_log(slurp(root_ + "/zfs/calls")); }

  std::string root_;
  static inline std::string old_path_;
};
