// The state of a TV login code. Computed from the activity database, never
// stored.
#pragma once

#include "internal/model/text_enum.h"

namespace zelk::logincodestatus {

struct LoginCodeStatusTag {};
using LoginCodeStatus = model::TextEnum<LoginCodeStatusTag>;

inline const LoginCodeStatus Pending{"Pending"};
inline const LoginCodeStatus Success{"Success"};
inline const LoginCodeStatus Expired{"Expired"};
inline const LoginCodeStatus Invalid{"Invalid"};

}  // namespace zelk::logincodestatus
