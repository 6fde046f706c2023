#include "platform/error/error.h"

#include <unistd.h>

#include <cstdlib>

namespace sarnik {

namespace {
// Only a shown text that differs is kept, so an error without outside text holds one string.
template <class Node>
std::shared_ptr<const Node> node(std::string text, std::string shown, bool hasShown,
                                 std::shared_ptr<const ErrorPayload> payload, std::shared_ptr<const Node> cause) {
  auto n = std::make_shared<Node>();
  n->hasShown = hasShown && shown != text;
  if (n->hasShown) n->shown = std::move(shown);
  n->text = std::move(text);
  n->payload = std::move(payload);
  n->cause = std::move(cause);
  return n;
}
}  // namespace

Error Error::make(std::string text) { return Error(node<Node>(std::move(text), {}, false, nullptr, nullptr)); }

Error Error::make(std::string text, std::string shown) {
  return Error(node<Node>(std::move(text), std::move(shown), true, nullptr, nullptr));
}

Error Error::wrap(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += ": ";
  if (!cause.node_ || !cause.node_->hasShown) {
    text += cause.text();
    return withCause(std::move(text), std::move(cause));
  }
  std::string shown = text + cause.shown();
  text += cause.text();
  return withCause(std::move(text), std::move(shown), std::move(cause));
}

Error Error::withCause(std::string text, Error cause) {
  return Error(node<Node>(std::move(text), {}, false, nullptr, std::move(cause.node_)));
}

Error Error::withCause(std::string text, std::string shown, Error cause) {
  return Error(node<Node>(std::move(text), std::move(shown), true, nullptr, std::move(cause.node_)));
}

Error Error::fromPayload(std::shared_ptr<const ErrorPayload> payload) {
  std::string text = payload->text();
  std::string shown = payload->shown();
  return Error(node<Node>(std::move(text), std::move(shown), true, std::move(payload), nullptr));
}

const std::string& Error::text() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

const std::string& Error::shown() const {
  static const std::string empty;
  if (!node_) return empty;
  return node_->hasShown ? node_->shown : node_->text;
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
