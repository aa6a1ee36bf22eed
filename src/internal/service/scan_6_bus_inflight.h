// What keeps a move or removal of a file from overtaking the scrape of that
// file, or another move or removal seen before it.
//
// A scrape stores its rows under the path it started with. A file renamed
// (or a folder moved) while its first scrape runs gives a MOVED event that
// finds no rows yet; the scrape then commits rows under a path that is gone.
// So a move claims its old path, waits for the scrapes in flight at or below
// it, and then moves what they stored; a scrape that ends on a claimed path
// leaves its rows for the move instead of deleting them as gone. A scrape that
// would start on a claimed path is turned away: whatever is there now came
// after the move (another file took the name), and the rows it stored would
// leave with the move; the move scrapes what holds its old path once it let
// go of it. A move also
// claims its new path: a scrape there before the move is done is dropped,
// since it would store the file a second time beside the rows the move
// brings, and the move scrapes its new path (or walks its new folder) itself.
//
// Moves and removals change rows that later moves and removals read (a file
// renamed twice, a folder moved and then a file in it), so they take turns in
// the order the bus received them.
//
// Waits are bounded and end when the owner stops: a scrape that hangs delays
// moves, it never stops them. Scrapes never wait here, so nothing a move
// waits for can wait for the move. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace zelk::service {

class ScrapesInFlight {
 public:
  ScrapesInFlight() = default;
  ScrapesInFlight(const ScrapesInFlight&) = delete;
  ScrapesInFlight& operator=(const ScrapesInFlight&) = delete;

  // Registers one entry of `path` (a scrape in flight, or a path a move has
  // claimed) until the guard goes.
  class Entry {
   public:
    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&&) = delete;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();

   private:
    friend class ScrapesInFlight;
    Entry(ScrapesInFlight* owner, std::multiset<std::string>* set, std::multiset<std::string>::iterator at)
        : owner_(owner), set_(set), at_(at) {}
    ScrapesInFlight* owner_;
    std::multiset<std::string>* set_;
    std::multiset<std::string>::iterator at_;
  };

  // A scrape of `path` is starting: registered as running until the guard
  // goes, unless `path` is, or lies below, a path a move is taking away
  // (nullopt then). Tested and registered in one step, so that a move
  // claiming the path either sees the scrape or turns it away.
  [[nodiscard]] std::optional<Entry> Scraping(std::string path);
  // A move is taking away `path` (a file, or a folder with all below it).
  [[nodiscard]] Entry ClaimMove(std::string path);
  // A move is bringing rows to `path` (a file, or a folder with all below it).
  [[nodiscard]] Entry Arriving(std::string path);
  // Whether `path` is, or lies below, a path a move is taking away.
  bool Claimed(const std::string& path) const;
  // Whether `path` is, or lies below, a path a move is bringing rows to.
  bool Incoming(const std::string& path) const;
  // Waits until no scrape at or below `path` is running, `timeout` at most
  // (none once the owner stopped). False when some still runs.
  bool WaitScrapesDone(const std::string& path, std::chrono::milliseconds timeout);
  // Ends every wait at once, now and later.
  void Stop();

 private:
  bool ScrapingAtOrBelowLocked(const std::string& path) const;                                     // needs mu_
  static bool AtOrBelowOneLocked(const std::string& path, const std::multiset<std::string>& set);  // needs mu_
  // Takes mu_.
  bool AtOrBelowOne(const std::string& path, const std::multiset<std::string>& set) const;
  void Erase(std::multiset<std::string>* set, std::multiset<std::string>::iterator at);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_.
  std::multiset<std::string> scraping_;
  std::multiset<std::string> claimed_;
  std::multiset<std::string> arriving_;
  bool stopped_ = false;
};

// Turns handed out in the order of Take; a turn comes once every earlier
// turn was released. Thread-safe.
class ChangeOrder {
 public:
  ChangeOrder() = default;
  ChangeOrder(const ChangeOrder&) = delete;
  ChangeOrder& operator=(const ChangeOrder&) = delete;

  class Turn {
   public:
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    // Releases the turn when not done yet.
    ~Turn();
    // Waits until every earlier turn was released, `timeout` at most (none
    // once the owner stopped). False when some earlier turn is still open;
    // the caller goes on then.
    bool Wait(std::chrono::milliseconds timeout);
    // Lets the next turn go; later calls do nothing.
    void Release();

   private:
    friend class ChangeOrder;
    Turn(ChangeOrder& owner, std::uint64_t number) : owner_(owner), number_(number) {}
    ChangeOrder& owner_;
    const std::uint64_t number_;
    bool released_ = false;
  };

  std::unique_ptr<Turn> Take();
  // Ends every wait at once, now and later.
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable released_;
  // Guarded by mu_.
  std::set<std::uint64_t> open_;
  std::uint64_t next_ = 0;
  bool stopped_ = false;
};

// What a removal or move holds from the moment the bus receives it, in
// order, until its rows are changed: its turn and, for a move, its claims on
// the old and the new path. Used by one thread at a time.
struct ChangeHold {
  std::unique_ptr<ChangeOrder::Turn> turn;
  std::optional<ScrapesInFlight::Entry> leaving;
  std::optional<ScrapesInFlight::Entry> arriving;
  // Lets the next change go and drops the claims; later calls do nothing.
  void Release();
};

}  // namespace zelk::service
