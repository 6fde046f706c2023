#pragma once
// Errors from errno values: what a failed system call becomes, with the operation and the path it
// concerned. The text reads "<op> <path>: <reason>", the reason in lower case.
//
//   if (::rename(from, to) != 0) return errorFromErrno("rename", from + " " + to, errno);
//   if (const auto* p = err.find<pathError>(); p && p->Errno == EACCES) ...
//   if (isNotExist(err)) ...   // ENOENT anywhere in the chain

#include <string>
#include <utility>

#include "platform/error/error.h"

namespace sarnik {

// Payload of every error made from an errno: the operation word, the path (may be empty) and
// errno, e.g. "open /x: permission denied".
struct pathError : ErrorPayload {
  pathError(std::string op, std::string path, int err, std::string reason = {})
      : Op(std::move(op)), Path(std::move(path)), Errno(err), Reason(std::move(reason)) {}
  std::string Op;
  std::string Path;
  int Errno;
  std::string Reason;  // replaces the errno text when not empty ("not a regular file")
  std::string text() const override;
};

Error errorFromErrno(std::string op, std::string path, int err);
// The lower-case reason text for an errno value ("no such file or directory"), the same in every
// locale.
std::string reasonText(int err);

bool isNotExist(const Error& err);  // the chain's errno is ENOENT

}  // namespace sarnik
