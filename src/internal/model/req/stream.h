// The stream request of a player, as the stream handler decodes it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/errors/errors.h"

namespace zelk::jsonx {
class Reader;
}

namespace zelk::req {

struct Stream {
  std::string MediaGuid{};
  // The client's HTTP headers, passed on to a cloud drive for its link.
  std::map<std::string, std::vector<std::string>> Header{};
  std::string Ip{};  // the client address
  // 0: probe a file that needs it and wait; 1: probe it a little later, in
  // the background; other values: no probe. A negative level answers only
  // the file part.
  std::int64_t Level = 0;
  bool IgnoreSwitch = false;  // ask for a drive link whatever the server settings say
};

void ReadJson(jsonx::Reader& r, Stream& v);
// "media_guid", "header" (an object of header name to values) and "ip" are
// required; "IgnoreSwitch" is matched in any letter case.
Expected<Stream> DecodeStream(const nlohmann::json& j);

}  // namespace zelk::req
