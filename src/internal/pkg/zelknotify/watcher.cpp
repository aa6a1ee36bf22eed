/*
 * Keeps a table of folders and their inotify watches, and turns kernel records into events for
 * registered handlers. A folder is added first and started afterwards; the reader thread then
 * takes one record at a time, finds its folder by watch number and passes the event to the first
 * handler that accepts it. The folder tables and the handler list are shared under one mutex,
 * which is released before handlers run. Handlers should be registered before reading starts,
 * because an event without a handler ends the loop. Closing stops the reader before the descriptor
 * goes away.
 */
#include "internal/pkg/zelknotify/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "infra/workerpool/guarded.h"
#include "infra/zlog/zlog.h"
#include "internal/util/paths.h"

namespace zelk::zelknotify {
namespace {

// Leftover records of a removed watch can only trail its removal by the
// queue's length; remembering this many recent numbers covers that, and the
// kernel hands out watch numbers cyclically, so they are not reused soon.
constexpr std::size_t kRetiredMemory = 8192;

// lstat does not follow a final symbolic link, so a link whose target is gone still counts as
// existing.
bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether `path` is `prefix` or lies below it (both cleaned).
bool UnderPrefix(const std::string& path, const std::string& prefix) {
  if (!path.starts_with(prefix)) return false;
  // The next character must be a slash: "/a/b" covers "/a/b/c" but not "/a/bc". The root is a case
  // of its own because its slash is already part of the prefix.
  return path.size() == prefix.size() || prefix == "/" || path[prefix.size()] == '/';
}

}  // namespace

Expected<std::unique_ptr<Watcher>> Watcher::NewWatcher(Options options) {
  if (!options.descriptor) {
    auto opened = OpenInotify();
    if (!opened) return Fail(opened.error().Wrap("watcher could not be created"));
    options.descriptor = std::move(*opened);
  }
  // This eventfd exists to wake the reader from a poll that has no timeout.
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return Fail(std::string("watcher could not be created: ") + std::strerror(errno));
  return std::unique_ptr<Watcher>(new Watcher(std::move(options.descriptor), wake, std::move(options.libraryFolders)));
}

Watcher::Watcher(std::unique_ptr<NotifyDescriptor> descriptor, int wakeFd,
                 std::function<std::vector<std::string>()> libraryFolders)
    : descriptor_(std::move(descriptor)),
      wakeFd_(wakeFd),
      libraryFolders_(std::move(libraryFolders)),
      eventBuffer_(kEventBufferSize) {}

Watcher::~Watcher() {
  CloseWatcher();
}

void Watcher::CloseWatcher() {
  // An explicit close and the destructor may both come here; the body runs once. It joins the
  // reader, so it must not be called from a handler or from the error callback.
  std::call_once(closeOnce_, [&] {
    watchState_.store(false);
    stop_.request_stop();
    const std::uint64_t one = 1;
    // The stop request comes before the wake, so a woken reader already sees it. Nothing here
    // reads the eventfd back, so it stays readable and a wake sent before the reader polls is not
    // lost.
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    if (reader_.joinable()) reader_.join();
    (void)StopAll();
    {
      std::lock_guard lock(mu_);
      descriptors_.clear();
      byWd_.clear();
    }
    // The reader is gone: closing the descriptor now cannot pull it from
    // under a read.
    descriptor_.reset();
    ::close(wakeFd_);
  });
}

Status Watcher::AddDescriptor(const std::string& rawPath, std::uint32_t mask) {
  const std::string path = util::CleanPath(rawPath);
  if (!PathExists(path)) return Fail("descriptor could not be created: directory does not exists");
  std::lock_guard lock(mu_);
  if (descriptors_.contains(path)) return Fail("descriptor for that directory already exists");
  // Only the table entry is made here; -1 means no kernel watch until Start succeeds.
  descriptors_.emplace(path, WatchDescriptor{path, mask, -1, false});
  // Counts additions and is not lowered on removal, unlike LiveCount, which gives the present
  // table size.
  ++watchCount_;
  return {};
}

Status Watcher::Start(const std::string& rawPath) {
  const std::string path = util::CleanPath(rawPath);
  std::lock_guard lock(mu_);
  auto it = descriptors_.find(path);
  if (it == descriptors_.end()) return Fail("descriptor not found");
  WatchDescriptor& d = it->second;
  if (d.Running) return Fail("descriptor already running");
  if (!descriptor_) return Fail("descriptor could not be started: watcher closed");
  auto wd = descriptor_->AddWatch(d.Path, d.Mask);
  if (!wd) {
    d.Running = false;
    d.Wd = -1;
    return Fail(wd.error().Wrap("descriptor could not be started"));
  }
  // The kernel answers the same number for a folder it already watches (a
  // hard link, or a path added twice through a symbolic link).
  d.Wd = *wd;
  d.Running = true;
  auto& paths = byWd_[d.Wd];
  // Erasing first keeps the path in the list once and moves it to the end, where
  // GetDescriptorByWatch looks. Events of a shared watch thus carry the path started last.
  std::erase(paths, d.Path);
  paths.push_back(d.Path);
  retired_.erase(d.Wd);
  return {};
}

// The set answers lookups and the queue gives the order of forgetting: once it holds more than
// 8192 numbers, the front one is dropped. The caller holds mu_.
void Watcher::RetireLocked(int wd) {
  if (wd < 0 || !retired_.insert(wd).second) return;
  retiredOrder_.push_back(wd);
  if (retiredOrder_.size() > kRetiredMemory) {
    retired_.erase(retiredOrder_.front());
    retiredOrder_.pop_front();
  }
}

// The caller holds mu_. The entry stays in descriptors_, so callers can iterate over the table
// while stopping and erase afterwards.
Status Watcher::StopLocked(WatchDescriptor& d) {
  if (!d.Running) return {};
  auto it = byWd_.find(d.Wd);
  // Another path on the same number still needs the kernel watch. If number 3 serves "/a" and
  // "/link", stopping "/a" only takes it off the list; stopping "/link" later removes the watch.
  const bool shared = it != byWd_.end() && std::ranges::any_of(it->second, [&](const auto& p) { return p != d.Path; });
  if (!shared) {
    if (descriptor_) {
      if (auto st = descriptor_->RemoveWatch(d.Wd); !st) {
        // Returning before any table changes leaves the descriptor marked running, so the stop can
        // be tried again.
        return Fail(fmt::format("inotify rm watch error :descriptor could not be stopped: {}", st.error().Text()));
      }
    }
    if (it != byWd_.end()) byWd_.erase(it);
    RetireLocked(d.Wd);
  } else {
    std::erase(it->second, d.Path);
  }
  d.Running = false;
  return {};
}

Status Watcher::RemoveDescriptor(const std::string& rawPath) {
  const std::string path = util::CleanPath(rawPath);
  std::lock_guard lock(mu_);
  auto it = descriptors_.find(path);
  if (it == descriptors_.end()) return Fail("descriptor not found");
  // The watch is removed even when the folder is gone from its path: a folder
  // moved away keeps its kernel watch, and its events would come back under
  // the old path.
  if (auto st = StopLocked(it->second); !st) return st;
  descriptors_.erase(it);
  return {};
}

Status Watcher::RemoveDescriptorByPathPrefix(const std::string& rawPrefix) {
  const std::string prefix = util::CleanPath(rawPrefix);
  // Called before mu_ is taken, so a callback that uses this watcher does not wait for a lock held
  // here.
  const auto libraries = libraryFolders_ ? libraryFolders_() : std::vector<std::string>{};
  std::lock_guard lock(mu_);
  for (const auto& lib : libraries) {
    if (util::IsSubdirectoryOf(lib, prefix)) {
      // One match refuses the whole call before anything is removed.
      return Fail(fmt::format("Dont remove descriptor media top dir {} is subdirectory of {}", lib, prefix));
    }
  }
  return RemovePrefixLocked(prefix);
}

Status Watcher::RemovePrefixLocked(const std::string& prefix) {
  // Paths that start with the prefix text are neighbours in the sorted map, but not all lie below
  // it. For "/a", the sibling "/a-b" sorts before "/a/c", so it is skipped instead of ending the
  // loop.
  for (auto it = descriptors_.lower_bound(prefix); it != descriptors_.end() && it->first.starts_with(prefix);) {
    if (!UnderPrefix(it->first, prefix)) {
      ++it;
      continue;
    }
    // A failure ends the removal part way; entries already erased stay erased.
    if (auto st = StopLocked(it->second); !st) return st;
    zlog::Debug("remove descriptor : {}", it->first);
    it = descriptors_.erase(it);
  }
  return {};
}

// Follows a folder that was renamed on disk. An inotify watch belongs to the inode, not the path,
// so the kernel watches stay as they are and only the stored paths change.
Status Watcher::RenameDescriptors(const std::string& rawFrom, const std::string& rawTo) {
  const std::string from = util::CleanPath(rawFrom);
  const std::string to = util::CleanPath(rawTo);
  std::lock_guard lock(mu_);
  if (!descriptors_.contains(from)) return Fail("descriptor not found");
  if (from == to) return {};
  // The moved entries leave the table before the target prefix is cleared. Otherwise renaming
  // "/a/b" to "/a" would remove the very entries being renamed.
  std::vector<WatchDescriptor> moved;
  for (auto it = descriptors_.lower_bound(from); it != descriptors_.end() && it->first.starts_with(from);) {
    if (!UnderPrefix(it->first, from)) {
      ++it;
      continue;
    }
    moved.push_back(std::move(it->second));
    it = descriptors_.erase(it);
  }
  if (auto st = RemovePrefixLocked(to); !st) return st;
  for (auto& d : moved) {
    // From "/m/a" to "/m/b", the entry "/m/a/x" keeps its tail "/x" and becomes "/m/b/x".
    std::string path = to + d.Path.substr(from.size());
    // Must run while d.Path still holds the old path, which is the text searched for in the list.
    if (d.Running) std::ranges::replace(byWd_[d.Wd], d.Path, path);
    d.Path = std::move(path);
    descriptors_.emplace(d.Path, std::move(d));
  }
  return {};
}

bool Watcher::DescriptorExists(const std::string& path) const {
  if (path.empty()) return false;
  std::lock_guard lock(mu_);
  return descriptors_.contains(util::CleanPath(path));
}

std::optional<WatchDescriptor> Watcher::GetDescriptorByPath(const std::string& path) const {
  if (path.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = descriptors_.find(util::CleanPath(path));
  if (it == descriptors_.end()) return std::nullopt;
  // A copy, so the caller holds nothing that points into the table once the lock is gone.
  return it->second;
}

std::optional<WatchDescriptor> Watcher::GetDescriptorByWatch(int wd) const {
  // -1 is the overflow notice's number and never a running watch's, so a
  // descriptor that failed to start cannot swallow the notice.
  if (wd < 0) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = byWd_.find(wd);
  if (it == byWd_.end() || it->second.empty()) return std::nullopt;
  auto d = descriptors_.find(it->second.back());
  if (d == descriptors_.end()) return std::nullopt;
  return d->second;
}

std::vector<std::string> Watcher::ListDescriptors() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(descriptors_.size());
  for (const auto& [path, d] : descriptors_) out.push_back(path);
  return out;
}

int Watcher::GetRunningDescriptors() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [path, d] : descriptors_) n += d.Running ? 1 : 0;
  return n;
}

Status Watcher::StartAll() {
  // Works on a copied list because Start takes mu_ itself. The first failure ends the loop, and a
  // path that is already running counts as one.
  for (const auto& path : ListDescriptors()) {
    if (auto st = Start(path); !st) return st;
  }
  return {};
}

Status Watcher::StopAll() {
  std::lock_guard lock(mu_);
  for (auto& [path, d] : descriptors_) {
    if (auto st = StopLocked(d); !st) {
      zlog::Error("stop zelk notify dir {} error: {}", path, st.error().Text());
      return st;
    }
  }
  return {};
}

std::int64_t Watcher::GetWatchCount() const {
  std::lock_guard lock(mu_);
  return watchCount_;
}

std::int64_t Watcher::LiveCount() const {
  std::lock_guard lock(mu_);
  return static_cast<std::int64_t>(descriptors_.size());
}

Status Watcher::RegisterEventHandler(std::shared_ptr<EventHandler> handler) {
  std::lock_guard lock(mu_);
  for (const auto& h : eventHandlers_) {
    // The mask is the key by which UnregisterEventHandler finds a handler, so it has to be unique.
    if (h->GetMask() == handler->GetMask()) return Fail("a handle for this mask already exists");
  }
  eventHandlers_.push_back(std::move(handler));
  return {};
}

Status Watcher::UnregisterEventHandler(std::uint32_t mask) {
  std::lock_guard lock(mu_);
  for (auto it = eventHandlers_.begin(); it != eventHandlers_.end(); ++it) {
    if ((*it)->GetMask() == mask) {
      eventHandlers_.erase(it);
      return {};
    }
  }
  return Fail(fmt::format("handle not found: event mask: {}", mask));
}

std::shared_ptr<EventHandler> Watcher::GetEventHandle(const FsEvent& event) const {
  std::vector<std::shared_ptr<EventHandler>> handlers;
  {
    std::lock_guard lock(mu_);
    // The copied shared pointers keep each handler alive even if it is unregistered during the
    // checks.
    handlers = eventHandlers_;
  }
  // Check runs outside the lock: a handler may call back into the watcher.
  for (const auto& h : handlers) {
    // Registration order decides when several handlers would accept the event.
    if (h->Check(event)) return h;
  }
  return nullptr;
}

// Returns an event, a failure, or an empty optional when there is nothing to handle: a stop, an
// IN_IGNORED record or a leftover of a removed watch. It works on the shared read buffer without a
// lock, so only one thread may call it at a time.
Expected<std::optional<FsEvent>> Watcher::ReadSingleEvent() {
  // One read can bring several records. They are handed out one per call, and the kernel is asked
  // again only when the buffer is used up.
  while (eventBufferOff_ == eventBufferLen_) {
    if (stop_.stop_requested() || !descriptor_) return std::nullopt;
    pollfd fds[2] = {{descriptor_->ReadFd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("error reading an event: ") + std::strerror(errno));
    }
    // Tested before the read, so a stop wins over records that are still waiting.
    if (fds[1].revents != 0 || stop_.stop_requested()) return std::nullopt;
    // The buffer holds at least one record of the longest accepted name; inotify refuses a read
    // whose buffer is too small for the next record.
    const ssize_t n = ::read(descriptor_->ReadFd(), eventBuffer_.data(), eventBuffer_.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Fail(std::string("error reading an event: ") + std::strerror(errno));
    }
    if (n == 0) return Fail("error reading an event: end of stream");
    eventBufferLen_ = static_cast<std::size_t>(n);
    eventBufferOff_ = 0;
  }
  auto rec = DecodeRecord(std::span(eventBuffer_).subspan(eventBufferOff_, eventBufferLen_ - eventBufferOff_));
  if (!rec) {
    // What is left of this read cannot be framed any more.
    consumed_ += eventBufferLen_ - eventBufferOff_;
    eventBufferOff_ = eventBufferLen_;
    return Fail(rec.error());
  }
  // Every record is consumed, also one that fails below: leaving it in place
  // would fail the same way on every later call.
  eventBufferOff_ += rec->Size;
  consumed_ += rec->Size;
  const RawEvent raw = rec->Raw;
  if (raw.Mask == IN_IGNORED) {
    // The number stays retired: a record the kernel was delivering while the
    // watch went can still follow its IN_IGNORED.
    eventCount_.fetch_add(1);
    return std::nullopt;
  }
  if ((raw.Mask & IN_Q_OVERFLOW) != 0) {
    zlog::Error("descriptor event not found : {} wd={} mask={:#x}", rec->Name, raw.Wd, raw.Mask);
    return Fail("descriptor for event not found: event queue overflow");
  }
  // Live watches are looked up before retired numbers, so a number in use again delivers its
  // events.
  auto d = GetDescriptorByWatch(raw.Wd);
  if (!d) {
    {
      std::lock_guard lock(mu_);
      // A record queued before its watch was removed is expected and is dropped quietly; an
      // unknown number that was not retired is reported.
      if (retired_.contains(raw.Wd)) return std::nullopt;
    }
    zlog::Error("descriptor event not found : {} wd={} mask={:#x} cookie={} len={}", rec->Name, raw.Wd, raw.Mask,
                raw.Cookie, raw.Len);
    return Fail("descriptor for event not found");
  }
  FsEvent ev;
  ev.Name = std::string(rec->Name);
  ev.Path = util::CleanPath(ev.Name.empty() ? d->Path : d->Path + "/" + ev.Name);
  ev.Raw = raw;
  ev.DescriptorPath = d->Path;
  // The first event gets 0. IN_IGNORED records also raise the count, so IDs can have gaps.
  ev.ID = eventCount_.load();
  ev.Timestamp = clock::Now();
  eventCount_.fetch_add(1);
  return ev;
}

// Gives the byte position just behind everything queued so far: bytes consumed, bytes read but not
// yet decoded, and bytes still in the kernel. With 96 consumed, 32 left in the buffer and 48
// waiting, the result is 176.
Expected<std::uint64_t> Watcher::QueuedPosition() const {
  int waiting = 0;
  if (!descriptor_ || ::ioctl(descriptor_->ReadFd(), FIONREAD, &waiting) != 0) {
    // Without a descriptor no system call was made and errno would be stale, so EBADF stands in.
    return Fail(std::string("queued records unknown: ") + std::strerror(descriptor_ ? errno : EBADF));
  }
  return consumed_ + (eventBufferLen_ - eventBufferOff_) + static_cast<std::uint64_t>(waiting);
}

void Watcher::StartWatchAndHandle(ErrorFn onError) {
  reader_ =
      std::jthread([this, onError = std::move(onError)](std::stop_token) { HandleLoop(stop_.get_token(), onError); });
}

void Watcher::HandleLoop(std::stop_token stop, const ErrorFn& onError) {
  const bool clean = workerpool::RunGuarded("zelknotify", [&] { RunLoop(stop, onError); });
  if (!clean && !stop.stop_requested()) {
    // A reader that died silently would leave the folders unwatched for good.
    zlog::Error("zelk notify handler recover : reading loop failed");
    // Runs on the reader thread, with the token so that a long recovery can notice a stop.
    if (onError) onError(Error::Plain("zelk notify handler recover"), stop);
  }
  zlog::Debug("stop zelknotify watch and handle");
}

void Watcher::RunLoop(std::stop_token stop, const ErrorFn& onError) {
  // Each report is followed by a return, so one error ends the reading. Errors that arrive during
  // a stop are kept quiet.
  auto report = [&](const Error& e) {
    if (!stop.stop_requested() && onError) onError(e, stop);
  };
  while (!stop.stop_requested()) {
    auto ev = ReadSingleEvent();
    if (!ev) return report(ev.error());
    // An empty result skips the handler but still reaches the RecordTaken calls below.
    if (*ev) {
      auto handler = GetEventHandle(**ev);
      if (!handler) return report(Error::Plain(fmt::format("handle not found: event mask: {}", (*ev)->Raw.Mask)));
      if (auto st = handler->Handle(*this, **ev); !st) {
        return report(Error::Plain("handle returned error: " + st.error().Text()));
      }
    }
    std::vector<std::shared_ptr<EventHandler>> handlers;
    {
      std::lock_guard lock(mu_);
      // Copied afresh, because Handle may have changed the registrations.
      handlers = eventHandlers_;
    }
    for (const auto& h : handlers) h->RecordTaken(*this);
  }
}

}  // namespace zelk::zelknotify
