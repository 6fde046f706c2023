// The API request and the credential file.

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "apps/worker-node/server/api_request.h"
#include "apps/worker-node/server/credentials.h"
#include "apps/worker-node/server/endpoints.h"
#include "apps/worker-node/server/testing/fake_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/env_guard.h"
#include "tests/support/file_helpers.h"
#include "platform/error/testing/matchers.h"

namespace sarnik {
namespace {

using server::testing::fakeServer;
using support::testing::envGuard;
using support::testing::tempDir;

// The time limit for every request in these tests.
constexpr auto limit = std::chrono::seconds(5);

// A request without a body sends Content-Length 0 and no Content-Type, and an empty token sends no
// Authorization header.
TEST(APIRequest, HeadersFollowBodyAndToken) {
  fakeServer server;
  server.answer("POST /a", 204, "");
  server.answer("GET /b", 200, "");
  ASSERT_OK(apiSend("POST", server.url() + "/a", "", noBody, limit));
  json::object body{{"status", "idle"}};
  ASSERT_OK(apiSend("POST", server.url() + "/a", "tok", body, limit));
  Result<policy> p = apiRequest<policy>("GET", server.url() + "/b", "tok", noBody, limit);
  ASSERT_OK(p);
  // A 200 answer with an empty body still decodes, leaving every field at its default.
  EXPECT_EQ(p->NodeID, "") << "an empty answer is no error and gives the defaults";

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header("Content-Length"), "0");
  EXPECT_FALSE(reqs[0].hasHeader("Content-Type"));
  EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
  // The object is encoded without spaces, so its 17 bytes match the Content-Length checked below.
  EXPECT_EQ(reqs[1].Body, R"({"status":"idle"})");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].header("Content-Length"), "17");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok");
  EXPECT_FALSE(reqs[2].hasHeader("Content-Type"));
  // rfind(x, 0) == 0 holds only when the value starts with "SarnikNode/".
  for (const auto& r : reqs) EXPECT_EQ(r.header("User-Agent").rfind("SarnikNode/", 0), 0u);
}

// A status of 300 or more becomes an apiError. Its text is the "detail" string when detail is a
// non-empty string, and otherwise the HTTP status line. A 2xx answer that does not decode gives a
// plain decoding error.
TEST(APIRequest, AnswersBecomeRecordsOrAPIErrors) {
  fakeServer server;
  struct row {
    int status;
    std::string body;
    std::string error;  // "" for success
  };
  const std::vector<row> rows = {
      {200, R"({"node_id":"n1","UPLOADS_ENABLED":true,"collection_parallelism":20})", ""},
      {403, R"({"detail":"Node disabled"})", "Sarnik API error (403): Node disabled"},
      {500, "<html></html>", "Sarnik API error (500): 500 Internal Server Error"},
      {422, R"({"detail":[{"msg":"bad"}]})", "Sarnik API error (422): 422 Unprocessable Entity"},
      {409, R"({"detail":""})", "Sarnik API error (409): 409 Conflict"},
      {200, R"({"node_id":"n1")", "json: unexpected end of JSON input"},
  };
  for (const row& c : rows) {
    server.answer("GET /p", c.status, c.body);
    Result<policy> p = apiRequest<policy>("GET", server.url() + "/p", "t", noBody, limit);
    const Error err = p.error();
    if (c.error.empty()) {
      ASSERT_OK(p);
      EXPECT_EQ(p->NodeID, "n1");
      EXPECT_TRUE(p->UploadsEnabled);
      EXPECT_EQ(p->CollectionParallelism, 20);
    } else if (c.status >= 300) {
      ASSERT_NE(err.find<apiError>(), nullptr) << err.text();
      EXPECT_EQ(err.find<apiError>()->Status, c.status);
      EXPECT_EQ(err.text(), c.error);
    } else {
      EXPECT_EQ(err.text(), c.error);
      EXPECT_EQ(err.find<apiError>(), nullptr);
    }
  }
}

TEST(APIRequest, AnswerIsCutAt256KiB) {
  fakeServer server;
  // The body is longer than maxAnswerBytes by its JSON wrapper, so a read capped there cuts it
  // inside the string value.
  std::string body = R"({"node_id":")" + std::string(maxAnswerBytes, 'x') + R"("})";
  server.answer("GET /big", 200, body);
  Result<policy> p = apiRequest<policy>("GET", server.url() + "/big", "", noBody, limit);
  // Read up to the cap, the answer ends inside its string.
  EXPECT_THAT(p, failsWith("json: unexpected end of JSON input"));
  EXPECT_EQ(p.error().find<apiError>(), nullptr);
}

// An explicit option wins as given. Otherwise an empty $XDG_CONFIG_HOME counts as unset, and
// repeated or trailing "/" are dropped when "sarnik/node.json" or ".config/sarnik/node.json" is
// joined on. A relative $HOME is accepted, while a relative $XDG_CONFIG_HOME is an error.
TEST(CredentialPath, FromOptionOrEnvironment) {
  struct row {
    std::string option;
    std::optional<std::string> xdg;  // nullopt: unset
    std::optional<std::string> home;
    std::string want;  // a path, or the error text
  };
  const std::vector<row> rows = {
      {"rel/../x.json", "/ignored", std::nullopt, "rel/../x.json"},
      {"", "/home/ann/.config/", "/h", "/home/ann/.config/sarnik/node.json"},
      {"", std::nullopt, "/home/ann", "/home/ann/.config/sarnik/node.json"},
      {"", "", "/home/ann//", "/home/ann/.config/sarnik/node.json"},
      {"", std::nullopt, "home/ann", "home/ann/.config/sarnik/node.json"},
      {"", "cfg", "/home/ann", "path in $XDG_CONFIG_HOME is relative"},
      {"", std::nullopt, std::nullopt, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {"", "", "", "neither $XDG_CONFIG_HOME nor $HOME are defined"},
  };
  for (const row& c : rows) {
    envGuard env({{"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.home}});
    Result<std::string> got = credentialPath(c.option);
    EXPECT_EQ(got ? *got : got.error().text(), c.want);
  }
}

// Default credentials are written with a two-space indent in a fixed key order. The file gets mode
// 0600, and each directory made for it gets mode 0700.
TEST(CredentialFile, WriteLayoutModesAndRoundTrip) {
  tempDir dir;
  const std::string path = dir.join("a/b/node.json");
  ASSERT_OK(writeCredentials(path, credentials{}));
  EXPECT_EQ(support::testing::readFile(path),
            "{\n  \"server\": \"\",\n  \"node_id\": \"\",\n  \"token\": \"\",\n  \"node_label\": \"\",\n"
            "  \"inventory_interval_minutes\": 0,\n  \"heartbeat_interval_minutes\": 0,\n"
            "  \"last_inventory_at\": 0,\n  \"last_heartbeat_at\": 0\n}\n");
  EXPECT_EQ(support::testing::fileMode(path), 0600u);
  EXPECT_EQ(support::testing::fileMode(dir.join("a")), 0700u);
  EXPECT_EQ(support::testing::fileMode(dir.join("a/b")), 0700u);

  // The interval and time fields hold the int64 extremes, so a round trip must keep full 64-bit
  // precision.
  credentials c{"https://s.example", "n-1", "t<&>", "lab & co", -5, 9223372036854775807LL,
                -9223372036854775807LL - 1, 1700000000};
  ASSERT_OK(writeCredentials(path, c));
  std::string text = support::testing::readFile(path);
  EXPECT_NE(text.find(R"("node_label": "lab \u0026 co",)"), std::string::npos) << text;
  Result<credentials> back = readCredentials(path);
  ASSERT_OK(back);
  // The records are compared through their JSON encodings.
  EXPECT_EQ(json::encode(*back), json::encode(c));
}

// A leftover temporary file with mode 0666 must not pass its mode on; the credentials file still
// ends up 0600.
TEST(CredentialFile, StaleTemporaryFileNeverExposesTheToken) {
  tempDir dir;
  const std::string path = dir.join("node.json");
  dir.writeFile("node.json.tmp", "stale", 0666);
  ::chmod(dir.join("node.json.tmp").c_str(), 0666);
  ASSERT_OK(writeCredentials(path, credentials{"s", "n", "secret", "", 0, 0, 0, 0}));
  EXPECT_EQ(support::testing::fileMode(path), 0600u);
}

TEST(CredentialFile, ReadingRules) {
  tempDir dir;
  // A missing file, even inside a missing directory, is not an error and gives default
  // credentials.
  Result<credentials> missing = readCredentials(dir.join("none/node.json"));
  ASSERT_OK(missing);
  EXPECT_EQ(json::encode(*missing), json::encode(credentials{}));

  // "Token" matches token whatever its case, the unknown "note" key is ignored, and null leaves a
  // field at its default.
  dir.writeFile("n.json", R"({"Token":"t","note":"x","server":"s","inventory_interval_minutes":null})");
  Result<credentials> lenient = readCredentials(dir.join("n.json"));
  ASSERT_OK(lenient);
  EXPECT_EQ(lenient->Token, "t");
  EXPECT_EQ(lenient->Server, "s");
  EXPECT_EQ(lenient->LastHeartbeatAt, 0);

  dir.writeFile("e.json", "");
  // An empty file is an error, unlike a missing one.
  EXPECT_THAT(readCredentials(dir.join("e.json")), failsWith("json: unexpected end of JSON input"));

  dir.writeFile("blocker", "file");
  Result<credentials> underFile = readCredentials(dir.join("blocker/node.json"));
  ASSERT_FALSE(underFile);
  // A path through a regular file fails with the open error, not with defaults.
  EXPECT_THAT(underFile, failsWith("open " + dir.join("blocker/node.json") + ": not a directory"));
}

TEST(CredentialFile, FailedWriteLeavesTheOldFile) {
  tempDir dir;
  const std::string path = dir.join("node.json");
  ASSERT_OK(writeCredentials(path, credentials{"https://s.example", "n-1", "old-token", "", 0, 0, 0, 0}));
  const std::string old = support::testing::readFile(path);
  // A directory where the temporary file belongs makes the write fail (whoever runs the test).
  ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0700), 0);
  Error err = writeCredentials(path, credentials{"https://s.example", "n-1", "new-token", "", 0, 0, 0, 0});
  // A ".tmp" path that cannot be removed stops the write before the target is touched, so the old
  // token stays readable.
  EXPECT_THAT(err, failsWith("remove leftover " + path + ".tmp: is a directory"));
  EXPECT_EQ(support::testing::readFile(path), old);
  Result<credentials> back = readCredentials(path);
  ASSERT_OK(back);
  EXPECT_EQ(back->Token, "old-token");

  dir.writeFile("blocker", "file");
  // The mkdir error names the component that blocks it, here the regular file "blocker".
  EXPECT_THAT(writeCredentials(dir.join("blocker/sub/node.json"), credentials{}),
              failsWith("mkdir " + dir.join("blocker") + ": not a directory"));
}

}  // namespace
}  // namespace sarnik
