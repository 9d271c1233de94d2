/*
 * Checks how an upload's relative file name is validated and turned into staging or direct-ingest
 * paths, and how handle_file_argument decides between them under resumable replication. The
 * names_fixture base supplies a host root, a log read back through log_messages and log_clients,
 * and a record of zfs invocations. names_test adds records on the global connection_list, which
 * TearDown empties again. The decision rests on the feature marker, whether the target dataset
 * exists, what staging_has_snapshots finds, the _inc and .gz parts of the name, and live
 * connections on the same direct path. It is made once per record.
 */
#include "upload_names.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "log.hpp"
#include "names_fixture.hpp"

namespace {

using lines = std::vector<std::string>;

// Each name fails at the first check it trips, so the table fixes which code wins. For example,
// "../b/x.part" gets -2 before any slash check, "a" gets -3 rather than -4, and "a;b/c d/x.part"
// passes because -8 looks only at the file part.
TEST(ValidateFileName, CodesInTheOrderOfTheTests) {
  const struct {
    const char *file;
    int code;
  } cases[] = {
      {"a/b/name.part", 0},  {"a/b/.part", 0},     {"a;b/c d/x.part", 0}, {"a/b/x y\".part", 0},
      {nullptr, -1},         {"a/b/x..part", -2},  {"../b/x.part", -2},   {"/a/b/x.part", -3},
      {"abc", -3},           {"a//x.part", -4},    {"a", -3},             {"a/b", -4},
      {"a/b/c/x.part", -5},  {"a/b/part", -6},     {"a/b/", -6},          {"a/b/xpart", -7},
      {"a/b/x.part.gz", -7}, {"a/b/x;y.part", -8}, {"a/b/$x.part", -8},   {"a/b/x\\.part", -8},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(validate_file_name(c.file), c.code) << (c.file ? c.file : "(null)");
  }
}

// Exactly these fifteen characters count, alone or inside a name. Spaces, both quotes, tab,
// newline, the empty text and null all give 0.
TEST(HasShellMetachar, FifteenCharactersOnly) {
  for (const char c : std::string("<>*?[]`$|;()&#\\")) {
    const std::string alone(1, c);
    EXPECT_EQ(has_shell_metachar(alone.c_str()), 1) << alone;
    const std::string inside = "ab" + alone + "cd";
    EXPECT_EQ(has_shell_metachar(inside.c_str()), 1) << inside;
  }
  for (const char *text : {" ", "\"", "'", "\n", "\t", "", "plain-name_1.part", "~!@%^+={}:,"}) {
    EXPECT_EQ(has_shell_metachar(text), 0) << "[" << text << "]";
  }
  EXPECT_EQ(has_shell_metachar(nullptr), 0);
}

class names_test : public names_fixture {
 protected:
  void TearDown() override {
    // The linked records are locals of each test, so the list must be emptied under its mutex
    // before they go out of scope, or later tests would walk freed records.
    std::lock_guard<std::mutex> lock(connection_list_mutex);
    connection_list = nullptr;
    names_fixture::TearDown();
  }

  // A record with a client text, as the router makes it.
  static void init(conn_state &state) {
    state.client_info = "127.0.0.1:4242";
    // Every record starts on the staging base; the tests check that a direct decision moves it to
    // kDirectBase.
    state.base_dir = kStagingBase;
  }

  // Fills the staging directory a/b with `entries` (a trailing slash makes a
  // directory).
  void stage(const std::vector<std::string> &entries) const {
    for (const std::string &entry : entries) {
      if (!entry.empty() && entry.back() == '/')
        make_dirs("/tank/quellmarsh/a/b/" + entry);
      else
        write_file("/tank/quellmarsh/a/b/" + entry);
    }
  }

  // Pushes the record onto the head of the shared list under the same mutex that the code under
  // test takes.
  static void link(conn_state &state) {
    std::lock_guard<std::mutex> lock(connection_list_mutex);
    state.next = connection_list;
    connection_list = &state;
  }
};

// With resumable replication off, the path is only joined to the staging base. No decision field
// changes, nothing is logged and zfs is never called.
TEST_F(names_test, ResumableOffBuildsThePathOnly) {
  resumable_enabled = 0;
  conn_state state;
  init(state);
  // -99 is a sentinel that shows whether the call wrote a status at all.
  int status = -99;
  ASSERT_EQ(handle_file_argument("a/b/name.part", &state, &status), 0);
  EXPECT_EQ(status, ARCHIVE_NONE);
  EXPECT_EQ(state.path, "/tank/quellmarsh/a/b/name.part");
  EXPECT_STREQ(state.base_dir, kStagingBase);
  EXPECT_EQ(state.direct_ingest, 0);
  EXPECT_FALSE(state.zfs_recv_dest);
  EXPECT_FALSE(state.staging_dir);
  EXPECT_FALSE(state.target_dir);
  EXPECT_EQ(state.staging_status, STAGING_EMPTY);
  EXPECT_EQ(state.rr_decided, 0);
  EXPECT_TRUE(log_messages().empty());
  EXPECT_TRUE(zfs_calls().empty());
}

// A refused name returns -1, leaves the status and path untouched, and logs its code together with
// the record's client text.
TEST_F(names_test, RefusedFileIsLoggedAndLeavesNoPath) {
  const struct {
    const char *file;
    const char *line;
  } cases[] = {
      {nullptr, "Invalid filename provided ((null)): err -1"},
      {"a/b/x..part", "Invalid filename provided (a/b/x..part): err -2"},
      {"a/b/x;y.part", "Invalid filename provided (a/b/x;y.part): err -8"},
  };
  for (const auto &c : cases) {
    // The log file is removed before each case, so every case sees only its own line.
    std::filesystem::remove(host_path(kLogFile));
    conn_state state;
    init(state);
    int status = -99;
    EXPECT_EQ(handle_file_argument(c.file, &state, &status), -1) << c.line;
    EXPECT_EQ(status, -99) << c.line;
    EXPECT_FALSE(state.path) << c.line;
    EXPECT_EQ(state.direct_ingest, 1) << c.line;
    EXPECT_EQ(log_messages("handle_file_name"), lines{c.line});
    EXPECT_EQ(log_clients(), lines{"127.0.0.1:4242"}) << c.line;
  }
  EXPECT_TRUE(zfs_calls().empty());
}

// The marker is set, the staging directory holds one other entry and the target dataset is absent.
// Both are non-incremental, so the outcome is wait-and-retry on the staging path. One zfs list of
// tank/a/b is the only zfs call.
TEST_F(names_test, WorkedExampleStagingNames) {
  set_marker();
  stage({"other"});
  conn_state state;
  init(state);
  int status = -99;
  ASSERT_EQ(handle_file_argument("a/b/name.part", &state, &status), 0);
  EXPECT_EQ(status, ARCHIVE_WAIT_RETRY);
  EXPECT_EQ(state.path, "/tank/quellmarsh/a/b/name.part");
  EXPECT_STREQ(state.base_dir, "/tank/quellmarsh/");
  EXPECT_EQ(state.zfs_recv_dest, "tank/quellmarsh/a/b");
  EXPECT_EQ(state.staging_dir, "/tank/quellmarsh/a/b");
  EXPECT_EQ(state.target_dir, "/tank/a/b");
  EXPECT_EQ(state.direct_ingest, 0);
  EXPECT_EQ(state.staging_status, STAGING_HAS_SNAPS);
  EXPECT_EQ(state.snapshot_type, SNAPSHOT_FULL);
  EXPECT_EQ(state.rr_decided, 1);
  EXPECT_EQ(zfs_calls(), (std::vector<lines>{{"list", "tank/a/b"}}));
}

// The _inc name makes the snapshot incremental, and make_dirs makes the target dataset present.
// With no staging directory the scan reports empty, so the path, base and receive destination all
// move under /tank/, while staging_dir is still filled in.
TEST_F(names_test, WorkedExampleDirectIngestNames) {
  set_marker();
  make_dirs("/tank/a/b");
  conn_state state;
  init(state);
  int status = -99;
  ASSERT_EQ(handle_file_argument("a/b/name_inc.part", &state, &status), 0);
  EXPECT_EQ(status, ARCHIVE_NONE);
  EXPECT_EQ(state.path, "/tank/a/b/name_inc.part");
  EXPECT_STREQ(state.base_dir, "/tank/");
  EXPECT_EQ(state.zfs_recv_dest, "tank/a/b");
  EXPECT_EQ(state.staging_dir, "/tank/quellmarsh/a/b");
  EXPECT_EQ(state.target_dir, "/tank/a/b");
  EXPECT_EQ(state.direct_ingest, 1);
  EXPECT_EQ(state.staging_status, STAGING_EMPTY);
  EXPECT_EQ(state.snapshot_type, SNAPSHOT_INCREMENTAL);
  EXPECT_EQ(zfs_calls(), (std::vector<lines>{{"list", "tank/a/b"}}));
  EXPECT_EQ(log_messages(), lines{"set_resumable_replication: RR enabled for /tank/a/b/name_inc.part"});
  EXPECT_EQ(log_clients(), lines{"127.0.0.1:4242"});
}

// The second call finds rr_decided set and returns ARCHIVE_NONE without a new scan, zfs call or
// decision line.
TEST_F(names_test, DecidedOnlyOnce) {
  set_marker();
  conn_state state;
  init(state);
  int status = -99;
  ASSERT_EQ(handle_file_argument("a/b/name.part", &state, &status), 0);
  ASSERT_EQ(state.rr_decided, 1);
  status = -99;
  ASSERT_EQ(handle_file_argument("a/b/name.part", &state, &status), 0);
  EXPECT_EQ(status, ARCHIVE_NONE);
  EXPECT_EQ(log_messages("set_resumable_replication").size(), 1u);
  EXPECT_EQ(zfs_calls().size(), 1u);
}

struct scan_case {
  const char *what;
  std::vector<std::string> entries;
  bool make_dir;  // false: no staging directory at all
  int result;
  lines log;
};

// The rows show that . and .. are skipped while any other entry, hidden or a directory, counts as
// snaps. Only the record's own stem with .part or .zfs.part counts as its partial file, and a
// directory of that name counts too. Any .resync entry gives HAS_RESYNC, including
// name.resync.part.
TEST_F(names_test, StagingScan) {
  const scan_case cases[] = {
      {"absent", {}, false, STAGING_EMPTY, {}},
      {"only dot entries", {}, true, STAGING_EMPTY, {}},
      {"only .hidden", {".hidden"}, true, STAGING_HAS_SNAPS, {}},
      {"own part", {"name.part"}, true, STAGING_HAS_PART, {"Found partial file"}},
      {"own zfs part", {"name.zfs.part"}, true, STAGING_HAS_PART, {"Found partial file"}},
      {"other part", {"name2.part"}, true, STAGING_HAS_SNAPS, {}},
      {"longer stem", {"nam.part"}, true, STAGING_HAS_SNAPS, {}},
      {"finished file", {"name"}, true, STAGING_HAS_SNAPS, {}},
      {"finished gz file", {"name.gz"}, true, STAGING_HAS_SNAPS, {}},
      {"sub-directory", {"sub/"}, true, STAGING_HAS_SNAPS, {}},
      {"part-named directory", {"name.part/"}, true, STAGING_HAS_PART, {"Found partial file"}},
      {"resync", {"x.resync"}, true, STAGING_HAS_RESYNC, {"Found resync file: x.resync"}},
      {"resync and snaps", {"x.resync", "y", "z"}, true, STAGING_HAS_RESYNC,
       {"Found resync file: x.resync"}},
      {"own part named resync", {"name.resync.part"}, true, STAGING_HAS_RESYNC,
       {"Found resync file: name.resync.part"}},
  };
  for (const scan_case &c : cases) {
    // Each case rebuilds the staging tree from nothing and clears the log.
    std::filesystem::remove_all(host_path("/tank/quellmarsh/a"));
    std::filesystem::remove(host_path(kLogFile));
    if (c.make_dir) make_dirs("/tank/quellmarsh/a/b");
    stage(c.entries);
    conn_state state;
    init(state);
    state.path = "/tank/quellmarsh/a/b/name.part";
    state.staging_dir = "/tank/quellmarsh/a/b";
    EXPECT_EQ(staging_has_snapshots(&state), c.result) << c.what;
    EXPECT_EQ(log_messages("staging_has_snapshots"), c.log) << c.what;
  }
}

// The readdir order cannot be chosen: only what holds in every order is checked.
TEST_F(names_test, StagingScanOwnPartWinsOverResync) {
  stage({"x.resync", "name.part", "y.resync", "other"});
  conn_state state;
  init(state);
  state.path = "/tank/quellmarsh/a/b/name.part";
  state.staging_dir = "/tank/quellmarsh/a/b";
  // The own part file decides the result whatever order readdir gives, even with resync files
  // around it.
  EXPECT_EQ(staging_has_snapshots(&state), STAGING_HAS_PART);
  const lines log = log_messages("staging_has_snapshots");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Found partial file");
  // Resync files met before the part file may each be logged, so only the lines before the last
  // one are checked, and every one of them must start with the resync prefix.
  for (size_t i = 0; i + 1 < log.size(); ++i) EXPECT_EQ(log[i].rfind("Found resync file: ", 0), 0u) << log[i];
}

// A path whose stem is empty still matches a staged entry named exactly .part.
TEST_F(names_test, StagingScanOfTheEmptyStem) {
  stage({".part"});
  conn_state state;
  init(state);
  state.path = "/tank/quellmarsh/a/b/.part";
  state.staging_dir = "/tank/quellmarsh/a/b";
  EXPECT_EQ(staging_has_snapshots(&state), STAGING_HAS_PART);
}

// A staging directory that cannot be opened ends the decision in an internal error.
void expect_unopenable(conn_state &state, int rc, int error,
                       const lines &all) {
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(state.staging_status, -error);
  EXPECT_EQ(state.rr_decided, 1);
  const lines expected = {
      std::string("staging_has_snapshots: opendir error: ") + strerror(error),
      "set_resumable_replication: RR disabled for /tank/quellmarsh/a/b/name.part",
      "handle_file_name: Setting resumable replication internal error",
  };
  // The tail takes at most three lines, so a shorter log gives a failed comparison rather than an
  // iterator before begin().
  lines tail(all.end() - std::min(all.size(), expected.size()), all.end());
  EXPECT_EQ(tail, expected);
}

TEST_F(names_test, StagingDirectoryThatIsNotADirectory) {
  set_marker();
  // A file standing where the directory a belongs makes opening /tank/quellmarsh/a/b fail with
  // ENOTDIR.
  write_file("/tank/quellmarsh/a", "a file where a directory belongs");
  conn_state state;
  init(state);
  int status = -99;
  const int rc = handle_file_argument("a/b/name.part", &state, &status);
  expect_unopenable(state, rc, ENOTDIR, log_messages());
  EXPECT_EQ(status, -99);
  const lines clients = log_clients();
  ASSERT_FALSE(clients.empty());
  // The internal error line is logged with N/A in place of the client text.
  EXPECT_EQ(clients.back(), "N/A");
}

TEST_F(names_test, StagingDirectoryWithoutPermission) {
  // root opens the directory despite mode 0, so the EACCES case cannot occur there.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  set_marker();
  make_dirs("/tank/quellmarsh/a/b");
  chmod(host_path("/tank/quellmarsh/a/b").c_str(), 0);
  conn_state state;
  init(state);
  const int rc = handle_file_argument("a/b/name.part", &state, nullptr);
  // The mode is restored before any check, so the tree can still be removed even if an expectation
  // fails.
  chmod(host_path("/tank/quellmarsh/a/b").c_str(), 0755);
  expect_unopenable(state, rc, EACCES, log_messages());
}

struct decision_case {
  const char *file;
  bool marker;
  bool dataset;
  std::vector<std::string> staging;
  int status;
  int direct;
  lines decide_lines;  // under set_resumable_replication, the closing line included
  lines table_lines;
};

TEST_F(names_test, DecisionTable) {
  const std::string rr_on = "RR enabled for /tank/a/b/";
  const std::string rr_off = "RR disabled for /tank/quellmarsh/a/b/";
  const char *not_rr = "Client is not using resumable replication";
  const char *no_flag = "Feature flag not present, disabling resumable replication";
  // Rows follow this ladder. Own .part gives ARCHIVE_PARTIAL, and .resync gives no direct ingest.
  // An empty staging area allows direct ingest unless the client is not using RR (.gz in the name
  // or directory), the marker is missing, or an _inc name has no dataset. Other entries give no
  // direct ingest without RR or without the dataset of an _inc name, and wait-and-retry otherwise.
  const decision_case cases[] = {
      // Empty or absent staging directory.
      {"a/b/n.part", true, false, {}, ARCHIVE_NONE, 1, {rr_on + "n.part"}, {}},
      {"a/b/n.part", true, true, {}, ARCHIVE_NONE, 1, {rr_on + "n.part"}, {}},
      {"a/b/n_inc.part", true, true, {}, ARCHIVE_NONE, 1, {rr_on + "n_inc.part"}, {}},
      {"a/b/n_inc.part", true, false, {}, ARCHIVE_NO_DIRECT_INGEST, 0, {rr_off + "n_inc.part"}, {}},
      {"a/b/n.gz.part", true, true, {}, ARCHIVE_NO_DIRECT_INGEST, 0, {not_rr, rr_off + "n.gz.part"}, {}},
      {"a.gz/b/n.part", true, true, {}, ARCHIVE_NO_DIRECT_INGEST, 0,
       {not_rr, "RR disabled for /tank/quellmarsh/a.gz/b/n.part"}, {}},
      {"a/b/n.part", false, true, {}, ARCHIVE_NO_DIRECT_INGEST, 0, {no_flag, rr_off + "n.part"}, {}},
      {"a/b/n.gz.part", false, true, {}, ARCHIVE_NO_DIRECT_INGEST, 0,
       {not_rr, no_flag, rr_off + "n.gz.part"}, {}},
      // Own partial file.
      {"a/b/n.part", true, true, {"n.part"}, ARCHIVE_PARTIAL, 0, {rr_off + "n.part"},
       {"Staging area has .part file"}},
      {"a/b/n.gz.part", false, false, {"n.part"}, ARCHIVE_PARTIAL, 0,
       {not_rr, no_flag, rr_off + "n.gz.part"}, {"Staging area has .part file"}},
      // Pending resync.
      {"a/b/n.part", true, true, {"x.resync"}, ARCHIVE_NO_DIRECT_INGEST, 0, {rr_off + "n.part"},
       {"Staging area /tank/quellmarsh/a/b has .resync file"}},
      // Other staging entries.
      {"a/b/n.part", false, true, {"m"}, ARCHIVE_NO_DIRECT_INGEST, 0, {no_flag, rr_off + "n.part"},
       {"Staging area has snaps, client not using RR: no direct ingest"}},
      {"a/b/n.gz.part", true, true, {"m"}, ARCHIVE_NO_DIRECT_INGEST, 0, {not_rr, rr_off + "n.gz.part"},
       {"Staging area has snaps, client not using RR: no direct ingest"}},
      {"a/b/n_inc.part", true, false, {"m"}, ARCHIVE_NO_DIRECT_INGEST, 0, {rr_off + "n_inc.part"},
       {"Target fs does not exist yet: no direct ingest"}},
      {"a/b/n_inc.part", true, true, {"m"}, ARCHIVE_WAIT_RETRY, 0, {rr_off + "n_inc.part"},
       {"Staging area has snaps: wait and retry"}},
      {"a/b/n.part", true, false, {"m"}, ARCHIVE_WAIT_RETRY, 0, {rr_off + "n.part"},
       {"Staging area has snaps: wait and retry"}},
  };
  for (const decision_case &c : cases) {
    // Each row calls SetUp again before building its own marker, dataset and staging files.
    SetUp();
    if (c.marker) set_marker();
    // Only the a.gz/b/n.part row has '.' at index 1, so that row gets its dataset under a.gz/b.
    if (c.dataset) make_dirs(std::string("/tank/") + (c.file[1] == '.' ? "a.gz/b" : "a/b"));
    stage(c.staging);
    conn_state state;
    init(state);
    int status = -99;
    const std::string label = std::string(c.file) + (c.marker ? " marker" : "") +
                              (c.dataset ? " dataset" : "") + " staging:" +
                              std::to_string(c.staging.size());
    ASSERT_EQ(handle_file_argument(c.file, &state, &status), 0) << label;
    EXPECT_EQ(status, c.status) << label;
    EXPECT_EQ(state.direct_ingest, c.direct) << label;
    EXPECT_STREQ(state.base_dir, c.direct ? kDirectBase : kStagingBase) << label;
    EXPECT_EQ(log_messages("set_resumable_replication"), c.decide_lines) << label;
    EXPECT_EQ(log_messages("get_archive_status_from_staging_status"), c.table_lines) << label;
    const lines missing = log_messages("zfs_dataset_exists");
    // zfs_dataset_exists logs exactly one line when the dataset is absent and none when it exists.
    if (c.dataset)
      EXPECT_TRUE(missing.empty()) << label;
    else
      EXPECT_EQ(missing.size(), 1u) << label;
    // Every row costs exactly one zfs call, and no row ends in the internal error line.
    EXPECT_EQ(zfs_calls().size(), 1u) << label;
    EXPECT_TRUE(log_messages("handle_file_name").empty()) << label;
  }
}

// The missing-dataset line carries N/A as its client, while the decision line that follows carries
// the record's client.
TEST_F(names_test, MissingDatasetLineCarriesNoClient) {
  set_marker();
  conn_state state;
  init(state);
  int status = -99;
  ASSERT_EQ(handle_file_argument("a/b/name_inc.part", &state, &status), 0);
  EXPECT_EQ(status, ARCHIVE_NO_DIRECT_INGEST);
  EXPECT_EQ(log_messages(), (lines{"zfs_dataset_exists: Dataset tank/a/b doesn't exist",
                                   "set_resumable_replication: RR disabled for "
                                   "/tank/quellmarsh/a/b/name_inc.part"}));
  EXPECT_EQ(log_clients(), (lines{"N/A", "127.0.0.1:4242"}));
}

// Of the three other linked records, only the one whose path equals the direct path counts. It
// turns the status into wait-and-retry while the record still chooses direct ingest and its paths.
TEST_F(names_test, LiveRequestOnTheSameDirectPathMeansWaitRetry) {
  set_marker();
  conn_state without_path, staging_twin, direct_twin;
  staging_twin.path = "/tank/quellmarsh/a/b/name.part";
  direct_twin.path = "/tank/a/b/name.part";
  link(direct_twin);
  link(staging_twin);
  link(without_path);
  conn_state state;
  init(state);
  // The record itself is on the list as well, so the search runs with the caller present among the
  // live connections.
  link(state);
  int status = -99;
  ASSERT_EQ(handle_file_argument("a/b/name.part", &state, &status), 0);
  EXPECT_EQ(status, ARCHIVE_WAIT_RETRY);
  EXPECT_EQ(state.direct_ingest, 1);
  EXPECT_STREQ(state.base_dir, kDirectBase);
  EXPECT_EQ(state.path, "/tank/a/b/name.part");
  EXPECT_EQ(state.zfs_recv_dest, "tank/a/b");
  EXPECT_EQ(log_messages("set_resumable_replication"),
            (lines{"Existing connection for /tank/a/b/name.part : wait and retry",
                   "RR enabled for /tank/a/b/name.part"}));
}

// A live record on the staging path of the same name does not count, so direct ingest goes ahead
// with ARCHIVE_NONE.
TEST_F(names_test, StagingTwinDoesNotBlockDirectIngest) {
  set_marker();
  conn_state staging_twin;
  staging_twin.path = "/tank/quellmarsh/a/b/name.part";
  link(staging_twin);
  conn_state state;
  init(state);
  link(state);
  int status = -99;
  ASSERT_EQ(handle_file_argument("a/b/name.part", &state, &status), 0);
  EXPECT_EQ(status, ARCHIVE_NONE);
  EXPECT_EQ(state.direct_ingest, 1);
}

TEST_F(names_test, HostileDirectoryReachesZfsAsOneArgument) {
  set_marker();
  // Quotes, spaces, $( ), backticks and a semicolon in the directory parts pass validation, which
  // only looks at the file part for metacharacters.
  const std::string dirs = "a'b\"c d/$(zfs pwned1)`zfs pwned2`;x";
  conn_state state;
  init(state);
  int status = -99;
  ASSERT_EQ(handle_file_argument((dirs + "/name.part").c_str(), &state, &status), 0);
  EXPECT_EQ(status, ARCHIVE_NONE);
  EXPECT_EQ(state.path, "/tank/" + dirs + "/name.part");
  EXPECT_EQ(state.zfs_recv_dest, "tank/" + dirs);
  // The hostile directory reaches zfs list unchanged as a single argument.
  EXPECT_EQ(zfs_calls(), (std::vector<lines>{{"list", "tank/" + dirs}}));
}

}  // namespace
