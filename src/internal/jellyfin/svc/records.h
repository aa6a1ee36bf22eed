// The user records that the login and the current-user answers share. Keys
// and their order are what Jellyfin clients decode.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zelk::svc {

using Json = nlohmann::ordered_json;

// "Configuration": fixed preferences; only the cast receiver differs
// between the two answers.
Json UserConfigurationJson(const std::string& castReceiverId);

// "Policy": fixed rights. The login answer gives the user's own admin flag
// and "AllowedTags" [], the current-user answer true and null.
Json PolicyJson(bool isAdministrator, bool allowedTagsNull);

}  // namespace zelk::svc
