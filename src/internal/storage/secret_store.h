// Where the password-encryption key is kept.
#pragma once

#include <memory>

#include "internal/pkg/encrypt/encrypt.h"

namespace zelk::storage {

// The private "sys_secret" metadata row of the library database, read and
// written through the open handle; the process hands it to the key it builds
// once the database is open.
std::shared_ptr<encrypt::SecretStore> NewSecretStore();

}  // namespace zelk::storage
