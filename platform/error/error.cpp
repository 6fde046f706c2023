#include "platform/error/error.h"

#include <unistd.h>

#include <cstdlib>

namespace sarnik {

Error Error::make(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, nullptr}));
}

Error Error::wrap(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  return withCause(std::move(text), std::move(cause));
}

Error Error::withCause(std::string text, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, std::move(cause.node_)}));
}

Error Error::fromPayload(std::shared_ptr<const ErrorPayload> payload) {
  std::string text = payload->text();
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(payload), nullptr}));
}

const std::string& Error::text() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

namespace detail {

namespace {
[[noreturn]] void abortWith(const std::string& message) {
  // One write, no allocation after the message is built: the process may be in a bad state.
  ssize_t ignored = ::write(STDERR_FILENO, message.data(), message.size());
  (void)ignored;
  std::abort();
}
}  // namespace

void abortOnOkError() { abortWith("Result built from an Error that holds no failure\n"); }

void abortOnValueOfError(const Error& error) {
  abortWith("value of a Result that holds an error: " + error.text() + "\n");
}

}  // namespace detail

}  // namespace sarnik
