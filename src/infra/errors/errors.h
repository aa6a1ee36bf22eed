// The error value every layer returns: a plain failure with a text, a
// business error of the error table (code and message), or a web-kit business
// error. Callers that render errors (the HTTP handlers) look at the kind;
// everybody else only passes it on or logs Text(), or asks its cause.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zelk {

class Error {
 public:
  enum class Kind : std::uint8_t { Plain, Zelk, Biz };
  // What a failure means to a caller that acts on it, whatever its text says.
  // The layer that meets the failure first sets it (storage maps its engine's
  // codes in one place); everything else is Other.
  enum class Cause : std::uint8_t {
    Other,
    NotFound,    // the row or record asked for does not exist
    Constraint,  // a uniqueness, NOT NULL or CHECK rule refused a write
    Busy,        // the resource stayed locked by another user past the wait
  };

  Error() = default;
  static Error Plain(std::string text, Cause cause = Cause::Other) {
    return Error(Kind::Plain, 0, std::move(text), cause);
  }
  static Error Zelk(std::int64_t code, std::string message) { return Error(Kind::Zelk, code, std::move(message)); }
  static Error Biz(std::int64_t code, std::string message) { return Error(Kind::Biz, code, std::move(message)); }

  Kind GetKind() const { return kind_; }
  bool IsPlain() const { return kind_ == Kind::Plain; }
  bool IsZelk() const { return kind_ == Kind::Zelk; }
  bool IsBiz() const { return kind_ == Kind::Biz; }
  std::int64_t Code() const { return code_; }
  Cause GetCause() const { return cause_; }
  bool IsNotFound() const { return cause_ == Cause::NotFound; }
  bool IsConstraint() const { return cause_ == Cause::Constraint; }
  bool IsBusy() const { return cause_ == Cause::Busy; }
  // The error's text: the message of a business error, else the failure text.
  const std::string& Text() const { return text_; }

  // Prefixes the text, keeping kind, code and cause ("open db: <text>").
  Error Wrap(std::string_view context) const {
    return Error(kind_, code_, std::string(context) + ": " + text_, cause_);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::int64_t code, std::string text, Cause cause = Cause::Other)
      : kind_(kind), code_(code), text_(std::move(text)), cause_(cause) {}
  Kind kind_ = Kind::Plain;
  std::int64_t code_ = 0;
  std::string text_;
  Cause cause_ = Cause::Other;
};

template <typename T>
using Expected = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error::Plain(std::move(text))); }

}  // namespace zelk
