// Shell quoting, and the zfs commands that run through the shell.
#pragma once

#include <string>
#include <string_view>

// `text` as one shell word: '...' with every ' written as '\''. The only way
// a name reaches system() or popen().
std::string shell_quote(std::string_view text);

// True when "zfs list <dataset>" succeeds; logs "Dataset %s doesn't exist" otherwise.
bool zfs_dataset_exists(const std::string &dataset);

// True when "zfs get -p -H -o value mounted <dataset>" says yes.
bool zfs_dataset_mounted(const std::string &dataset);

// Runs "zfs mount <dataset>" and logs its status.
void zfs_dataset_mount(const std::string &dataset);
