#include "platform/error/error.h"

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

}  // namespace sarnik
