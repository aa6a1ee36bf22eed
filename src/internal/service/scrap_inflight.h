// What keeps a move or removal of a file from overtaking the scrape of that
// file, or another move or removal seen before it.
//
// A scrape stores its rows under the path it started with. A file renamed
// (or a folder moved) while its first scrape runs gives a MOVED event that
// finds no rows yet; the scrape then commits rows under a path that is gone.
// So a move claims its old path, waits for the scrapes in flight at or below
// it, and then moves what they stored; a scrape that ends on a claimed path
// leaves its rows for the move instead of deleting them as gone.
//
// Moves and removals change rows that later moves and removals read (a file
// renamed twice, a folder moved and then a file in it), so they take turns in
// the order the bus received them.
//
// Every wait is bounded and ends when the owner stops: a scrape that hangs
// delays moves, it never stops them. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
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

  // A scrape of `path` is running.
  [[nodiscard]] Entry Scraping(std::string path);
  // A move is taking away `path` (a file, or a folder with all below it).
  [[nodiscard]] Entry ClaimMove(std::string path);
  // Whether `path` is, or lies below, a path a move has claimed.
  bool Claimed(const std::string& path) const;
  // Waits until no scrape at or below `path` is running. False when some
  // still ran after `timeout`, or the owner stopped.
  bool WaitScrapesDone(const std::string& path, std::chrono::milliseconds timeout);

  // Ends every wait at once, now and later.
  void Stop();

 private:
  bool ScrapingAtOrBelowLocked(const std::string& path) const;  // needs mu_
  void Erase(std::multiset<std::string>* set, std::multiset<std::string>::iterator at);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_.
  std::multiset<std::string> scraping_;
  std::multiset<std::string> claimed_;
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
    // Waits until every earlier turn was released. False when that did not
    // happen within `timeout` or the owner stopped; the caller goes on then.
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

  // The next turn; shared so that it can travel with a job to the pool.
  std::shared_ptr<Turn> Take();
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

}  // namespace zelk::service
