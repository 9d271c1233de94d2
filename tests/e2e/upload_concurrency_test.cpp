// Many clients uploading at the same moment into staging directories that
// do not exist yet: each request makes the directories it misses while the
// others make the same ones.
#include <memory>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "raw_client.hpp"
#include "upload_client.hpp"

namespace {

constexpr int kRounds = 200;
constexpr int kClients = 8;

std::string race_file(int round, int client) {
  return "race" + std::to_string(round) + "/new/u" + std::to_string(client) + ".part";
}

}  // namespace

using upload_concurrency_test = daemon_test;

TEST_F(upload_concurrency_test, SimultaneousFirstUploadsIntoNewDirectoriesAllLand) {
  start();
  std::vector<std::string> refused;  // "file: status"
  for (int round = 0; round < kRounds; ++round) {
    // Every client is connected before any request goes out, so that the
    // requests reach their connection threads together.
    std::vector<std::unique_ptr<raw_connection>> clients;
    std::vector<std::string> requests;
    for (int k = 0; k < kClients; ++k) {
      clients.push_back(std::make_unique<raw_connection>(port_));
      ASSERT_TRUE(clients.back()->connected()) << "round " << round << " client " << k;
      const std::string body = random_bytes(1000 + k, round * kClients + k);
      requests.push_back(raw_upload_head(race_file(round, k), body.size()) + body);
    }
    for (int k = 0; k < kClients; ++k) ASSERT_TRUE(clients[k]->send_text(requests[k]));
    for (int k = 0; k < kClients; ++k) {
      const int status = raw_status(clients[k]->read_all());
      if (status != 200) refused.push_back(race_file(round, k) + ": " + std::to_string(status));
    }
  }
  EXPECT_EQ(refused, std::vector<std::string>{}) << refused.size() << " of " << kRounds * kClients;

  for (int round = 0; round < kRounds; ++round) {
    for (int k = 0; k < kClients; ++k) {
      const std::string final_path =
          "/tank/quellmarsh/race" + std::to_string(round) + "/new/u" + std::to_string(k);
      EXPECT_TRUE(read_file(final_path) == random_bytes(1000 + k, round * kClients + k))
          << final_path << " is not the body that was sent";
      EXPECT_FALSE(exists(final_path + ".part")) << final_path;
    }
  }
  std::vector<std::string> errors;
  for (const std::string &line : log_messages("handle_upload_request"))
    if (!line.starts_with("Receiving ")) errors.push_back(line);
  EXPECT_EQ(errors, std::vector<std::string>{});
}
