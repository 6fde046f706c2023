#pragma once
// The credential file as the node writes it, for tests that plant one or check one.
//
//   dir.writeFile("config/sarnik/node.json", credentialText(server.url(), "tok-1", 0, 0, 0, 0), 0600);
//   EXPECT_TRUE(isWholeCredentialFile(readFile(path)));
//   EXPECT_GE(storedNumber(readFile(path), "last_heartbeat_at"), before);

#include <cstdint>
#include <string>

namespace sarnik::support::testing {

// The file of node "node-7" labelled "lab", in the written layout; token goes in as given, so a
// test may pass JSON escapes.
std::string credentialText(const std::string& server, const std::string& token, int64_t invInterval,
                           int64_t hbInterval, int64_t lastInv, int64_t lastHb);

// The number stored for a member of the credential file; -1 when it is missing.
int64_t storedNumber(const std::string& text, const std::string& member);

// A whole credential file: ten lines in the written layout, nothing torn or interleaved.
bool isWholeCredentialFile(const std::string& text);

}  // namespace sarnik::support::testing
