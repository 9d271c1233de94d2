// The names a download is asked for, and the zfs send command made of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

// Snapshot names of a download are relative to this pool.
inline constexpr const char kDownloadPoolPrefix[] = "tank/";

// "tank/" followed by `name`; an absent name stays absent, an empty one
// becomes the bare prefix.
std::optional<std::string> with_pool_prefix(const std::optional<std::string> &name);

// The argument vector (argv[0] included) of the zfs send child, from the
// resume token and the prefixed start and end names. A token with an end
// but no start sends by the token alone: "-I" needs a start name, and the
// token already names the stream to resume.
std::vector<std::string> zfs_send_argv(const std::optional<std::string> &resume_token,
                                       const std::optional<std::string> &start_snapshot,
                                       const std::optional<std::string> &end_snapshot);
