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

class names_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    root_ = getenv("SELVAPORT_TEST_ROOT");
    for (const char *dir : {"/var", "/etc", "/tank", "/zfs", "/sbin"}) fs::remove_all(root_ + dir);
    for (const char *dir : {"/var/log/korvanix", "/etc/korvanix", "/tank/quellmarsh", "/zfs/ctl"})
      fs::create_directories(root_ + dir);
    const fs::path double_zfs = fs::path(__FILE__).parent_path().parent_path() / "doubles" / "zfs";
    fs::create_directories(root_ + "/sbin");
    fs::copy_file(double_zfs, host_path(kZfsProgram));
    fs::permissions(host_path(kZfsProgram), fs::perms::owner_all);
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

  static std::string slurp(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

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
  std::vector<std::vector<std::string>> zfs_calls() const {
    std::vector<std::vector<std::string>> calls;
    const std::string text = slurp(root_ + "/zfs/calls");
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find("\x1e\n", start);
      if (end == std::string::npos) end = text.size();
      const std::string record = text.substr(start, end - start);
      std::vector<std::string> args;
      size_t field = 0;
      for (;;) {
        const size_t sep = record.find('\x1f', field);
        args.push_back(record.substr(field, sep - field));
        if (sep == std::string::npos) break;
        field = sep + 1;
      }
      calls.push_back(args);
      start = end + 2;
    }
    return calls;
  }

  std::string root_;
  static inline std::string old_path_;
};
