#include "platform/error/errno.h"

#include <cerrno>
#include <cstring>

namespace sarnik {

std::string reasonText(int err) {
  // strerrordesc_np gives the untranslated text whatever the locale.
  const char* desc = strerrordesc_np(err);
  std::string s = desc != nullptr ? desc : "errno " + std::to_string(err);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::string pathError::text() const {
  std::string s = Op;
  if (!Path.empty()) s += " " + Path;
  return s + ": " + (Reason.empty() ? reasonText(Errno) : Reason);
}

Error errorFromErrno(std::string op, std::string path, int err) {
  return Error::of<pathError>(std::move(op), std::move(path), err);
}

bool isNotExist(const Error& err) {
  // A payload is always the innermost part of a chain, so a chain holds at most one.
  const pathError* p = err.find<pathError>();
  return p != nullptr && p->Errno == ENOENT;
}

}  // namespace sarnik
