// The password-encryption key lives in the metadata row "sys_secret".
#include "internal/storage/secret_store.h"

#include "internal/pkg/encrypt/encrypt.h"
#include "internal/storage/kit.h"
#include "internal/storage/server_row.h"
#include "internal/storage/storage.h"
#include "internal/storage/tables.h"

namespace zelk::storage {

namespace {

constexpr const char* kSecretKey = "sys_secret";

class SysMetadataSecretStore final : public encrypt::SecretStore {
 public:
  Expected<std::optional<std::string>> Load() override {
    auto values = kit::Texts(db::Sql("SELECT \"value\" FROM \"sys_metadata\" WHERE \"key\" = ?"),
                             {db::Value(std::string(kSecretKey))});
    // A failed read is not "no key": making a new one would orphan every
    // password encrypted under the old.
    if (!values) return std::unexpected(values.error());
    if (values->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(values->front()));
  }
  Status Store(const std::string& value) override {
    return CreateSysMetadata(SysMetadata{.Key = kSecretKey, .Value = value, .Private = 1});
  }
};

}  // namespace

std::shared_ptr<encrypt::SecretStore> NewSecretStore() { return std::make_shared<SysMetadataSecretStore>(); }

}  // namespace zelk::storage
