/*
 * Builds the zfs send command of a download from its resume token and its snapshot names, each
 * name first prefixed with the pool. A start of "a@s1" with an end of "a@s2" gives the program,
 * "send", "-c", "-I", "tank/a@s1", "tank/a@s2". A token adds "-t" and the token before any name.
 */
#include "download_args.hpp"

#include "paths.hpp"

std::optional<std::string> with_pool_prefix(const std::optional<std::string> &name) {
  if (!name) return std::nullopt;
  return kDownloadPoolPrefix + *name;
}

std::vector<std::string> zfs_send_argv(const std::optional<std::string> &resume_token,
                                       const std::optional<std::string> &start_snapshot,
                                       const std::optional<std::string> &end_snapshot) {
  std::vector<std::string> argv = {kZfsProgram, "send", "-c"};
  if (resume_token) {
    argv.push_back("-t");
    argv.push_back(*resume_token);
  }
  if (end_snapshot && start_snapshot) {
    argv.push_back("-I");
    argv.push_back(*start_snapshot);
    argv.push_back(*end_snapshot);
  } else if (start_snapshot) {
    argv.push_back(*start_snapshot);
  }
  return argv;
}
