// The process-wide settings registry: values under dotted keys
// ("infra.zelk-rpc.appid"), in memory only. Readers ask for the kind they
// expect and get its zero value when the key is missing or holds another
// kind. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelk::settings {

using Value = std::variant<std::string, bool, std::vector<std::string>>;

void Set(std::string key, Value value);
bool Has(std::string_view key);
std::string GetString(std::string_view key);
bool GetBool(std::string_view key);
std::vector<std::string> GetStringSlice(std::string_view key);
// Removes every key; for tests.
void Reset();

}  // namespace zelk::settings
