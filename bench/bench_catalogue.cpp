/*
 * Fills the open library database with numbered test titles, opens the databases a benchmark's
 * server runs on, and keeps writers busy beside a benchmark's readers. Row guids are built from
 * the title number alone, so a progress report or a later batch can name its rows without looking
 * them up. Seeding and the writers' batches share one bulk commit, and new batches take numbers
 * after the seeded ones. The library database must be open before seeding or the writers start,
 * and the writers must be stopped before it closes.
 */
#include "bench_catalogue.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/pkg/encrypt/encrypt.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/activity/activity.h"
#include "internal/storage/db/conn.h"
#include "internal/storage/db/mapper.h"
#include "internal/storage/item.h"
#include "internal/storage/list_columns.h"
#include "internal/storage/media_file.h"
#include "internal/storage/person.h"
#include "internal/storage/play_record.h"
#include "internal/storage/server_row.h"
#include "internal/storage/storage.h"
#include "internal/storage/stream.h"
#include "internal/storage/tag.h"
#include "internal/storage/user.h"

namespace zelk::benchkit {
namespace {

using namespace zelk::storage;

// Bounds the rows held in memory at once as well as the size of a transaction, since a whole chunk
// is built before it is written.
constexpr int kPerTransaction = 1000;

// Plain ASCII, which lets MixedTitle lower-case a title byte by byte. The list's length feeds the
// pairing there, so adding or removing a word changes the titles of existing numbers.
constexpr std::string_view kEnglishWords[] = {
    "Silent", "River",  "Night",  "Empire", "Lattice",  "Storm",  "Golden",  "Shadow", "Winter", "Harbor",
    "Last",   "Summer", "Broken", "Crown",  "Iron",     "Garden", "Distant", "Signal", "Paper",  "Moon",
    "Red",    "Valley", "Lost",   "City",   "Hidden",   "Fire",   "Glass",   "Ocean",  "Wild",   "Kingdom",
    "Secret", "Road",   "Dark",   "Star",   "Northern", "Light",  "Falling", "Sky",    "Velvet", "Machine"};

struct ChineseWord {
  std::string_view text;
  std::string_view pinyin;
};
// 30 words, so 30 x 30 = 900 ordered pairs. MixedTitle's sequel step of 900 rests on this length
// and has to change with it.
constexpr ChineseWord kChineseWords[] = {
    {"长城", "chang cheng"}, {"大海", "da hai"},    {"星空", "xing kong"}, {"复仇", "fu chou"},
    {"英雄", "ying xiong"},  {"江湖", "jiang hu"},  {"风云", "feng yun"},  {"少年", "shao nian"},
    {"时光", "shi guang"},   {"战狼", "zhan lang"}, {"流浪", "liu lang"},  {"地球", "di qiu"},
    {"功夫", "gong fu"},     {"熊猫", "xiong mao"}, {"天下", "tian xia"},  {"无间", "wu jian"},
    {"追捕", "zhui bu"},     {"春天", "chun tian"}, {"故乡", "gu xiang"},  {"秘密", "mi mi"},
    {"黄金", "huang jin"},   {"城市", "cheng shi"}, {"夜晚", "ye wan"},    {"红色", "hong se"},
    {"山河", "shan he"},     {"花园", "hua yuan"},  {"记忆", "ji yi"},     {"银河", "yin he"},
    {"雪山", "xue shan"},    {"归来", "gui lai"}};

struct TitleText {
  std::string title, sortTitle, pinyin;
};

// Two words picked by n, and a sequel number once the pairs repeat.
TitleText MixedTitle(int n) {
  // Even and odd numbers take turns between the two languages, so each language counts through its
  // own pairs with half: n = 6 and n = 7 both use 3.
  const int half = n / 2;
  // The Chinese pairs start over after 900, the 1,600 English ones later, so one step serves both.
  // n = 1801 gives half = 900 and the suffix " 2", which tells it from n = 1, whose two words are
  // the same.
  const std::string sequel = half >= 900 ? " " + std::to_string(half / 900 + 1) : "";
  if (n % 2 == 0) {
    constexpr int kWords = std::size(kEnglishWords);
    // The second index shifts by one after each full pass of the 40 words, so a pair comes back
    // only after 1,600 values: half = 0 gives "Silent Silent", half = 40 gives "Silent River".
    std::string title = std::string(kEnglishWords[half % kWords]) + " " +
                        std::string(kEnglishWords[(half / kWords + half) % kWords]) + sequel;
    std::string sortTitle = title;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (char& ch : sortTitle) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return {.title = title, .sortTitle = sortTitle, .pinyin = {}};
  }
  constexpr int kWords = std::size(kChineseWords);
  const ChineseWord& a = kChineseWords[half % kWords];
  // The extra 1 starts the second word one place ahead of the first: half = 0 pairs 长城 with 大海.
  const ChineseWord& b = kChineseWords[(half / kWords + half + 1) % kWords];
  const std::string words = std::string(a.text) + std::string(b.text);
  const std::string title = words + sequel;
  // The reading is a small JSON object from the words to a list of readings, such as {"长城大海":
  // ["chang cheng da hai"]}. The sequel number stays out of the key, and the sort title is the
  // title itself.
  return {.title = title,
          .sortTitle = title,
          .pinyin = "{\"" + words + "\": [\"" + std::string(a.pinyin) + " " + std::string(b.pinyin) + "\"]}"};
}

void Check(const Status& s) {
  if (!s) std::abort();
}

}  // namespace

std::string LoadAverage() {
  // Only the first three fields are read. If the file can't be opened the strings stay empty and
  // the answer is just the two spaces.
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Takes its own copy because it sorts; the caller's samples keep their order.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The index is p times the count, rounded down: 100 values at 0.5 give index 50, the 51st
  // smallest. At p = 1 that would be index 100, one past the end, so it is held to 99.
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Builds every row in memory first and opens the transaction only for the inserts, which keeps the
// time spent inside it short. An empty range still runs the transaction.
void CommitTitles(const CatalogueOptions& options, int from, int to) {
  std::vector<Item> items;
  std::vector<ItemMedia> medias;
  std::vector<MediaStream> streams;
  std::vector<Person> persons;
  std::vector<ItemPerson> credits;
  std::vector<ItemAncestor> links;
  std::vector<ItemTag> tags;
  for (int n = from; n < to; ++n) {
    // The "m", "s" and "p" suffixes keep the guids of a title's media, streams and people
    // distinct. ReportProgress relies on the "m" form.
    const std::string id = "t" + std::to_string(n), media = id + "m";
    const std::string path = "/vol1/Movies/" + id + ".mkv";
    TitleText text = options.mixedTitles ? MixedTitle(n)
                                         : TitleText{.title = "Title " + id, .sortTitle = "title " + id, .pinyin = {}};
    // The millisecond-sized base literal is wider than int, so adding n can't overflow, and a
    // higher title number always has the later time.
    items.push_back({.Guid = id,
                     .Pinyin = std::move(text.pinyin),
                     .Type = itemtype::Movie,
                     .Title = std::move(text.title),
                     .SortTitle = std::move(text.sortTitle),
                     .Runtime = 5400,
                     .ReleaseDate = "2001-02-03",
                     .Path = path,
                     .CreateTime = 1700000000000 + n,
                     .UpdateTime = 1700000000000 + n});
    medias.push_back({.Guid = media, .ItemGuid = id, .Path = path, .Size = 1 << 30, .Type = 1, .FileHash = "h" + id});
    const char* kinds[] = {"video", "audio", "subtitle"};
    // The three streams differ only in guid and CodecType; the other values are the same for audio
    // and subtitles too.
    for (int i = 0; i < 3; ++i)
      streams.push_back({.Guid = id + "s" + std::to_string(i),
                         .MediaGuid = media,
                         .CodecName = "h264",
                         .CodecType = kinds[i],
                         .Width = 1920,
                         .Height = 1080,
                         .AvgFrameRate = "24 fps",
                         .Duration = 5400,
                         .ResolutionType = "1080P"});
    for (int i = 0; i < 5; ++i) {
      const std::string p = id + "p" + std::to_string(i);
      // People are made anew for each title and never shared, so the person table grows five times
      // as fast as the titles.
      persons.push_back({.Guid = p, .Lan = "en", .Name = "Person " + p});
      credits.push_back({.ItemGuid = id, .PersonGuid = p, .Role = "actor", .Job = "Actor", .Order = i});
    }
    // Links by guid to a library item that SeedCatalogue inserts only after all the titles.
    links.push_back({.ItemGuid = id, .AncestorGuid = options.library});
    for (const char* tag : {"28", "18"}) tags.push_back({.ItemGuid = id, .Tag = tag, .Type = tagtype::Genre});
    // The test for a positive step comes first and keeps the remainder from dividing by zero. With
    // a step of 40, titles 0, 40 and 80 get the tag.
    if (options.smallGenreEvery > 0 && n % options.smallGenreEvery == 0) {
      tags.push_back({.ItemGuid = id, .Tag = std::to_string(kSmallGenre), .Type = tagtype::Genre});
    }
  }
  // The first failing insert returns its status out of the transaction, and the check around it
  // then aborts.
  Check(db::InTx(LibraryDB(), [&](db::Conn& c) -> Status {
    if (auto s = db::InsertMany(c, ItemMapping(), items); !s) return s;
    if (auto s = db::InsertMany(c, ItemMediaMapping(), medias); !s) return s;
    if (auto s = db::InsertMany(c, MediaStreamMapping(), streams); !s) return s;
    if (auto s = db::InsertMany(c, PersonMapping(), persons); !s) return s;
    if (auto s = db::InsertMany(c, ItemPersonMapping(), credits); !s) return s;
    if (auto s = db::InsertMany(c, ItemAncestorMapping(), links); !s) return s;
    if (auto s = db::InsertMany(c, ItemTagMapping(), tags); !s) return s;
    // Streams and tags written here as the package's own writes of them
    // leave them.
    std::vector<std::string> files;
    for (const ItemMedia& m : medias) files.push_back(m.Guid);
    // Runs after the inserts and on the same connection, so it sees the rows just written and its
    // changes commit together with them.
    return RefreshListColumnsOfMedia(c, files);
  }));
}

void SeedCatalogue(const CatalogueOptions& options) {
  // The last chunk may be short: 2,500 titles give [0, 1000), [1000, 2000) and [2000, 2500). With
  // 0 titles only the library itself is written.
  for (int start = 0; start < options.titles; start += kPerTransaction) {
    CommitTitles(options, start, std::min(options.titles, start + kPerTransaction));
  }
  Check(db::InTx(LibraryDB(), [&](db::Conn& c) -> Status {
    if (auto s =
            db::InsertMany(c, ItemMapping(), {{.Guid = options.library, .Type = itemtype::MediaDB, .Title = "Films"}});
        !s)
      return s;
    // Shares a transaction with the library item, so neither row can exist without the other.
    auto e = c.Exec(db::Sql("INSERT INTO mediadb_config (item_guid, category, view_type) VALUES (?, 'Movie', 1)"),
                    {db::Value(options.library)});
    if (!e) return Fail(e.error());
    return {};
  }));
}

std::string SeedAdministrator(const std::string& password) {
  // The user row holds the hash, not the password; a failed hash aborts before anything is
  // written.
  auto hashed = encrypt::HashPassword(password);
  if (!hashed) std::abort();
  Check(CreateUser({.Guid = "admin",
                    .Username = "admin",
                    .Passwd = *hashed,
                    .IsAdmin = 1,
                    .MediaPermission = 2,
                    .Status = UserStatusActive}));
  Check(CreateMediaServer({.Guid = "server", .Name = "nas", .Lan = "en-US"}));
  return "admin";
}

// next_ is read from options_, not from the parameter, which has been moved from by then. This
// works because options_ is declared before next_.
WritingMix::WritingMix(Options options) : options_(std::move(options)), next_(options_.catalogue.titles) {
  // First reports are spread over one period: 4 players at 2,000 ms start at 500, 1,000, 1,500 and
  // 2,000 ms.
  for (int p = 0; p < options_.players; ++p) {
    threads_.emplace_back([this, p] {
      // Each player owns a generator with a fixed seed, so no lock is needed and a player draws
      // the same titles in every run.
      std::mt19937 rng(static_cast<unsigned>(1000 + p));
      // Draws from the seeded titles only, never from later batches, so the catalogue must hold at
      // least one title.
      std::uniform_int_distribution<int> title(0, options_.catalogue.titles - 1);
      // The players report out of step with one another.
      auto due = std::chrono::steady_clock::now() + options_.reportEvery * (p + 1) / options_.players;
      while (WaitUntil(due)) {
        const auto& users = options_.users;
        // With more players than users the users repeat: 4 players over 3 users report as 0, 1, 2,
        // 0.
        ReportProgress(users.empty() ? options_.user : users[static_cast<std::size_t>(p) % users.size()],
                       "t" + std::to_string(title(rng)));
        ++reports_;
        // Counts from the time that was due, not from now, so a slow write does not shift the
        // schedule; a late player catches up without waiting.
        due += options_.reportEvery;
      }
    });
  }
  threads_.emplace_back([this] {
    // The first batch half a period in, so that a short run meets one.
    auto due = std::chrono::steady_clock::now() + options_.scanEvery / 2;
    while (WaitUntil(due)) {
      CommitBatch();
      due += options_.scanEvery;
    }
  });
}

WritingMix::~WritingMix() {
  Stop();
}

void WritingMix::Stop() {
  {
    // Setting the flag under the mutex keeps a thread that has just tested it from going to sleep
    // and missing the wake-up. The lock is released before the joins because the woken threads
    // need it.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) {
    // The joinable test lets Stop run again, as it does when the destructor follows an explicit
    // call.
    if (t.joinable()) t.join();
  }
}

bool WritingMix::WaitUntil(std::chrono::steady_clock::time_point due) {
  std::unique_lock lock(mu_);
  // The wait answers the predicate's value: false when the time came, true when stopped. A stop
  // wins even if the due time has already passed.
  return !wake_.wait_until(lock, due, [this] { return stopped_; });
}

void ReportProgress(const std::string& user, const std::string& item) {
  if (auto record = GetStoredUserPlay(user, item)) {
    // The stored record is read, changed in two fields and written back, so its other fields keep
    // their values.
    record->Ts += 2;
    record->Visible = 1;
    Check(UpdateItemUserPlay(*record));
  } else {
    Check(CreateItemUserPlay({.ItemGuid = item,
                              .UserGuid = user,
                              .Ts = 2,
                              .MediaGuid = item + "m",
                              .Type = "Movie",
                              .Visible = 1,
                              .CreateTime = 1800000000000,
                              .UpdateTime = 1800000000000}));
  }
}

void WritingMix::CommitBatch() {
  int from = 0;
  {
    // Only the claim of numbers is locked, not the commit. Two callers at next_ = 50000 with
    // batches of 100 get [50000, 50100) and [50100, 50200), and neither waits for the other's
    // write.
    std::lock_guard lock(batchMu_);
    from = next_;
    next_ += options_.batch;
  }
  CommitTitles(options_.catalogue, from, from + options_.batch);
  // Counted after the commit, so a reader of the count never sees a batch that is still being
  // written.
  ++batches_;
}

ServerState OpenServerState(const std::filesystem::path& root, const ServerOptions& options) {
  config::ConfigData cfg;
  cfg.User.TokenExpire = 2592000;
  cfg.CacheMinutes = 5;
  cfg.ListLimit = options.listLimit;
  // Filled in the order of its members: pool and locks, cache, library, activity. Destruction runs
  // the other way round, so the databases go before what was bound ahead of them.
  ServerState state;
  state.workers = std::make_unique<workerpool::BoundWorkerPool>(workerpool::WorkerPoolOptions());
  state.namedLocks = std::make_unique<keylock::BoundTable>();
  state.processCache =
      std::make_unique<zelkcache::BoundProcessCache>(zelkcache::CacheOptions{.cacheMinutes = cfg.CacheMinutes});
  auto library = OpenLibrary({.file = (root / "database" / "library.db").string(), .listLimit = options.listLimit});
  if (!library) std::abort();
  state.library = std::move(*library);
  activity::Options o;
  o.DsnText = root / "database" / "activity.db";
  o.TokenExpire = cfg.User.TokenExpire;
  auto store = activity::Open(o);
  if (!store) std::abort();
  state.activity = std::move(*store);
  return state;
}

}  // namespace zelk::benchkit
