/*
 * Trims every trailing "/" by shrinking the view, then copies what remains.
 */
#include "apps/worker-node/server/endpoints.h"

namespace sarnik {

std::string trimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace sarnik
