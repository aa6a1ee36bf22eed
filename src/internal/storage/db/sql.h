// SQL text types. Statement text can only come from the program: string
// literals (Sql) or text the layer generates from table descriptions and
// checked identifiers (Statement). Client text never becomes SQL; it is bound.
#pragma once

#include <string>
#include <string_view>

namespace zelk::db {

class Sql {
 public:
  constexpr Sql() = default;
  // consteval: only a literal written in the program converts.
  consteval Sql(const char* text) : text_(text) {}  // NOLINT(google-explicit-constructor)
  constexpr std::string_view Text() const { return text_; }
  constexpr bool Empty() const { return text_.empty(); }

 private:
  std::string_view text_;
};

class Statement {
 public:
  Statement(Sql sql) : text_(sql.Text()) {}  // NOLINT(google-explicit-constructor)
  const std::string& Text() const { return text_; }

 private:
  friend struct SqlGen;
  explicit Statement(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The one maker of generated statements; used by the builders of this layer.
struct SqlGen {
  static Statement Make(std::string text) { return Statement(std::move(text)); }
};

}  // namespace zelk::db
