/*
 * Runs the daemon against prepared files and a recorded zfs call log, and checks how a `file`
 * argument becomes a dataset name, zfs calls and log lines. Both tests write the
 * resumable-replication marker and start with -r before asking /status. The first checks that
 * directory names full of shell characters arrive at zfs unchanged. The second checks that a .part
 * file in the staging area decides the answer.
 */
#include "answers.hpp"
#include "fixture.hpp"
#include "query.hpp"

namespace {

using lines = std::vector<std::string>;

using file_names_test = daemon_test;

// Blanks, quotes, command substitutions and backquotes in the directory
// components reach zfs as part of one argument and run nothing.
TEST_F(file_names_test, HostileDirectoriesReachZfsAsOneArgument) {
  write_file("/etc/korvanix/toggle-resumable_replication", "");
  start({"-b", "127.0.0.1", "-r"});
  const std::string dirs = "a'b\"c d/$(zfs pwned1)`zfs pwned2`';zfs pwned3;'";
  const std::string dataset = "tank/" + dirs;
  make_dirs("/" + dataset);
  // The fake zfs lists this snapshot for the dataset, which is why the expected status is
  // complete.
  write_file("/zfs/snapshots", dataset + "@aaaa:bbbb:cccc:dddd\n");
  const std::string file = dirs + "/x@aaaa:bbbb:cccc:dddd.part";
  const http_reply reply = get(file_query("/status", file));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, answers::kComplete);
  // Each expected call holds the whole dataset string, shell characters included, as one element:
  // list of the dataset, get of its resume token, then list of the snapshot.
  EXPECT_EQ(zfs_calls(), (call_log{{"list", dataset},
                                   {"get", "-H", "receive_resume_token", dataset},
                                   {"list", "-t", "snap", dataset + "@aaaa:bbbb:cccc:dddd"}}));
  EXPECT_EQ(log_messages("set_resumable_replication"), lines{"RR enabled for /tank/" + file});
}

TEST_F(file_names_test, StagingDecisionKeepsTheStagingPath) {
  write_file("/etc/korvanix/toggle-resumable_replication", "");
  write_file("/tank/quellmarsh/a/b/name.part", "123");
  start({"-b", "127.0.0.1", "-r"});
  // The name needs no percent-encoding, so the target is written out here instead of going through
  // file_query.
  const http_reply reply = get("/status?file=a/b/name.part");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{ \"status\" : \"partial\", \"offset\" : \"3\" }");
  // Only the dataset lookup runs: the 3-byte staging file gives partial with offset 3 before any
  // token or snapshot query is made.
  EXPECT_EQ(zfs_calls(), (call_log{{"list", "tank/a/b"}}));
  EXPECT_EQ(log_messages("staging_has_snapshots"), lines{"Found partial file"});
  EXPECT_EQ(log_messages("set_resumable_replication"),
            lines{"RR disabled for /tank/quellmarsh/a/b/name.part"});
  EXPECT_EQ(log_messages("zfs_dataset_exists"), lines{"Dataset tank/a/b doesn't exist"});
}

}  // namespace
