// The activity database: login tokens, TV login codes and the log of each
// user's requests, in an SQLite file of its own apart from the library.
//
// A token is accepted while its newest log entry is recent enough, so the log
// is written for every authenticated request (through the queue and one
// writer thread, which writes whatever waits in one transaction) and thinned
// out once a day. Repeated requests of one token on one route share a row
// for a short window, and the log has a row cap (Options), so no client can
// fill the disk with it. Tokens and login codes are never expired by the
// store itself.
//
// The process owns the store (a BoundStore, from its step of the start-up
// on); the operations below reach the one bound and may be called from any
// thread. Lookups answer none (lists: empty) on any failure, a missing row
// included; writes return the store's error. Without a store bound lookups
// answer none and writes fail.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/errors/errors.h"
#include "infra/syncx/bound.h"
#include "internal/model/logincodestatus/logincodestatus.h"
#include "internal/storage/db/value.h"

namespace zelk::activity {

// One issued login token (table user_token). Times are Unix seconds.
struct UserToken {
  std::string Token{};
  std::string UserGuid{};
  std::string Ip{};
  std::string Device{};
  std::string DeviceId{};
  std::string AppName{};
  std::int64_t Status = 0;  // 1 usable; an insert with 0 stores 1
  std::int64_t CreateTime = 0;
  // The login, then the latest use noted (NoteTokenUse).
  std::int64_t UpdateTime = 0;
};

// One TV login code (table login_code). Token stays empty until a logged-in
// device confirms the code.
struct LoginCode {
  std::string Code{};
  std::string Token{};
  std::int64_t Status = 0;
  std::int64_t CreateTime = 0;
  std::int64_t UpdateTime = 0;
};

// One logged request (table user_activity_log); also what the queue carries.
struct UserActivityLog {
  std::string Token{};
  std::string UserGuid{};
  std::string Path{};
  std::string Ip{};
  std::int64_t CreateTime = 0;
  std::int64_t UpdateTime = 0;
};

inline constexpr std::int64_t StatusUsable = 1;
// A login code older than this counts as expired.
inline constexpr std::int64_t LoginCodeMaxAgeSeconds = 300;
inline constexpr std::string_view TvCodeAppName = "TV-Code";
// Paths of the log entries that logins write.
inline constexpr std::string_view LoginPath = "/api/v1/login";
inline constexpr std::string_view JellyfinLoginPath = "/Users/AuthenticateByName";

// Column name to value, for partial updates; keys must be columns of the table.
using Properties = std::map<std::string, db::Value>;

// The connection text: the file before "?", and the options each connection
// applies. Options other than these two have no effect.
struct Dsn {
  std::string File{};
  std::optional<std::int64_t> CacheSize{};      // "_cache_size": PRAGMA cache_size (negative: KiB)
  std::optional<std::int64_t> BusyTimeoutMs{};  // "_busy_timeout"
};
Dsn ParseDsn(std::string_view text);

struct Options {
  std::string DsnText{};
  std::int64_t MaxActive = 0;  // open connections at most; 0: the pool's default (10)
  std::int64_t TokenExpire = 2592000;
  // Time between expiry runs; the first run comes one interval after start.
  std::chrono::milliseconds ExpiryInterval = std::chrono::hours(24);
  std::size_t QueueCapacity = 1000;
  // Requests of one token on one route that come within this long of the
  // row's first share that row: its update time and address move to the
  // latest request's. A token's last activity stays exact; a flood of one
  // client adds a row per route a window, not a row per request. Zero
  // writes a row per request.
  std::chrono::seconds MergeWindow = std::chrono::seconds(60);
  // The most log rows kept, however many requests come: past it the oldest
  // rows go, but never a token's newest (its last activity, which keeps it
  // valid). Checked after every hundredth of it written; 0: no cap.
  std::int64_t MaxLogRows = 100000;
  // The most tokens a user keeps on one device (logins without a device id:
  // on one client address), and in all. A new login past either removes
  // the user's tokens never used since their login first, then those used
  // longest ago (by their log rows and the use noted with the token), so
  // repeated logins cannot grow the database while the tokens in use stay.
  // 0: no cap.
  std::int64_t MaxTokensPerDevice = 10;
  std::int64_t MaxTokensPerUser = 200;
  // The most TV login codes kept (anyone may ask for one): past it the
  // oldest go, long expired in any real use. 0: no cap.
  std::int64_t MaxLoginCodes = 10000;
  // False leaves the queue without its writer; for tests that must know no
  // background write happens.
  bool StartWriter = true;
};

// How long log entries are kept: token_expire plus 62400 s when token_expire
// exceeds 2654400 s, else 2654400 s, so an entry never disappears while it
// still keeps a token valid.
std::int64_t RetentionSeconds(std::int64_t tokenExpire);

class Store;
using StoreBinding = syncx::Bound<Store>::Binding;
[[nodiscard]] StoreBinding BindStore(Store& store);

// A store bound while it lives. Its end unbinds it, then stops the threads
// (the writer first writes what is queued) and closes the database; callers
// must have stopped using it.
class BoundStore {
 public:
  explicit BoundStore(std::unique_ptr<Store> store);
  ~BoundStore();
  BoundStore(const BoundStore&) = delete;
  BoundStore& operator=(const BoundStore&) = delete;
  Store& Get() { return *store_; }

 private:
  std::unique_ptr<Store> store_;
  StoreBinding binding_;
};

// Opens the database the options name, creates the schema, starts the writer
// and the daily expiry, and binds the store. An error means start-up must
// stop.
Expected<std::unique_ptr<BoundStore>> Open(Options options);
// True while a store is bound.
bool IsOpen();

// Inserts the token and, in the same transaction, its first log entry (path
// `loginPath`, stamped now), so that the token is valid from the moment the
// login answers it, whatever the writer's backlog; then removes the user's
// tokens past the caps (Options::MaxTokensPerDevice), whose values go into
// `removed` when given (callers drop what they cached of them). The caller
// fills token, user guid, address, device, device id, application, status
// and times.
Status CreateUseToken(const UserToken& token, std::string_view loginPath = LoginPath,
                      std::vector<std::string>* removed = nullptr);
std::optional<UserToken> GetUserTokenByToken(const std::string& token);
// The usable token of the user on that device; the lowest token when several.
std::optional<UserToken> GetUserTokenByGuidAndDeviceId(const std::string& userGuid, const std::string& deviceId);
// Every usable token of the user, on every device.
std::vector<UserToken> GetUserTokenByGuid(const std::string& userGuid);
Status DelUserToken(const std::string& token);
// Notes a use of the token at `seconds` (Unix) in its row, which only moves
// forward; the token caps rank tokens by it, so a token in use on an API
// that writes no log rows is not taken for one left unused. A use is noted
// at least a second after the login, so a token used within its login's
// second ranks as used too. A missing token is no error.
Status NoteTokenUse(const std::string& token, std::int64_t seconds);

// Inserts the code with an empty token, status 1 and both times now; an
// existing code fails on its unique index. The oldest codes past
// Options::MaxLoginCodes go.
Status CreateLoginCode(const std::string& code);
std::optional<LoginCode> GetLoginCode(const std::string& code);
// Adds "update_time" (now) to `properties` and writes those columns of the
// code's row. A missing code is no error.
Status UpdateLoginCodeProperties(const std::string& code, Properties& properties);

// The token's newest log entry with user guid, token and update time filled.
std::optional<UserActivityLog> GetLastActivityLogByToken(const std::string& token);
// Inserts the entry as it is (the writer stamps the times first).
Status CreateUserActivityLog(const UserActivityLog& log);
// Queues an entry for the writer, which stamps it when it takes it. Never
// waits: past 1000 waiting entries, the entry replaces the waiting overflow
// entry of its token (a token's newest entry is what keeps it valid). False
// when the store is not open.
bool PushActivityLog(UserActivityLog log);
// Writes an entry stamped now at once, bypassing the queue: for a login that
// answers an existing token, which must be valid before the writer catches up.
// It merges into a recent row of its token and route as the writer's do.
Status LogActivityNow(UserActivityLog log);
// One run of the row cap: removes the oldest rows past MaxLogRows, never a
// token's newest. Answers how many went. The writer runs it on its own.
Expected<std::int64_t> TrimActivityLog();

// One run of the daily expiry: deletes the entries older than the retention,
// then vacuums whatever the deletion gave. Answers the deletion's result.
Status ClearExpireActivityLog();
// VACUUM of the activity database; the outcome is logged.
void Vacuum();

// A code that does not exist is Invalid; one older than 300 s Expired (also
// when a token was stored on it); one with a token Success; any other Pending.
logincodestatus::LoginCodeStatus CheckLoginCode(const std::string& code);

}  // namespace zelk::activity
