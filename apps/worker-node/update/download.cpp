// The download of a release file into memory.
#include "apps/worker-node/update/update.h"
#include "apps/worker-node/version.h"
#include "platform/http/http.h"
#include "platform/text/text.h"

namespace sarnik {

Result<std::string> downloadUpdate(const std::string& url, std::chrono::seconds limit) {
  http::request req;
  req.Method = "GET";
  req.URL = url;
  req.Headers.push_back({"User-Agent", "SarnikNode/" + versionString()});
  req.Timeout = limit;
  // One byte beyond the limit tells a release of exactly the limit from a longer one; the
  // client stops reading there, counting decompressed bytes.
  req.MaxBodyBytes = maxUpdateBytes + 1;
  req.FailWhenTooLarge = false;
  // The body of any other answer is never read: its status is all the error needs.
  req.BodyOnlyForStatus = 200;

  Result<http::response> res = http::send(req);
  if (!res) return res.error();
  if (res->Status != 200) {
    return Error::make("update download returned " + res->StatusText,
                       "update download returned " + text::printable(res->StatusText));
  }
  if (res->Body.size() > maxUpdateBytes) return Error::make("update exceeds " + std::to_string(maxUpdateBytes >> 20) + " MiB");
  return std::move(res->Body);
}

}  // namespace sarnik
