// The web kit's business error: a code and a message whose text is the message.
#pragma once

#include <cstdint>
#include <string>

#include "infra/errors/errors.h"

namespace zelk::bizerror {

struct BizError {
  std::int64_t Code = 0;
  std::string Message;

  const std::string& Error() const { return Message; }
  operator zelk::Error() const { return zelk::Error::Biz(Code, Message); }  // NOLINT: errors flow upward as values
  friend bool operator==(const BizError&, const BizError&) = default;
};

}  // namespace zelk::bizerror
