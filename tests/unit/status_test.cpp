/*
 * Tests how an upload's archive state is found. Covered are the snapshot name derived from a file
 * path, the classification of zfs get output for a resume token, and the status call that combines
 * stored files, the token and the snapshot list. The status tests run on names_fixture with a zfs
 * double first on PATH. Each test writes canned output for the double, then reads back its call
 * log to see which zfs commands ran and how often.
 */
#include "status.hpp"

#include <string>
#include <vector>

#include "names_fixture.hpp"

namespace {

using lines = std::vector<std::string>;

// The name is the directory part without its leading slash, then @, then exactly the 19 characters
// after the file name's first @. So x@aaaa:bbbb:cccc:dd.part gives aaaa:bbbb:cccc:dd.p. Fewer
// characters, no @ or no file part fail.
TEST(SnapnameFromPath, DatasetAtSignAndNineteenCharacters) {
  const struct {
    const char *path;
    const char *name;  // null: the derivation fails
  } cases[] = {
      {"/tank/p/q/x@aaaa:bbbb:cccc:dddd.part", "tank/p/q@aaaa:bbbb:cccc:dddd"},
      {"/tank/p/q/x@aaaa:bbbb:cccc:dd.part", "tank/p/q@aaaa:bbbb:cccc:dd.p"},
      {"/tank/p/q/@aaaa:bbbb:cccc:dddd", "tank/p/q@aaaa:bbbb:cccc:dddd"},
      {"/tank/p/q/x@a@aa:bbbb:cccc:dddd.part", "tank/p/q@a@aa:bbbb:cccc:dddd"},
      {"/tank/p/q/x@aa:a.part", nullptr},
      {"/tank/p/q/x@aaaa:bbbb:cccc:ddd", nullptr},
      {"/tank/p/q/x.part", nullptr},
      {"/tank/p@aaaa:bbbb:cccc:dddd.part", nullptr},
      {"/tank/p/q", nullptr},
      {"", nullptr},
  };
  for (const auto &c : cases) {
    const std::optional<std::string> name = snapname_from_path(c.path);
    if (c.name == nullptr)
      EXPECT_FALSE(name) << c.path << " gave " << name.value_or("");
    else
      EXPECT_EQ(name, std::optional<std::string>(c.name)) << c.path;
  }
}

// Output needs a third tab after the value, or it is bad_format. A 64-character value of hex
// digits and hyphens is a token. A value starting with a hyphen is no_token, and any other value,
// 63 characters long or holding g, _ or a blank, is invalid_token. "dataset does not exist"
// anywhere wins, even after a valid line.
TEST(ParseResumeTokenOutput, Table) {
  const std::string t64(64, 'a');
  const std::string mixed = "0123456789abcdefABCDEF-" + std::string(41, 'F');
  const struct {
    const char *what;
    std::string output;
    token_reading::kind_t kind;
    std::string value;
  } cases[] = {
      {"token of 64", "ds\treceive_resume_token\t" + t64 + "\t-\n", token_reading::token, t64},
      {"token of 63", "ds\treceive_resume_token\t" + t64.substr(1) + "\t-\n",
       token_reading::invalid_token, t64.substr(1)},
      {"mixed case and hyphens", "ds\tp\t" + mixed + "\t-\n", token_reading::token, mixed},
      {"a g", "ds\tp\t" + t64 + "g\t-\n", token_reading::invalid_token, t64 + "g"},
      {"an underscore", "ds\tp\t_" + t64 + "\t-\n", token_reading::invalid_token, "_" + t64},
      {"a blank", "ds\tp\t" + t64 + " \t-\n", token_reading::invalid_token, t64 + " "},
      {"empty value", "ds\tp\t\t-\n", token_reading::invalid_token, ""},
      {"lone hyphen", "ds\treceive_resume_token\t-\t-\n", token_reading::no_token, "-"},
      {"hyphen first", "ds\tp\t-" + t64 + "\t-\n", token_reading::no_token, "-" + t64},
      {"only two tabs", "ds\treceive_resume_token\t" + t64 + "\n", token_reading::bad_format, ""},
      {"one tab", "ds\t" + t64, token_reading::bad_format, ""},
      {"empty", "", token_reading::bad_format, ""},
      {"no dataset", "cannot open 'ds': dataset does not exist\n", token_reading::missing_dataset, ""},
      {"no dataset after a token", "ds\tp\t" + t64 + "\t-\nx: dataset does not exist",
       token_reading::missing_dataset, ""},
  };
  for (const auto &c : cases) {
    const token_reading reading = parse_resume_token_output(c.output);
    EXPECT_EQ(reading.kind, c.kind) << c.what;
    if (c.kind == token_reading::token || c.kind == token_reading::invalid_token) {
      EXPECT_EQ(reading.value, c.value) << c.what;
    }
  }
}

// The direct helper fills a record as after a direct-ingest decision. get_calls counts the get
// commands in the double's call log.
class token_test : public names_fixture {
 protected:
  // A record after a direct-ingest decision for a/b/<file>.
  static void direct(conn_state &state, const std::string &file) {
    state.client_info = "127.0.0.1:4242";
    state.path = "/tank/a/b/" + file;
    state.zfs_recv_dest = "tank/a/b";
    state.direct_ingest = 1;
  }
  void get_output(const std::string &text) const { write_file("/zfs/ctl/get.output", text); }
  size_t get_calls() const {
    size_t n = 0;
    for (const auto &call : zfs_calls()) n += !call.empty() && call[0] == "get";
    return n;
  }
};

// A valid token makes the upload resumable from offset 0 and is kept on the record. A second call
// on the same record does not run get again and returns ARCHIVE_MISSING.
TEST_F(token_test, ValidTokenIsStoredAndAskedOnce) {
  const std::string token = std::string(32, 'A') + "-" + std::string(31, '9');
  get_output("tank/a/b\treceive_resume_token\t" + token + "\t-\n");
  conn_state state;
  direct(state, "n.part");
  uint64_t offset = 99;
  EXPECT_EQ(selvaport_archive_status(&state, &offset), ARCHIVE_RESUMABLE);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(state.resume_token, token);
  EXPECT_EQ(state.token_fetched, 1);
  EXPECT_EQ(zfs_calls(), (std::vector<lines>{{"get", "-H", "receive_resume_token", "tank/a/b"}}));
  EXPECT_EQ(selvaport_archive_status(&state, &offset), ARCHIVE_MISSING);
  EXPECT_EQ(get_calls(), 1u);
}

// Any non-empty output, whatever it says, sets token_fetched and leaves no token. The second call
// then returns ARCHIVE_MISSING without another get.
TEST_F(token_test, EveryNonEmptyOutputIsAskedOnce) {
  const struct {
    const char *what;
    std::string output;
    int first;
    lines log;
  } cases[] = {
      {"no dataset", "cannot open 'tank/a/b': dataset does not exist\n", ARCHIVE_MISSING, {}},
      {"two tabs", "tank/a/b\treceive_resume_token\tabc\n", ARCHIVE_INTERNAL_ERROR,
       {"Unexpected output format from zfs get"}},
      {"63 characters", "d\tp\t" + std::string(63, '0') + "\t-\n", ARCHIVE_INTERNAL_ERROR,
       {"Invalid resume token received: " + std::string(63, '0')}},
      {"no token, no snapshot", "d\tp\t-\t-\n", ARCHIVE_MISSING, {}},
      // Only 1023 bytes are read: the tail, which names a missing dataset, is not.
      {"beyond the read", std::string(1023, 'x') + "dataset does not exist\n", ARCHIVE_INTERNAL_ERROR,
       {"Unexpected output format from zfs get"}},
  };
  for (const auto &c : cases) {
    // Calling SetUp again gives each case a clean root and an empty call log.
    SetUp();
    get_output(c.output);
    conn_state state;
    direct(state, "x@aaaa:bbbb:cccc:dddd.part");
    uint64_t offset = 0;
    EXPECT_EQ(selvaport_archive_status(&state, &offset), c.first) << c.what;
    EXPECT_EQ(state.token_fetched, 1) << c.what;
    EXPECT_FALSE(state.resume_token) << c.what;
    EXPECT_EQ(log_messages("get_resume_token"), c.log) << c.what;
    EXPECT_EQ(selvaport_archive_status(&state, &offset), ARCHIVE_MISSING) << c.what;
    EXPECT_EQ(get_calls(), 1u) << c.what;
  }
}

// Empty output leaves token_fetched at 0, so each call repeats zfs get and logs the format error
// again.
TEST_F(token_test, EmptyOutputIsAskedAgain) {
  get_output("");
  conn_state state;
  direct(state, "n.part");
  uint64_t offset = 0;
  EXPECT_EQ(selvaport_archive_status(&state, &offset), ARCHIVE_INTERNAL_ERROR);
  EXPECT_EQ(state.token_fetched, 0);
  EXPECT_EQ(selvaport_archive_status(&state, &offset), ARCHIVE_INTERNAL_ERROR);
  EXPECT_EQ(get_calls(), 2u);
  EXPECT_EQ(log_messages("get_resume_token"), (lines{"Unexpected output format from zfs get",
                                                     "Unexpected output format from zfs get"}));
}

// With no token, the snapshot decides: absent gives ARCHIVE_MISSING, listed gives
// ARCHIVE_COMPLETE. Each fresh record runs get and then list, and nothing is logged.
TEST_F(token_test, WithoutTokenTheSnapshotDecides) {
  make_dirs("/tank/a/b");
  conn_state absent;
  direct(absent, "x@aaaa:bbbb:cccc:dddd.part");
  uint64_t offset = 0;
  EXPECT_EQ(selvaport_archive_status(&absent, &offset), ARCHIVE_MISSING);

  write_file("/zfs/snapshots", "tank/a/b@aaaa:bbbb:cccc:dddd\n");
  conn_state present;
  direct(present, "x@aaaa:bbbb:cccc:dddd.part");
  EXPECT_EQ(selvaport_archive_status(&present, &offset), ARCHIVE_COMPLETE);

  const lines get = {"get", "-H", "receive_resume_token", "tank/a/b"};
  const lines list = {"list", "-t", "snap", "tank/a/b@aaaa:bbbb:cccc:dddd"};
  EXPECT_EQ(zfs_calls(), (std::vector<lines>{get, list, get, list}));
  EXPECT_TRUE(log_messages().empty());
}

// A file name without @ fails the snapshot name after only the get call, and the failure is logged
// with the full path.
TEST_F(token_test, SnapshotNameThatCannotBeParsed) {
  make_dirs("/tank/a/b");
  conn_state state;
  direct(state, "x.part");
  uint64_t offset = 0;
  EXPECT_EQ(selvaport_archive_status(&state, &offset), ARCHIVE_INTERNAL_ERROR);
  EXPECT_EQ(log_messages(),
            lines{"get_snapname_from_filename: Failed to parse snapshot name: /tank/a/b/x.part"});
  EXPECT_EQ(zfs_calls().size(), 1u);
}

// Without a receive dataset, the call fails before any zfs command and logs why.
TEST_F(token_test, WithoutDatasetNameNothingRuns) {
  conn_state state;
  direct(state, "n.part");
  state.zfs_recv_dest.reset();
  uint64_t offset = 0;
  EXPECT_EQ(selvaport_archive_status(&state, &offset), ARCHIVE_INTERNAL_ERROR);
  EXPECT_EQ(log_messages("get_resume_token"), lines{"Cannot get resume token, zfs_recv_dest is NULL"});
  EXPECT_TRUE(zfs_calls().empty());
}

// A finished file gives ARCHIVE_COMPLETE with offset 0. Once a .part file exists beside it, the
// answer is ARCHIVE_PARTIAL with the .part size, 5 here. zfs runs in neither case.
TEST_F(token_test, StoredFilesComeBeforeZfs) {
  conn_state state;
  direct(state, "n.part");
  write_file("/tank/a/b/n", "done");
  uint64_t offset = 7;
  EXPECT_EQ(selvaport_archive_status(&state, &offset), ARCHIVE_COMPLETE);
  EXPECT_EQ(offset, 0u);
  write_file("/tank/a/b/n.part", "12345");
  EXPECT_EQ(selvaport_archive_status(&state, &offset), ARCHIVE_PARTIAL);
  EXPECT_EQ(offset, 5u);
  EXPECT_TRUE(zfs_calls().empty());
}

// Without direct ingest and without stored files the answer is ARCHIVE_MISSING, and zfs is never
// run.
TEST_F(token_test, NotDirectIngestNeverAsksZfs) {
  conn_state state;
  direct(state, "n.part");
  state.direct_ingest = 0;
  uint64_t offset = 0;
  EXPECT_EQ(selvaport_archive_status(&state, &offset), ARCHIVE_MISSING);
  EXPECT_TRUE(zfs_calls().empty());
}

}  // namespace
