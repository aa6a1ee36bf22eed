// The caller of a request, as the login check found it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::handler {

struct UserSourceInfo {
  std::string Source;
  std::string SourceId;
  std::string SourceName;
};

struct UserInfo {
  std::string Guid;
  std::string Username;
  std::string Lan;
  std::int64_t IsAdmin = 0;             // 1: administrator
  std::int64_t LastLoginTime = 0;       // Unix seconds
  std::vector<UserSourceInfo> Sources;  // the token check leaves it empty
};

}  // namespace zelk::handler
