// Users' last access times and tokens' last uses, written off the request
// path.
//
// The login checks note a user and a token at most once a minute each (see
// SingleUpdateUserLastLoginTime and SingleNoteTokenUse); the note must not
// wait behind other writers of the databases, because the check may run on
// an I/O thread. A LastAccessWriter keeps the noted users and tokens and
// writes them on its own thread. Nothing about a token's validity depends on
// these writes: they only record when the user was last seen and which
// tokens are in use.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "infra/errors/errors.h"
#include "infra/syncx/bound.h"

namespace zelk::handler {

// While a writer lives, SingleUpdateUserLastLoginTime hands its writes to it
// (the newest writer, when several were made); the one made before it takes
// over again when it goes. The process keeps one beside the handler state;
// tests make their own. Make and destroy writers on one thread (start-up, a
// test's set-up), in reverse order, before and after serving: a note may be
// under way in a writer while anything is served. Thread-safe otherwise.
class LastAccessWriter {
 public:
  // Writes one user's last access (Unix seconds); an error is logged.
  using WriteFn = std::function<Status(const std::string& userGuid, std::int64_t seconds)>;

  // `write` empty: the user row's last_login_time.
  explicit LastAccessWriter(WriteFn write = {});
  // Writes what is still noted, then stops its thread.
  ~LastAccessWriter();
  LastAccessWriter(const LastAccessWriter&) = delete;
  LastAccessWriter& operator=(const LastAccessWriter&) = delete;

  // Never waits for a write. A user or token noted again before the writer
  // took the first note keeps one entry, with the later time.
  void Note(const std::string& userGuid, std::int64_t seconds);
  void NoteToken(const std::string& token, std::int64_t seconds);
  // Waits until everything noted before the call has been written (or its
  // write failed).
  void Flush();

 private:
  void Run(std::stop_token stop);

  const WriteFn write_;
  // Makes this the writer notes go to, until the destructor's first step.
  std::optional<syncx::Bound<LastAccessWriter>::Binding> binding_;
  std::mutex mu_;
  std::condition_variable wake_;  // the writer: notes or the end
  std::condition_variable done_;  // Flush: a batch written
  // Guarded by mu_:
  std::map<std::string, std::int64_t> pending_;        // by user guid
  std::map<std::string, std::int64_t> pendingTokens_;  // by token
  std::uint64_t noted_ = 0;                            // notes so far
  std::uint64_t written_ = 0;                          // notes whose batch has been written
  bool stopping_ = false;
  std::jthread thread_;  // last: started once the rest is ready
};

// Hand the write to the current writer, or write in place without one.
void NoteLastAccess(const std::string& userGuid, std::int64_t seconds);
void NoteTokenUse(const std::string& token, std::int64_t seconds);

}  // namespace zelk::handler
