#pragma once
// Errors as values: a text, an optional cause, an optional typed payload.
//
//   Error err = Error::make("no such task");
//   Error ctx = Error::wrap("write update", err);   // "write update: no such task"
//   if (const auto* api = ctx.find<apiError>()) ...  // payloads are found through any chain
//   Result<int> n = parseCount(text);
//   if (!n) return n.error();
//
// An Error converts to true when it holds a failure, so `if (auto err = step()) return err;`
// reads naturally; a Result converts to true when it holds a value. A Result built from an Error
// that holds no failure, and value() or operator-> on a Result that holds an error, abort the
// process with a message in every build: neither can be passed on by mistake.
//
// An error that carries outside text (an answer's detail, a reason phrase, a header) has two
// texts: text() with that text as received, for reports that must keep it, and shown() with it
// made safe to print, for messages. Errors without outside text have one text for both.
//
//   Error e = Error::make("source returned " + status, "source returned " + text::printable(status));
//
// Only an error made by of() or fromPayload() carries a payload, and such an error is always
// the innermost part of its chain: wrap() and withCause() add text around it, never below it.

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace sarnik {

// A typed payload carried by an error. Its text() is the error's own text when the payload is
// the innermost part of the error.
class ErrorPayload {
 public:
  virtual ~ErrorPayload() = default;
  virtual std::string text() const = 0;
  // The text with any outside text in it made safe to print.
  virtual std::string shown() const { return text(); }
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  static Error make(std::string text);
  // An error whose text holds outside text; shown is the same text with that made printable.
  static Error make(std::string text, std::string shown);
  // "prefix: cause", keeping cause reachable through find() and cause().
  static Error wrap(std::string_view prefix, Error cause);
  // A fully formatted text that still keeps the cause ("install cron fallback: %w (%s)"). The
  // one-text form is for texts built from the cause's shown() or from no outside text at all.
  static Error withCause(std::string text, Error cause);
  static Error withCause(std::string text, std::string shown, Error cause);
  // An error whose text is the payload's text.
  template <class P, class... Args>
  static Error of(Args&&... args) {
    return fromPayload(std::make_shared<const P>(std::forward<Args>(args)...));
  }
  static Error fromPayload(std::shared_ptr<const ErrorPayload> payload);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text; empty for no error.
  const std::string& text() const;
  // The full text with outside text made safe to print: what messages show.
  const std::string& shown() const;
  // The direct cause, or a non-error when there is none.
  Error cause() const;

  // The first payload of type P in this error or any of its causes.
  template <class P>
  const P* find() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (const auto* p = dynamic_cast<const P*>(n->payload.get())) return p;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::string shown;       // used only where hasShown: otherwise text is also shown
    bool hasShown = false;
    std::shared_ptr<const ErrorPayload> payload;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

namespace detail {
// Print what went wrong to standard error and abort (not an exception: none cross modules).
[[noreturn]] void abortOnOkError();
[[noreturn]] void abortOnValueOfError(const Error& error);
}  // namespace detail

// A value or an error; always exactly one of them.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {  // NOLINT(implicit)
    // Otherwise `if (!r) return r.error();` would pass success upward.
    if (!std::get<1>(state_)) detail::abortOnOkError();
  }

  explicit operator bool() const { return state_.index() == 0; }
  bool ok() const { return state_.index() == 0; }

  T& value() & { return *checked(); }
  const T& value() const& { return *checked(); }
  T&& value() && { return std::move(*checked()); }
  T* operator->() { return checked(); }
  const T* operator->() const { return checked(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error; a non-error when the result holds a value.
  Error error() const { return state_.index() == 1 ? std::get<1>(state_) : Error(); }

 private:
  T* checked() {
    if (state_.index() != 0) detail::abortOnValueOfError(std::get<1>(state_));
    return std::get_if<0>(&state_);
  }
  const T* checked() const {
    if (state_.index() != 0) detail::abortOnValueOfError(std::get<1>(state_));
    return std::get_if<0>(&state_);
  }
  std::variant<T, Error> state_;
};

}  // namespace sarnik
