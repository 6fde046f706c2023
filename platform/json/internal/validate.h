#pragma once
// Whole-document validation as json::decode runs it, after the decoding walk. Internal to the
// json facility.

#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/internal/pieces.h"

namespace sarnik::json::detail {

// Whole-document validation that passes over the proven pieces.
Error validate(std::string_view text, const std::vector<provenPiece>& proven);

}  // namespace sarnik::json::detail
