// How the login check rates a token. Computed from the activity database,
// never stored.
#pragma once

#include "internal/model/text_enum.h"

namespace zelk::loginstatus {

struct LoginStatusTag {};
using LoginStatus = model::TextEnum<LoginStatusTag>;

inline const LoginStatus Valid{"Valid"};
inline const LoginStatus Expired{"Expired"};
inline const LoginStatus InValid{"InValid"};

}  // namespace zelk::loginstatus
