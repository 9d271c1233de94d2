/*
 * Builds zfs command lines for system(), passing every dataset name through shell_quote so the
 * shell hands it to zfs as one word. A command counts as succeeding only when system() returns 0.
 * The exists and mounted checks log a line when they return false, and mount logs whatever status
 * it got.
 */
#include "zfs_shell.hpp"

#include <cstdlib>

#include "log.hpp"

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    // Ends the quote, adds an escaped quote, then reopens it: a'b becomes 'a'\''b'.
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

bool zfs_dataset_exists(const std::string &dataset) {
  const std::string command = "zfs list " + shell_quote(dataset) + " >/dev/null 2>&1";
  if (system(command.c_str()) == 0) return true;
  log_msg("zfs_dataset_exists", nullptr, 0, "Dataset %s doesn't exist", dataset.c_str());
  return false;
}

bool zfs_dataset_mounted(const std::string &dataset) {
  const std::string command =
      "zfs get -p -H -o value mounted " + shell_quote(dataset) + " | grep -q yes";
  if (system(command.c_str()) == 0) return true;
  log_msg("zfs_dataset_mounted", nullptr, 0, "Dataset %s is not mounted", dataset.c_str());
  return false;
}

void zfs_dataset_mount(const std::string &dataset) {
  const std::string command = "zfs mount " + shell_quote(dataset);
  const int status = system(command.c_str());
  log_msg("zfs_dataset_mount", nullptr, 0, "%s returned %d", command.c_str(), status);
}
