// Go-style error values: nullable, immutable, cheap to copy. An Error can wrap
// a cause (the cause stays inspectable through Is/As) or join several errors.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Extra data an error can carry (e.g. a PostgreSQL server error's fields).
struct ErrorPayload {
  virtual ~ErrorPayload() = default;
};

// Marked [[nodiscard]]: an error dropped on the floor is a fault hidden; to
// ignore one on purpose, cast it to void and say why.
class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // A new leaf error with the given text.
  static Error New(std::string message);
  // A leaf error carrying a payload that As<T>() can find.
  static Error WithPayload(std::string message, std::shared_ptr<const ErrorPayload> payload);
  // A wrapping error whose text is `message` and whose cause stays inspectable.
  static Error Wrap(std::string message, Error cause);
  // Joins the non-empty errors; the text is their texts separated by '\n'.
  // Returns no error when all are empty, and the one error when only one is set.
  static Error Join(std::vector<Error> errs);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The error's text ("" for no error).
  const std::string& message() const;

  // True when `target` (compared by identity) is this error or any error in its tree.
  bool Is(const Error& target) const;

  // The first payload of type T found in the tree, depth first; nullptr if none.
  template <class T>
  const T* As() const {
    const T* found = nullptr;
    walk([&](const Error& e) {
      if (e.node_->payload) found = dynamic_cast<const T*>(e.node_->payload.get());
      return found != nullptr;
    });
    return found;
  }

  // Direct causes: one for a wrapped error, several for a joined one.
  const std::vector<Error>& causes() const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const ErrorPayload> payload;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  template <class F>
  bool walk(F&& f) const {
    if (!node_) return false;
    if (f(*this)) return true;
    for (const auto& c : node_->causes)
      if (c.walk(f)) return true;
    return false;
  }

  std::shared_ptr<const Node> node_;
};

// Formats `format`, replacing the first "%w" with the cause's text, and wraps the cause.
Error Errorf(std::string_view format, const Error& cause);

// A value or an error. A class rather than an alias of std::expected so that
// it, too, cannot be dropped unread.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}

}  // namespace platform
