// A text enumeration: a value type holding one of a family's texts. The text
// is what is stored and sent, so unknown texts stay representable (and get
// the family's "other" treatment wherever one is defined).
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelk::model {

template <typename Tag>
class TextEnum {
 public:
  TextEnum() = default;
  explicit TextEnum(std::string text) : text_(std::move(text)) {}
  explicit TextEnum(const char* text) : text_(text) {}

  const std::string& Name() const { return text_; }
  bool Empty() const { return text_.empty(); }

  friend bool operator==(const TextEnum&, const TextEnum&) = default;
  friend auto operator<=>(const TextEnum&, const TextEnum&) = default;
  friend bool operator==(const TextEnum& a, std::string_view b) { return a.text_ == b; }

  friend void to_json(nlohmann::json& j, const TextEnum& e) { j = e.text_; }
  friend void from_json(const nlohmann::json& j, TextEnum& e) { e.text_ = j.get<std::string>(); }
  friend void to_json(nlohmann::ordered_json& j, const TextEnum& e) { j = e.text_; }
  friend void from_json(const nlohmann::ordered_json& j, TextEnum& e) { e.text_ = j.get<std::string>(); }

 private:
  std::string text_;
};

}  // namespace zelk::model
