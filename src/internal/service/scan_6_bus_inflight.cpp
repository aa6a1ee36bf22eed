/*
 * Tracks running scrapes and the paths moves claim in multisets, and the order of changes as a set
 * of open numbers. Guards own the entries: destroying one erases it and wakes the waiters, which
 * test their condition again under the mutex. Stop only ends the waiting; entries and turns stay
 * registered until their guards go, so both objects must outlive the guards they hand out.
 */
#include "internal/service/scan_6_bus_inflight.h"

#include <algorithm>
#include <utility>

#include "internal/util/paths.h"

namespace zelk::service {

// The emptied source has no owner, so its destructor erases nothing and the entry goes once. The
// iterator stays valid while other paths are inserted or erased.
ScrapesInFlight::Entry::Entry(Entry&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), set_(other.set_), at_(other.at_) {}

ScrapesInFlight::Entry::~Entry() {
  if (owner_ != nullptr) owner_->Erase(set_, at_);
}

std::optional<ScrapesInFlight::Entry> ScrapesInFlight::Scraping(std::string path) {
  std::lock_guard lock(mu_);
  if (AtOrBelowOneLocked(path, claimed_)) return std::nullopt;
  return Entry(this, &scraping_, scraping_.insert(std::move(path)));
}

ScrapesInFlight::Entry ScrapesInFlight::ClaimMove(std::string path) {
  std::lock_guard lock(mu_);
  return Entry(this, &claimed_, claimed_.insert(std::move(path)));
}

ScrapesInFlight::Entry ScrapesInFlight::Arriving(std::string path) {
  std::lock_guard lock(mu_);
  return Entry(this, &arriving_, arriving_.insert(std::move(path)));
}

void ScrapesInFlight::Erase(std::multiset<std::string>* set, std::multiset<std::string>::iterator at) {
  {
    std::lock_guard lock(mu_);
    // Erasing by iterator removes this one entry; erasing by value would also drop equal paths,
    // such as the same file being scraped for a second library.
    set->erase(at);
  }
  changed_.notify_all();
}

bool ScrapesInFlight::AtOrBelowOneLocked(const std::string& path, const std::multiset<std::string>& set) {
  return std::ranges::any_of(set, [&](const std::string& c) { return util::IsSubdirectoryOf(path, c); });
}

bool ScrapesInFlight::AtOrBelowOne(const std::string& path, const std::multiset<std::string>& set) const {
  std::lock_guard lock(mu_);
  return AtOrBelowOneLocked(path, set);
}

bool ScrapesInFlight::Claimed(const std::string& path) const {
  return AtOrBelowOne(path, claimed_);
}

bool ScrapesInFlight::Incoming(const std::string& path) const {
  return AtOrBelowOne(path, arriving_);
}

bool ScrapesInFlight::ScrapingAtOrBelowLocked(const std::string& path) const {
  // The reverse of the test above: here the given path is the upper one, so a scrape of d/x.mkv
  // counts when asked about d.
  return std::ranges::any_of(scraping_, [&](const std::string& s) { return util::IsSubdirectoryOf(s, path); });
}

bool ScrapesInFlight::WaitScrapesDone(const std::string& path, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return stopped_ || !ScrapingAtOrBelowLocked(path); });
  // Tested afresh, since the wait may also have ended by timeout or Stop with a scrape still
  // running.
  return !ScrapingAtOrBelowLocked(path);
}

void ScrapesInFlight::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  changed_.notify_all();
}

std::unique_ptr<ChangeOrder::Turn> ChangeOrder::Take() {
  std::lock_guard lock(mu_);
  const std::uint64_t number = next_++;
  open_.insert(number);
  return std::unique_ptr<Turn>(new Turn(*this, number));
}

void ChangeOrder::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  released_.notify_all();
}

ChangeOrder::Turn::~Turn() {
  Release();
}

bool ChangeOrder::Turn::Wait(std::chrono::milliseconds timeout) {
  if (released_) return true;
  std::unique_lock lock(owner_.mu_);
  // The set is sorted and holds this number until Release, so it is not empty here. With 3 and 5
  // open, turn 5 waits for 3 alone.
  const auto first = [&] { return *owner_.open_.begin() == number_; };
  owner_.released_.wait_for(lock, timeout, [&] { return owner_.stopped_ || first(); });
  return first();
}

void ChangeOrder::Turn::Release() {
  if (std::exchange(released_, true)) return;
  {
    std::lock_guard lock(owner_.mu_);
    owner_.open_.erase(number_);
  }
  owner_.released_.notify_all();
}

void ChangeHold::Release() {
  if (turn) turn->Release();
  // A removal has no claims, and resetting an empty optional does nothing.
  leaving.reset();
  arriving.reset();
}

}  // namespace zelk::service
