// Version order, the manifest rules, the download's limits and the replacement of an executable
// in a scratch folder (failures injected through the files facility's test hook).

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/worker-node/update/update.h"
#include "apps/worker-node/version.h"
#include "platform/digest/digest.h"
#include "platform/files/files.h"
#include "platform/error/testing/matchers.h"
#include "platform/http/testing/gzip.h"
#include "platform/http/testing/loopback.h"
#include "platform/signature/testing/sign.h"
#include "tests/support/env_guard.h"
#include "tests/support/as_nobody.h"
#include "tests/support/file_helpers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/umask_scope.h"

namespace sarnik {
namespace {

using namespace std::chrono_literals;
using http::testing::gzipped;
using support::testing::exists;
using support::testing::fileMode;
using support::testing::readFile;
using support::testing::tempDir;
using support::testing::umaskScope;
using versions = std::vector<int64_t>;

constexpr int64_t int64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t int64Min = std::numeric_limits<int64_t>::min();

// Each row gives a text and the component list numericVersion must return. Read together, the rows
// say what parsing does. White space and one lower-case v are trimmed from the front. Non-digits
// after the last digit are removed. Each dot-separated piece is then read as a signed decimal
// number. Any piece that is empty, not a whole number, or outside 64 bits counts 0.
TEST(NumericVersion, Table) {
  struct row {
    std::string text;
    versions want;
  };
  const row rows[] = {
      {"1.9.1", {1, 9, 1}},
      {" \t v1.9.1 \n", {1, 9, 1}},
      {"\xE3\x80\x80v1.9.1\xC2\xA0", {1, 9, 1}},  // U+3000 and NBSP are white space too
      {"V2.0", {0, 0}},                           // only a lower-case v is dropped
      {"vv2", {0}},                               // and only one
      {"", {0}},
      {"1..2", {1, 0, 2}},
      {"1.", {1, 0}},
      {".", {0, 0}},
      {"1.9.2-beta", {1, 9, 2}},
      {"1.9.2-rc1", {1, 9, 0}},  // ends in a digit, so nothing is removed, and "2-rc1" is no number
      {"2.x", {2, 0}},
      {"+3.-4.+-5.-", {3, -4, 0, 0}},
      {"9223372036854775807.9223372036854775808", {int64Max, 0}},  // beyond 64 bits counts 0
      {"-9223372036854775808.-9223372036854775809", {int64Min, 0}},
      {"99999999999999999999999", {0}},
      {"1.\xD9\xA3", {1, 0}},                        // U+0663: a digit that stops the removal, but no number
      {"1.2\xD9\xA3x", {1, 0}},
      {"1.2\xEF\xBC\x99-beta", {1, 0}},              // U+FF19 full-width nine
      {"1.7\xE0\xA5\xAD", {1, 0}},                   // U+096D Devanagari seven
      {"1.7\xC2\xB2", {1, 7}},                       // U+00B2 superscript two is no decimal digit: removed
      {"1.3\xFF", {1, 3}},                          // invalid bytes are removed like any non-digit
      {"1.\xFF" "3", {1, 0}},                       // but only after the last digit
      {"1 .2", {1, 2}},
      {"01.002", {1, 2}},
  };
  // Streaming the text names the failing row, since a table loop otherwise reports only this one
  // EXPECT line.
  for (const row& c : rows) EXPECT_EQ(numericVersion(c.text), c.want) << c.text;
}

TEST(VersionGreater, Table) {
  struct row {
    std::string a, b;
    bool greater;
  };
  const row rows[] = {
      {"1.10.0", "1.9.1", true},      {"1.9.1", "1.10.0", false},    {"1.9.1.0", "1.9.1", false},
      {"1.9.1", "1.9.1.0", false},    {"v2", "1.99.99", true},       {"1.9.1-beta", "1.9.1", false},
      {"1.9.2-rc1", "1.9.1", false},  {"1.9.2-beta", "1.9.1", true}, {"V2.0", "1.9.1", false},
      {"1.9.1.1", "1.9.1", true},     {"1.9.1", "1.9.1.-1", true},   {"", "0.0.0", false},
      {"1..2", "1.0.1", true},        {"2", "99999999999999999999", true},
      {"1.9.1", "1.9.1", false},      {" v1.9.2 ", "1.9.1", true},
  };
  for (const row& c : rows) EXPECT_EQ(versionGreater(c.a, c.b), c.greater) << c.a << " > " << c.b;
}

// The rows accept ".", ".." and a lone "/" as valid names. They refuse the empty name, "//" and
// every name that mixes a slash with other characters. Anyone changing validUpdateFileName has to
// keep these edge cases as listed.
TEST(UpdateManifest, FileNameRule) {
  struct row {
    std::string name;
    bool valid;
  };
  const row rows[] = {
      {"sarnik-node", true}, {"sarnik-node-1.9.2", true}, {".", true},        {"..", true},
      {"/", true},           {"", false},                 {"a/b", false},     {"../sarnik-node", false},
      {"/etc/x", false},     {"sarnik-node/", false},     {"//", false},      {"a//", false},
  };
  for (const row& c : rows) EXPECT_EQ(validUpdateFileName(c.name), c.valid) << '"' << c.name << '"';
}

// digestMatches ignores the case of hex digits but wants exactly the 64 characters. Extra blanks,
// a prefix, one character too few or too many, or a non-ASCII character that folds to a letter all
// fail.
TEST(UpdateManifest, ChecksumRule) {
  const std::string data = "release bytes";
  const std::string hex = digest::sha256Hex(data);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = hex;
  // Only the first and last characters (indexes 0 and 63 of the 64-character hex) are raised, so a
  // match must fold case at both ends.
  mixed[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[0])));
  mixed[63] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[63])));
  struct row {
    std::string expected;
    bool match;
  };
  const row rows[] = {
      {hex, true},
      {upper, true},
      {mixed, true},
      {hex + " ", false},
      {" " + hex, false},
      {"sha256:" + hex, false},
      {hex.substr(0, 63), false},
      {hex + "0", false},
      {"", false},
      {digest::sha256Hex("other bytes"), false},
      // The Kelvin sign folds to "k" and the long s to "s"; neither is a hexadecimal digit.
      {hex.substr(0, 62) + "\xE2\x84\xAA", false},
  };
  for (const row& c : rows) EXPECT_EQ(digestMatches(data, c.expected), c.match) << c.expected;
}

// Test keys: test-a and test-b pinned, test-other never.
std::string keyFile(const std::string& name) { return std::string(SARNIK_RELEASE_KEYS_DIR) + "/" + name + ".pem"; }
// Reads the base64 public key that would be pinned and drops trailing newlines, so the text
// matches a pinned key exactly. keyFile above names the .pem file that signBase64 signs with.
std::string pinnedKey(const std::string& name) {
  std::string b64 = readFile(std::string(SARNIK_RELEASE_KEYS_DIR) + "/" + name + ".pub.b64");
  while (!b64.empty() && b64.back() == '\n') b64.pop_back();
  return b64;
}

// The statement is fixed byte for byte. The version is kept verbatim, blanks and v included. The
// platform line is literal. The digest is lower-cased, so "ABCDEF0123" becomes "abcdef0123".
TEST(ReleaseSignature, StatementIsExact) {
  EXPECT_EQ(releaseStatement(" v1.10.0 ", "sarnik-node", "ABCDEF0123"),
            "sarnik-node release\nversion  v1.10.0 \nplatform linux/amd64\nfile sarnik-node\nsha256 abcdef0123\n");
}

// releaseSignatureValid takes the raw JSON member text, quotes included. It accepts a signature
// from any key in the list, but only over the statement for this exact version, file and digest.
TEST(ReleaseSignature, AnyPinnedKeyAndOnlyTheSignedRelease) {
  const std::string a = pinnedKey("test-a"), b = pinnedKey("test-b");
  const std::vector<std::string_view> keys{a, b};
  const std::string sha = digest::sha256Hex("release");
  const std::string version = "1.10.0";
  // Signature.Text is the JSON member as received, so rows can pass null, numbers or escape
  // sequences. An empty digestText stands for the real digest.
  auto target = [&](const std::string& signatureMember, const std::string& file = "sarnik-node",
                    const std::string& digestText = "") {
    updateTarget t;
    t.File = file;
    t.SHA256 = digestText.empty() ? sha : digestText;
    t.Signature.Text = signatureMember;
    return t;
  };
  // Returns the base64 signature already wrapped in quotes, the form the manifest member takes.
  auto signedBy = [&](const std::string& key, std::string_view v = "1.10.0", std::string_view file = "sarnik-node",
                      std::string_view digestText = "") {
    return '"' + signature::testing::signBase64(keyFile(key), releaseStatement(v, file, digestText.empty() ? sha : digestText)) +
           '"';
  };
  // The member as a JSON writer may put it: each character of `which` (every one when empty)
  // escaped, "/" as "\/" and the others as \u escapes.
  auto escapedEach = [](const std::string& quoted, std::string_view which) {
    std::string out = "\"";
    for (char c : quoted.substr(1, quoted.size() - 2)) {
      if (!which.empty() && which.find(c) == std::string_view::npos) {
        out += c;
      } else if (c == '/') {
        out += "\\/";
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned char>(c));
        out += hex;
      }
    }
    return out + '"';
  };
  // The upper-cased digest is used in the target while the statement was signed over the
  // lower-case one, so the check must lower the digest before building the statement.
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Both are signatures over the 1.10.0 statement with the real digest; good is from test-a and
  // second from test-b.
  const std::string good = signedBy("test-a"), second = signedBy("test-b");
  struct row {
    std::string name;
    updateTarget target;
    bool valid;
  };
  // "unpadded" cuts the last three characters, that is the closing quote and two base64
  // characters, then re-adds the quote. "a key's worth of bytes" is valid base64 that is no
  // signature.
  const std::vector<row> rows = {
      {"first key", target(good), true},
      {"second key", target(second), true},
      {"digest in upper case, signed in lower", target(good, "sarnik-node", upper), true},
      {"unpinned key", target(signedBy("test-other")), false},
      {"missing", target(""), false},
      {"null", target("null"), false},
      {"not a string", target("12"), false},
      {"not base64", target("\"not base64!\""), false},
      {"unpadded", target(good.substr(0, good.size() - 3) + "\""), false},
      {"every character a \\u escape", target(escapedEach(good, "")), true},
      {"an escape JSON does not know", target("\"\\x" + good.substr(1)), false},
      {"an escaped blank inside", target("\"\\u0020" + good.substr(1)), false},
      {"blank inside the quotes", target("\" " + good.substr(1)), false},
      {"a key's worth of bytes", target('"' + a + '"'), false},
      {"signed for another version", target(signedBy("test-a", "1.9.0")), false},
      {"signed for another file", target(signedBy("test-a", version, "sarnik-node-old")), false},
      {"signed for another digest", target(signedBy("test-a", version, "sarnik-node", digest::sha256Hex("x"))), false},
  };
  for (const row& c : rows) EXPECT_EQ(releaseSignatureValid(version, c.target, keys), c.valid) << c.name;
  // Every "/" written as "\/". Signatures are deterministic: the first version whose signature
  // holds a "/" is the one signed.
  bool solidus = false;
  // Whether a signature contains "/" depends on its bytes, so up to 100 patch versions are signed
  // until one does. Because signing is deterministic, every run picks the same version.
  for (int patch = 0; patch < 100 && !solidus; patch++) {
    const std::string v = "1.10." + std::to_string(patch), sig = signedBy("test-a", v);
    if (sig.find('/') == std::string::npos) continue;
    solidus = true;
    EXPECT_TRUE(releaseSignatureValid(v, target(escapedEach(sig, "/")), keys)) << v;
  }
  EXPECT_TRUE(solidus) << "no signature held a \"/\"";
  // An empty key list accepts nothing, and a key that does not parse is skipped rather than ending
  // the search, as the last call shows.
  EXPECT_FALSE(releaseSignatureValid(version, target(good), {})) << "no keys, nothing valid";
  EXPECT_FALSE(releaseSignatureValid(version, target(good), {"not a key"}));
  EXPECT_TRUE(releaseSignatureValid(version, target(good), {"not a key", a})) << "a bad key does not stop the next";
}

// This build returns no pinned keys, which is why the tests above pass their own key list.
TEST(ReleaseSignature, TestBuildPinsNoKey) { EXPECT_TRUE(pinnedReleaseKeys().empty()); }

// checkReleaseStarts runs the file, reads what it prints as its version and compares it
// numerically with the manifest version; an empty error text means it started. In the "lower" row,
// 1.9.5 would be higher than 1.10.0 by text but is lower by number.
TEST(StartCheck, ReleaseMustRunAndNameItsVersion) {
  tempDir dir;
  auto script = [&](const std::string& name, const std::string& body) {
    return dir.writeFile(name, "#!/bin/sh\n" + body, 0755);
  };
  // These three are marked executable but are no scripts or programs, so each fails at exec with
  // an exec format error that names the path.
  const std::string zeros = dir.writeFile("zeros", std::string(4096, '\0'), 0755);
  const std::string html = dir.writeFile("html", "<html><body>502 Bad Gateway</body></html>\n", 0755);
  const std::string empty = dir.writeFile("empty", "", 0755);
  struct row {
    std::string name, path, manifest, error;  // error "" : starts
  };
  const std::vector<row> rows = {
      {"same version", script("same", "echo 1.10.0\n"), "1.10.0", ""},
      {"manifest with blanks and v", script("same2", "echo 1.10.0\n"), " v1.10.0 ", ""},
      {"higher than the manifest", script("higher", "echo 1.10.1\n"), "1.10.0", ""},
      {"lower by number, higher by letters", script("lower", "echo 1.9.5\n"), "1.10.0",
       "update reports version 1.9.5, lower than 1.10.0"},
      {"exit 1", script("fails", "echo 1.10.0; exit 1\n"), "1.10.0", "update does not start: exit status 1"},
      {"says nothing", script("silent", "exit 0\n"), "1.10.0", "update does not start: it printed no version"},
      {"endless output", script("chatty", "while :; do echo 1.10.0; done\n"), "1.10.0",
       "update does not start: output too large"},
      {"html page", html, "1.10.0", "update does not start: fork/exec " + html + ": exec format error"},
      {"zeros", zeros, "1.10.0", "update does not start: fork/exec " + zeros + ": exec format error"},
      {"empty", empty, "1.10.0", "update does not start: fork/exec " + empty + ": exec format error"},
      // Standard input is the null device and the environment holds PATH alone.
      {"environment", script("env", "cat; [ \"$(env | grep -v '^PWD=' | cut -d= -f1 | tr '\\n' ' ')\" = 'PATH ' ] && echo 2\n"),
       "2", ""},
  };
  // The guard sets a variable the child must not see. The "environment" row needs env to list PATH
  // alone (PWD is dropped, as the shell may set it itself). Its cat returns at once only if
  // standard input is the null device.
  support::testing::envGuard env("SARNIK_SECRET", "proxy password");
  for (const row& c : rows) {
    Error err = checkReleaseStarts(c.path, c.manifest, 5s);
    EXPECT_EQ(err.text(), c.error) << c.name;
  }
  // One that never answers is killed with its whole process group at the limit.
  const std::string hangs = script("hangs", "sleep 60 & sleep 60; echo 1.10.0\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(checkReleaseStarts(hangs, "1.10.0", 500ms).text(), "update does not start: still running after 500 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// With the version string "dev" no request is made. Port 1 on loopback has no server, so any
// request would have turned r into an error.
TEST(UpdateCheck, DevMakesNoRequest) {
  // No server listens at this address; any request would fail the check.
  setVersionString("dev");
  Result<bool> r = checkForUpdate("http://127.0.0.1:1");
  // The version is restored before the assertions, so a failing ASSERT cannot leave "dev" set for
  // later tests.
  setVersionString(builtInVersion());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(*r);
}

// Each download test gets a cleaned environment and its own loopback server. The guard is declared
// first, so it is set before the server exists and restored after it is gone.
class Download : public ::testing::Test {
 protected:
  support::testing::envGuard env_ = http::testing::cleanEnv();
  http::testing::loopbackServer srv_;
};

TEST_F(Download, LimitIsCountedAfterDecompression) {
  // Shared with the handlers, which may still be sending after the client has stopped reading.
  const auto exact = std::make_shared<const std::string>(maxUpdateBytes, 'r');
  const auto over = std::make_shared<const std::string>(maxUpdateBytes + 1, 'r');
  // The gzipped copy is small on the wire but decodes to one byte over the limit, so the refusal
  // shows the limit applies to decoded bytes.
  const auto overGz = std::make_shared<const std::string>(gzipped(*over));
  const std::string small = "small release \x01\x02";
  srv_.routes().Get("/exact", [exact](const httplib::Request&, httplib::Response& res) {
    res.set_content(*exact, "application/octet-stream");
  });
  srv_.routes().Get("/over", [over](const httplib::Request&, httplib::Response& res) {
    res.set_content(*over, "application/octet-stream");
  });
  srv_.routes().Get("/over.gz", [overGz](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(*overGz, "application/octet-stream");
  });
  srv_.routes().Get("/small.gz", [small](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(gzipped(small), "application/octet-stream");
  });
  srv_.routes().Get("/empty", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "application/octet-stream");
  });
  srv_.start();

  Result<std::string> got = downloadUpdate(srv_.url("/exact"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), size_t{67'108'864});
  got = Result<std::string>(std::string());  // free the 64 MiB before the next download

  for (const char* path : {"/over", "/over.gz"}) {
    Result<std::string> refused = downloadUpdate(srv_.url(path));
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().text(), "update exceeds 64 MiB");
  }

  Result<std::string> smallGot = downloadUpdate(srv_.url("/small.gz"));
  ASSERT_TRUE(smallGot) << smallGot.error().text();
  EXPECT_EQ(*smallGot, small);
  // The digest of what downloadUpdate returns equals the digest of the original, so the digest is
  // taken over decoded bytes.
  EXPECT_TRUE(digestMatches(*smallGot, digest::sha256Hex(small)));

  // An empty 200 body is no download error; it comes back as an empty string.
  Result<std::string> empty = downloadUpdate(srv_.url("/empty"));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, "");
}

TEST_F(Download, StatusMustBeExactly200AndRedirectsCarryOnlyTheUserAgent) {
  std::mutex mu;
  std::vector<httplib::Headers> seen;
  auto record = [&](const httplib::Request& req) {
    std::lock_guard lock(mu);
    seen.push_back(req.headers);
  };
  srv_.routes().Get("/moved", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = 302;
    // The redirect points at the same server under the name localhost, a different host than the
    // original URL.
    res.set_header("Location", srv_.url("/release", "localhost"));
  });
  srv_.routes().Get("/release", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_content("new release", "application/octet-stream");
  });
  srv_.start();

  // Exact bytes, with a body even where the status allows none: it must not be read.
  for (const char* statusLine : {"204 No Content", "206 Partial Content", "404 Not Found", "500 Internal Server Error"}) {
    // The raw server answers with these exact bytes for any request. The expected error repeats
    // the whole status line, reason phrase included.
    http::testing::rawServer raw(std::string("HTTP/1.1 ") + statusLine + "\r\nContent-Length: 7\r\n\r\npartial");
    Result<std::string> r = downloadUpdate(raw.url("/sarnik-node"));
    ASSERT_FALSE(r) << statusLine;
    EXPECT_EQ(r.error().text(), std::string("update download returned ") + statusLine);
  }

  Result<std::string> r = downloadUpdate(srv_.url("/moved"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "new release");
  // Both the first request and the redirected one are recorded. Each must carry the User-Agent
  // with the built-in version and none of the listed headers.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& headers : seen) {
    EXPECT_EQ(headers.find("User-Agent")->second, "SarnikNode/" + builtInVersion());
    for (const char* absent : {"Authorization", "X-Sarnik-Node-Version", "Content-Type", "Accept"}) {
      EXPECT_EQ(headers.count(absent), 0u) << absent;
    }
  }
}

TEST_F(Download, StallEndsAtTheTimeLimit) {
  srv_.routes().Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
    // One byte every 200 ms keeps each read short of any single read limit, so only the overall 1
    // s limit can end the download. The stopping() check lets the provider end once the server
    // shuts down.
    res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
      srv_.pause(200ms);
      return !srv_.stopping() && sink.write("x", 1);
    });
  });
  srv_.start();
  const auto start = std::chrono::steady_clock::now();
  Result<std::string> r = downloadUpdate(srv_.url("/stall"), 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(r);
  // The expected text repeats the request URL and the reason the body read stopped.
  EXPECT_EQ(r.error().text(), "Get \"" + srv_.url("/stall") +
                                  "\": reading body: time limit exceeded (client time limit or cancellation "
                                  "while reading body)");
}


// Fails the calls it names with err: "rename"/"link"/"open"/"chmod" and the first path of the call.
class faultScope {
 public:
  // Installs the one process-wide hook: for an (op, path) pair that matches, it returns err,
  // otherwise 0. Since the destructor resets the hook to empty, two scopes must not overlap.
  explicit faultScope(std::vector<std::pair<std::string, std::string>> failing, int err = EIO) {
    files::setFaultForTesting([failing = std::move(failing), err](std::string_view op, const std::string& path) {
      for (const auto& [o, p] : failing) {
        if (o == op && p == path) return err;
      }
      return 0;
    });
  }
  ~faultScope() { files::setFaultForTesting({}); }
  // Copies are deleted, so the hook is reset by exactly one destructor.
  faultScope(const faultScope&) = delete;
  faultScope& operator=(const faultScope&) = delete;
};

// An executable in a scratch folder standing in for the running one.
enum class installOutcome {
  installed,
  replacedMeanwhile,  // the path no longer holds exe's file (another run replaced it): untouched
};
// begin, write and install in one, as the update check does when it checks nothing in between.
Result<installOutcome> installUpdate(std::string_view release, const runningExecutable& exe) {
  // begin gives an empty optional when the path no longer holds exe's file, and an error when it
  // cannot start at all.
  Result<std::optional<stagedUpdate>> staged = stagedUpdate::begin(exe);
  if (!staged) return staged.error();
  if (!*staged) return installOutcome::replacedMeanwhile;
  if (Error err = (*staged)->write(release)) return err;
  // install gets the same bytes passed to write, so it can check that the staged file still holds
  // exactly them.
  if (Error err = (*staged)->install(release)) return err;
  return installOutcome::installed;
}

// Every install test starts with "old release" at mode 0755 under umask 022; update and previous
// are the sibling names the replacement uses.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.writeFile("sarnik-node", "old release", 0755);
    update = path + ".update";
    previous = path + ".previous";
  }
  // Captures the device and inode now held at path, which is how the replacement later tells
  // whether the path was replaced. Call it before changing the path.
  runningExecutable exe() const {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return {path, st.st_dev, st.st_ino};
  }

  // Declared before dir, so the umask is in force when the folder and the first executable are
  // created.
  umaskScope mask{022};
  tempDir dir;
  std::string path, update, previous;
};

// A .previous that already exists is replaced by the executable being replaced, whatever its old
// mode.
TEST_F(Install, ReplacesAndKeepsThePrevious) {
  dir.writeFile("sarnik-node.previous", "much older release", 0700);
  Result<installOutcome> r = installUpdate("new release", exe());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, installOutcome::installed);
  EXPECT_EQ(readFile(path), "new release");
  EXPECT_EQ(fileMode(path), 0755u);
  EXPECT_EQ(readFile(previous), "old release");
  EXPECT_FALSE(exists(update));
}

// The new executable takes the mode of the one it replaces, whatever the umask or a leftover
// update file hold; group and others never write it and its owner always runs it.
TEST_F(Install, NewExecutableTakesTheReplacedOnesMode) {
  struct row {
    mode_t umask;
    mode_t replaced;
    int leftover;  // -1: none
    mode_t want;
  };
  const row rows[] = {
      {022, 0755, -1, 0755},  {077, 0755, -1, 0755},   {0177, 0755, -1, 0755}, {022, 0700, -1, 0700},
      {022, 0750, -1, 0750},  {022, 0755, 0700, 0755}, {022, 0755, 0644, 0755}, {022, 0700, 0777, 0700},
      {022, 0775, -1, 0755},  {0, 0777, -1, 0755},     {022, 04755, -1, 0755},  {022, 0644, -1, 0744},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(testing::Message() << std::oct << "umask " << c.umask << " replaced " << c.replaced << " leftover "
                                    << c.leftover);
    // The umask holds for this row only, and the executable is recreated so every row starts from
    // a fresh file.
    umaskScope inner(c.umask);
    ::unlink(path.c_str());
    dir.writeFile("sarnik-node", "old release", 0755);
    ASSERT_EQ(::chmod(path.c_str(), c.replaced), 0);
    if (c.leftover >= 0) {
      // The leftover is longer than "new", so the check on path's bytes also shows the staged file
      // was truncated and not partly overwritten.
      dir.writeFile("sarnik-node.update", "a much longer leftover of an earlier attempt", 0600);
      ASSERT_EQ(::chmod(update.c_str(), static_cast<mode_t>(c.leftover)), 0);
    }
    Result<installOutcome> r = installUpdate("new", exe());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(fileMode(path), c.want);
  }
}

// The leftover .update is a symbolic link to another file. The install must replace the link
// without writing through it, so that file keeps its bytes and its 0666 is not taken.
TEST_F(Install, LeftoverUpdateLinkIsNotWrittenThrough) {
  const std::string elsewhere = dir.writeFile("elsewhere", "someone's file", 0666);
  ASSERT_EQ(::symlink(elsewhere.c_str(), update.c_str()), 0);
  const std::string hardLinked = dir.writeFile("hard", "another file", 0644);
  Result<installOutcome> r = installUpdate("new release", exe());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readFile(path), "new release");
  EXPECT_EQ(fileMode(path), 0755u) << "a link's mode is not taken";
  EXPECT_EQ(readFile(elsewhere), "someone's file");

  // A leftover that is a second name of another file: that file keeps its bytes.
  ASSERT_EQ(::link(hardLinked.c_str(), update.c_str()), 0);
  r = installUpdate("newer release", exe());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readFile(path), "newer release");
  EXPECT_EQ(readFile(hardLinked), "another file");
}

TEST_F(Install, PathThatNoLongerHoldsTheRunningFileIsLeftAlone) {
  // Captured before the rename, so started still names the original inode that now sits at
  // .previous.
  const runningExecutable started = exe();
  // Another run replaced the file meanwhile: the old one is now the previous executable.
  ASSERT_EQ(::rename(path.c_str(), previous.c_str()), 0);
  dir.writeFile("sarnik-node", "release of the other run", 0755);
  Result<installOutcome> r = installUpdate("new release", started);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, installOutcome::replacedMeanwhile);
  EXPECT_EQ(readFile(path), "release of the other run");
  EXPECT_EQ(readFile(previous), "old release");
  EXPECT_FALSE(exists(update));

  // Nothing at the path at all: the only copy left is not removed either.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  r = installUpdate("new release", started);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, installOutcome::replacedMeanwhile);
  EXPECT_EQ(readFile(previous), "old release");
  EXPECT_FALSE(exists(path));
}

// Each row makes one step fail. When the staged file cannot be opened, .previous still holds the
// older release. In the later rows it is absent, so the older backup has already been removed once
// the backup step starts.
TEST_F(Install, FailedStepsKeepTheOldExecutableAndLeaveNoUpdateFile) {
  const std::string io = ": input/output error";
  struct row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> failing;
    std::string error;
    std::string atPrevious;  // "" : absent
  };
  const std::vector<row> rows = {
      {"update file", {{"open", update}}, "write update: open " + update + io, "much older release"},
      {"backup", {{"link", path}}, "backup current executable: link " + path + " " + previous + io, ""},
      {"rename into place", {{"rename", update}}, "install executable: rename " + update + " " + path + io, ""},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    // All three names are removed first, so no row sees what an earlier row left.
    for (const std::string& p : {path, previous, update}) ::unlink(p.c_str());
    dir.writeFile("sarnik-node", "old release", 0755);
    dir.writeFile("sarnik-node.previous", "much older release", 0755);
    const runningExecutable started = exe();
    // The scope lives only for the install, so the reads and checks below run without injected
    // failures.
    Result<installOutcome> r = [&] {
      faultScope faults(c.failing);
      return installUpdate("new release", started);
    }();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    // The error chain must still hold the files facility's path error, not just its text.
    EXPECT_NE(r.error().find<files::pathError>(), nullptr) << "the file system's error stays the cause";
    EXPECT_EQ(readFile(path), "old release");
    EXPECT_EQ(fileMode(path), 0755u);
    EXPECT_EQ(exists(previous) ? readFile(previous) : "", c.atPrevious);
    EXPECT_FALSE(exists(update));
  }
}

// A release started for its check runs as the node's user and can touch its own file: only the
// bytes written, in the file written, under that one name, are installed, with their mode.
TEST_F(Install, OnlyTheFileWrittenAndCheckedIsInstalled) {
  const std::string release = "new release";
  struct row {
    std::string name;
    std::function<void()> meanwhile;
    std::string error;  // "" : installed
  };
  // Every row but the last two changes the staged file between write and install and must get this
  // text. That includes a second link to it, which leaves its bytes unchanged.
  const std::string changed = "install executable: " + update + " is not the release that was checked";
  const std::vector<row> rows = {
      {"rewritten in place", [&] { dir.writeFile("sarnik-node.update", "bad release"); }, changed},
      {"appended to", [&] { dir.writeFile("sarnik-node.update", release + "\n"); }, changed},
      {"another file renamed over it",
       [&] { ASSERT_EQ(::rename(dir.writeFile("other", release, 0755).c_str(), update.c_str()), 0); }, changed},
      {"a second name kept", [&] { ASSERT_EQ(::link(update.c_str(), dir.join("kept").c_str()), 0); }, changed},
      {"removed", [&] { ASSERT_EQ(::unlink(update.c_str()), 0); }, changed},
      {"a link put in its place",
       [&] {
         ASSERT_EQ(::rename(update.c_str(), dir.join("moved").c_str()), 0);
         ASSERT_EQ(::symlink(dir.join("moved").c_str(), update.c_str()), 0);
       },
       changed},
      {"the executable replaced",
       [&] { ASSERT_EQ(::rename(dir.writeFile("other", "x", 0755).c_str(), path.c_str()), 0); },
       "install executable: " + path + " no longer holds the running executable"},
      {"mode widened", [&] { ASSERT_EQ(::chmod(update.c_str(), 06777), 0); }, ""},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    for (const std::string& p : {path, previous, update, dir.join("kept"), dir.join("moved")}) ::unlink(p.c_str());
    dir.writeFile("sarnik-node", "old release", 0755);
    dir.writeFile("sarnik-node.previous", "much older release", 0755);
    const runningExecutable started = exe();
    // begin, write and install are driven one by one here, so meanwhile can act between write and
    // install.
    Result<std::optional<stagedUpdate>> staged = stagedUpdate::begin(started);
    ASSERT_TRUE(staged && *staged);
    ASSERT_OK((*staged)->write(release));
    c.meanwhile();
    Error err = (*staged)->install(release);
    EXPECT_EQ(err.text(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(readFile(path), release);
      EXPECT_EQ(fileMode(path), 0755u);
      EXPECT_EQ(readFile(previous), "old release");
    } else {
      EXPECT_NE(readFile(path), release);
      // A refused install leaves .previous untouched, so the backup has to happen after the staged
      // file is checked.
      EXPECT_EQ(readFile(previous), "much older release") << "nothing was backed up";
    }
  }
}

// Where hard links are refused (a file system without them, fs.protected_hardlinks), the backup is
// a whole copy with the replaced executable's mode; where modes cannot be set (FAT), the release
// installs with the mode it was given.
TEST_F(Install, WithoutHardLinksOrModes) {
  struct row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> failing;
    int err;
    mode_t mode;  // of the installed release
  };
  // The release takes the replaced executable's 0751, whatever a leftover update file had; created
  // under the umask 077, the file has 0700 until its mode is set.
  const std::vector<row> rows = {
      {"link not permitted", {{"link", path}}, EPERM, 0751},
      {"links not supported", {{"link", path}}, EOPNOTSUPP, 0751},
      {"too many links", {{"link", path}}, EMLINK, 0751},
      {"chmod not implemented", {{"chmod", update}}, ENOSYS, 0700},
      {"chmod not permitted, no links either", {{"chmod", update}, {"link", path}}, EPERM, 0700},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    // Under umask 077 a newly created file has 0700. That is the mode left when chmod on the
    // staged file fails, as the last two rows expect.
    umaskScope inner(077);
    for (const std::string& p : {path, previous, update}) ::unlink(p.c_str());
    // A leftover at 0755 shows the installed mode does not come from it: link rows still get the
    // replaced executable's 0751.
    dir.writeFile("sarnik-node.update", "leftover", 0755);
    ASSERT_EQ(::chmod(update.c_str(), 0755), 0);
    dir.writeFile("sarnik-node", "old release", 0751);
    ASSERT_EQ(::chmod(path.c_str(), 0751), 0);
    dir.writeFile("sarnik-node.previous", "much older release", 0755);
    const runningExecutable started = exe();
    Result<installOutcome> r = [&] {
      faultScope faults(c.failing, c.err);
      return installUpdate("new release", started);
    }();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, installOutcome::installed);
    EXPECT_EQ(readFile(path), "new release");
    EXPECT_EQ(fileMode(path), c.mode);
    EXPECT_EQ(readFile(previous), "old release");
    EXPECT_EQ(fileMode(previous), 0751u) << "the backup has the replaced executable's mode";
    EXPECT_FALSE(exists(update));
    // The whole copy made when linking is refused must not leave its temporary .tmp name behind.
    EXPECT_FALSE(exists(previous + ".tmp"));
  }
  // Another refusal of the link is still an error, and nothing changes.
  for (const std::string& p : {path, previous, update}) ::unlink(p.c_str());
  dir.writeFile("sarnik-node", "old release", 0755);
  const runningExecutable started = exe();
  // EACCES is not among the refusals that lead to a copy, so the backup step fails and the old
  // executable stays.
  faultScope faults({{"link", path}}, EACCES);
  Result<installOutcome> r = installUpdate("new release", started);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "backup current executable: link " + path + " " + previous + ": permission denied");
  EXPECT_EQ(readFile(path), "old release");
}

TEST_F(Install, KilledWriteLeavesTheFinalModeForTheNext) {
  // Under either umask, begin must create the staged file already at 0755.
  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
    umaskScope inner(mask);
    ::unlink(update.c_str());
    // A run killed in the middle of its write: the update file is left as it was at that moment.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports only through its exit status, since a gtest failure in a forked child
    // would not reach the parent's results.
    if (child == 0) {
      Result<std::optional<stagedUpdate>> staged = stagedUpdate::begin(exe());
      ::_exit(staged && *staged ? 0 : 1);  // no destructor runs, as under SIGKILL
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(exists(update));
    EXPECT_EQ(fileMode(update), 0755u) << "the update file has its final mode from the start";
    // The next run must get past the leftover from the killed one and still install at 0755.
    Result<installOutcome> r = installUpdate("new release", exe());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(fileMode(path), 0755u);
  }
}

// This test holds an exclusive flock on the folder itself. The install still finishes within 1 s
// and leaves a separate lock file at path + ".lock" with mode 0600.
TEST_F(Install, LockOnTheFolderDoesNotDelay) {
  // Any user who can read the folder can lock it; the replacement locks a file of its own.
  files::fileDescriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(folder.get(), LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  Result<installOutcome> r = installUpdate("new release", exe());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(readFile(path), "new release");
  EXPECT_EQ(fileMode(path + ".lock"), 0600u);
}

// A lock that cannot be had ends the step with nothing touched: going on without it let an
// overlapping run rename its own still-empty update file over the path.
TEST_F(Install, LockThatCannotBeHadEndsTheStep) {
  const std::string lock = path + ".lock";
  struct row {
    const char* name;
    int (*plant)(const char*);
    std::string error;
  };
  // A directory or a FIFO planted at the lock path must end the install with its own message,
  // before any staged or backup file exists.
  const row rows[] = {
      {"directory", [](const char* p) { return ::mkdir(p, 0700); }, "lock " + lock + ": is a directory"},
      {"FIFO", [](const char* p) { return ::mkfifo(p, 0600); }, "lock " + lock + ": not a regular file"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    // remove_all, because the directory row leaves a directory that unlink would not remove.
    std::filesystem::remove_all(lock);
    ASSERT_EQ(c.plant(lock.c_str()), 0);
    Result<installOutcome> r = installUpdate("new release", exe());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(readFile(path), "old release");
    EXPECT_FALSE(exists(update));
    EXPECT_FALSE(exists(previous));
  }
}

// The folder is root's at 0755 and the executable is chowned to the unprivileged user. Running as
// that user, the install can create nothing in the folder, not even its lock file.
TEST_F(Install, NotWritableFolderLeavesNothingBehind) {
  // Root passes permission checks, so the install runs as an unprivileged user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // The user's executable, in a folder of root's.
  ASSERT_EQ(::chown(path.c_str(), support::testing::nobodyID, support::testing::nobodyID), 0);
  const runningExecutable started = exe();
  // The lambda runs in a process under the unprivileged user. Its text comes back in run.Text and
  // its exit status in run.Status.
  const auto run = support::testing::runAsNobody([&] {
    Result<installOutcome> r = installUpdate("new release", started);
    return r ? std::string("installed") : r.error().text();
  });
  ASSERT_TRUE(WIFEXITED(run.Status) && WEXITSTATUS(run.Status) == 0) << run.Status;
  const std::string& got = run.Text;
  EXPECT_EQ(got, "lock " + path + ".lock: permission denied");
  EXPECT_EQ(readFile(path), "old release");
  std::vector<std::string> names;
  // Listing the folder shows that only the original executable remains after the refused lock.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"sarnik-node"}) << "not even a lock file";
}

}  // namespace
}  // namespace sarnik
