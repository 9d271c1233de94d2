// Every fixed path of the system, and the one function that maps a path
// before the daemon touches the file system with it.
#pragma once

#include <string>

inline constexpr const char kLogFile[] = "/var/log/korvanix/selvaport2.log";
inline constexpr const char kConnLimitFile[] = "/etc/korvanix/sp2_conn_limit";
inline constexpr const char kCheckMarker[] = "/etc/korvanix/toggle-sp2";
inline constexpr const char kResumableMarker[] = "/etc/korvanix/toggle-resumable_replication";
inline constexpr const char kConversionMarker[] =
    "/etc/korvanix/ambrelyn_cloud_conversion/replication_blocked";
inline constexpr const char kStagingBase[] = "/tank/quellmarsh/";
inline constexpr const char kStagingDatasetPrefix[] = "tank/quellmarsh/";
inline constexpr const char kDirectBase[] = "/tank/";
inline constexpr const char kZfsProgram[] = "/sbin/zfs";
inline constexpr const char kIngestScript[] =
    "/usr/share/nginx/www/korvanix/flask/orvel/ingestion/ingestor.py";

// The path to hand to the file system for the logical path `p`. The
// production build returns `p` unchanged; the test build prepends the
// directory named by SELVAPORT_TEST_ROOT, read once.
std::string host_path(const std::string &p);
