#pragma once
// The credential file: what the node remembers between runs.
//
//   Result<std::string> path = credentialPath(option);
//   Result<credentials> creds = readCredentials(*path);   // zero record when there is no file
//   if (auto err = writeCredentials(*path, *creds)) ...

#include <cstdint>
#include <string>
#include <utility>

#include "platform/error/error.h"
#include "platform/files/files.h"
#include "platform/json/json.h"

namespace sarnik {

struct credentials {
  std::string Server;
  std::string NodeID;
  std::string Token;  // the node counts as enrolled exactly when this is not empty
  std::string NodeLabel;
  int64_t InventoryIntervalMinutes = 0;
  int64_t HeartbeatIntervalMinutes = 0;
  int64_t LastInventoryAt = 0;
  int64_t LastHeartbeatAt = 0;
};
constexpr auto jsonRecord(const credentials*) {
  using R = credentials;
  return json::record<R>("credentials", json::field("server", &R::Server), json::field("node_id", &R::NodeID),
                         json::field("token", &R::Token), json::field("node_label", &R::NodeLabel),
                         json::field("inventory_interval_minutes", &R::InventoryIntervalMinutes),
                         json::field("heartbeat_interval_minutes", &R::HeartbeatIntervalMinutes),
                         json::field("last_inventory_at", &R::LastInventoryAt),
                         json::field("last_heartbeat_at", &R::LastHeartbeatAt));
}

// The option when not empty (used as given), else <config dir>/sarnik/node.json.
[[nodiscard]] Result<std::string> credentialPath(const std::string& option);
[[nodiscard]] Result<credentials> readCredentials(const std::string& path);
// Replaces the file in one step; concurrent writers from overlapping runs take turns.
[[nodiscard]] Error writeCredentials(const std::string& path, const credentials& creds);

// A credential file made ready before the request whose answer it is to keep (the enrollment):
// the folder made, the lock taken and held, the temporary file created with room on disk taken
// for it. A node must never be registered on the server when its token then cannot be stored:
// every retry would register another.
//
//   Result<credentialWriter> out = credentialWriter::prepare(path);   // before the request
//   if (!out) return out.error();
//   ... enroll ...
//   if (auto err = out->write(creds)) return err;
class credentialWriter {
 public:
  [[nodiscard]] static Result<credentialWriter> prepare(const std::string& path);
  // Writes the record into the prepared file and puts it in place; once only.
  [[nodiscard]] Error write(const credentials& creds);

 private:
  friend Error writeCredentials(const std::string& path, const credentials& creds);
  // The folder, the lock and the temporary file, without the room.
  [[nodiscard]] static Result<credentialWriter> open(const std::string& path);
  credentialWriter(files::fileDescriptor lock, files::replacement out) : lock_(std::move(lock)), out_(std::move(out)) {}
  files::fileDescriptor lock_;
  files::replacement out_;
};

}  // namespace sarnik
