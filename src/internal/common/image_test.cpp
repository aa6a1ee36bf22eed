#include "internal/common/image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "infra/clock/binding.h"
#include "infra/clock/clock.h"
#include "infra/workerpool/pool.h"
#include "internal/pkg/clouditem/image.h"
#include "internal/pkg/clouditem/standin_fixture.h"
#include "internal/pkg/zelkimage/zelkimage.h"
#include "internal/service/setting/setting.h"
#include "internal/storage/commit.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/server_row.h"
#include "internal/storage/storage.h"
#include "internal/util/storepath.h"
#include "support/eventually.h"

namespace zelk::common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clouditem::AppendImages;
using clouditem::AppendImagesInfo;

AppendImagesInfo Info(std::optional<std::string> path, std::optional<std::string> lan) {
  AppendImagesInfo i;
  i.file_path = std::move(path);
  i.iso_639_1 = std::move(lan);
  return i;
}

// A queue of the test's own, bound for the builders' functions.
struct TestQueue {
  std::vector<ImageScrapMessage> Drain() {
    std::vector<ImageScrapMessage> out;
    while (auto m = queue.TryPop()) out.push_back(std::move(*m));
    return out;
  }
  ImageScrapQueue queue{kImageScrapQueueSize};
  ImageQueueBinding binding{BindImageScrapQueue(queue)};
};

TEST(ImagePickTest, Rules) {
  TestQueue jobs;
  AppendImages images;
  images.posters = {Info("/en.jpg", "en"), Info("/zh.jpg", "zh")};
  images.backdrops = {Info("/null.jpg", std::nullopt), Info("/any.jpg", "")};
  images.logos = {Info("/logo-en.png", "en")};
  struct Case {
    const char* name;
    std::string got;
    std::string wantSource;  // empty: nothing picked
  } cases[] = {
      {"prefix of the tag", GetPoster(images, "zh-CN", "g"), "/zh.jpg"},
      {"no match: first poster", GetPoster(images, "fr", "g"), "/en.jpg"},
      {"null never matches, empty always", GetBackdrop(images, "fr", "g"), "/any.jpg"},
      {"no match: no logo", GetLogo(images, "fr", "g"), ""},
      {"logo match", GetLogo(images, "en-US", "g"), "/logo-en.png"},
      {"no images", GetPoster(std::nullopt, "en", "g"), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.wantSource.empty() ? "" : util::GetHashFilePathTheSame(c.wantSource)) << c.name;
  }
  auto queued = jobs.Drain();
  ASSERT_EQ(queued.size(), 4u);
  EXPECT_EQ(queued[0].Path, "/zh.jpg");
  EXPECT_EQ(queued[0].Size, "original");
  EXPECT_EQ(queued[0].Guid, "g");
  EXPECT_EQ(queued[0].Retries, 0);
  EXPECT_EQ(queued[0].HashPath, util::GetHashFilePathTheSame("/zh.jpg"));

  // Paths from the service that are no image file name give nothing.
  AppendImages bad;
  bad.posters = {Info(std::nullopt, "en")};
  EXPECT_EQ(GetPoster(bad, "en", "g"), "");
  bad.posters = {Info("/../../../../etc/x", "en")};
  EXPECT_EQ(GetPoster(bad, "en", "g"), "");
  bad.posters = {Info("", "en")};
  EXPECT_EQ(GetPoster(bad, "en", "g"), "");
  EXPECT_TRUE(jobs.Drain().empty());
}

TEST(ImagePickTest, WithoutAQueueNothingWaits) {
  // No queue bound (before the image step, or in a test without one): the
  // path is still answered and the job is dropped, never left waiting.
  AppendImages images;
  images.posters = {Info("/en.jpg", "en")};
  EXPECT_EQ(GetPoster(images, "en", "g"), util::GetHashFilePathTheSame("/en.jpg"));
  TestQueue jobs;
  EXPECT_TRUE(jobs.Drain().empty());
}

// The queue keeps each job's texts packed together: each comes back whole and
// in its own field, whatever the lengths and bytes of its neighbours.
TEST(ImagePickTest, AJobComesOffTheQueueAsItWentOn) {
  const std::string nul("a\0b", 3);
  const std::string longText(70000, 'x');
  const ImageScrapMessage cases[] = {
      {},
      {.Path = "/p.jpg", .Size = "original", .Guid = "g1", .HashPath = "/b6/15/p.jpg"},
      {.Url = "http://h/actor.png", .Path = "/x", .Size = "w500", .Guid = "", .Retries = 2, .HashPath = "/aa/06/x"},
      {.Url = nul, .Path = "", .Size = nul, .Guid = longText, .Retries = -1, .HashPath = ""},
      {.Url = longText, .Path = longText, .Size = "", .Guid = nul, .Retries = 1LL << 40, .HashPath = longText},
  };
  TestQueue jobs;
  for (const auto& job : cases) ASSERT_TRUE(jobs.queue.Push(job));
  const auto got = jobs.Drain();
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Url, cases[i].Url);
    EXPECT_EQ(got[i].Path, cases[i].Path);
    EXPECT_EQ(got[i].Size, cases[i].Size);
    EXPECT_EQ(got[i].Guid, cases[i].Guid);
    EXPECT_EQ(got[i].Retries, cases[i].Retries);
    EXPECT_EQ(got[i].HashPath, cases[i].HashPath);
  }
}

// The metadata service with its catalogue, a library database whose server
// row names a metadata directory, and a clock that moves only when told.
class ImageQueueTest : public clouditem::testing::MetadataServiceTest {
 protected:
  // The settings the code under test reads, held for this test alone.
  setting::BoundSettings settings_;
  void SetUp() override {
    MetadataServiceTest::SetUp();
    clockBinding_.emplace(clock::BindClock(clock_));
    auto library = storage::OpenLibrary({.file = *root_ / "lib.db"});
    ASSERT_TRUE(library.has_value()) << library.error().Text();
    library_ = std::move(*library);
    ASSERT_TRUE(storage::CreateMediaServer({.Guid = "srv", .Name = "nas", .MetaDir = *root_ / "meta"}));
  }
  void TearDown() override {
    listener_.reset();
    library_.reset();
    clockBinding_.reset();
  }
  void Start(std::int64_t concurrency = 3, clouditem::ImageDownloaderOptions download = {}) {
    ImageScrapListener::Options options;
    options.concurrency = concurrency;
    options.queue = &jobs_.queue;
    options.download = std::move(download);
    listener_ = std::make_unique<ImageScrapListener>(std::move(options));
  }
  static void Item(const std::string& guid, const std::string& posters) {
    storage::Item row;
    row.Guid = guid;
    row.Posters = posters;
    ASSERT_TRUE(storage::CreateItem(row));
  }
  // Image requests since the test began.
  std::vector<nlohmann::json> ImageRequests() const {
    std::vector<nlohmann::json> out;
    for (auto& r : NewRequests()) {
      const std::string route = r.value("route", "");
      if (route.starts_with("/t/p/") || route.starts_with("/thumb/")) out.push_back(r);
    }
    return out;
  }
  bool WaitFor(const std::function<bool()>& done) { return testsupport::Eventually(done, 10s); }
  // Waits until every taken job is settled: none running, none being taken.
  void Settle(std::uint64_t taken) {
    ASSERT_TRUE(WaitFor([&] {
      auto s = listener_->Stats();
      return s.taken >= taken && s.running == 0 && jobs_.queue.Size() == 0;
    }));
  }
  std::string Meta() const { return (*root_ / "meta"); }

  // Starts at the real time: requests are signed with it, and the service
  // refuses stale signatures.
  clock::FakeClock clock_{std::chrono::system_clock::now()};
  // Has the code that reads the time deep down read clock_.
  std::optional<clock::ClockBinding> clockBinding_;
  zelkimage::ImageStore store_{{.sources = CatalogueImageSources(), .clock = &clock_}};
  zelkimage::ImageStoreBinding storeBinding_{zelkimage::BindImageStore(store_)};
  TestQueue jobs_;
  std::unique_ptr<ImageScrapListener> listener_;
  std::unique_ptr<storage::BoundLibrary> library_;
};

TEST_F(ImageQueueTest, DownloadsOnceIntoTheHashedPath) {
  const std::string hashed = util::GetHashFilePathTheSame("/p603.jpg");
  Item("i1", hashed);
  Item("i2", hashed);
  Start();
  AppendImages images;
  images.posters = {Info("/p603.jpg", "en")};
  ASSERT_EQ(GetPoster(images, "en-US", "i1"), hashed);
  ASSERT_TRUE(WaitFor([&] { return storage::GetItem("i1")->PosterWidth == 64; }));
  EXPECT_EQ(storage::GetItem("i1")->PosterHeight, 96);
  const std::string file = Meta() + "/img" + hashed;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto seen = ImageRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["target"], "/t/p/original/p603.jpg");
  EXPECT_EQ(seen[0].value("signOk", false), true);

  // The file is there: no request, and the size is still recorded.
  ASSERT_EQ(GetPoster(images, "en-US", "i2"), hashed);
  ASSERT_TRUE(WaitFor([&] { return storage::GetItem("i2")->PosterWidth == 64; }));
  EXPECT_EQ(ImageRequests().size(), 1u);
  // Nothing but the image in its folder: no partial files left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(file).parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ImageQueueTest, ADownloadTheStoppedPoolRefusesGivesItsPermitBack) {
  // The pool the process stops at its exit, before the listener goes.
  workerpool::BoundWorkerPool pool(workerpool::WorkerPoolOptions());
  ASSERT_TRUE(pool.Get().Stop(0ms));
  const std::string hashed = util::GetHashFilePathTheSame("/p604.jpg");
  Item("i1", hashed);
  Start(1);
  AppendImages images;
  images.posters = {Info("/p604.jpg", "en")};
  ASSERT_EQ(GetPoster(images, "en-US", "i1"), hashed);
  Settle(1);
  if (HasFatalFailure()) {
    // Its end would wait for the lost download forever.
    (void)listener_.release();
    return;
  }
  EXPECT_EQ(listener_->Stats().started, 1u);
  EXPECT_TRUE(ImageRequests().empty());
  listener_.reset();
}

TEST_F(ImageQueueTest, RetriesAFailureAfterThirtySeconds) {
  Start();
  // Not in the catalogue: 404 every time.
  const std::string missing = util::GetHashFilePathTheSame("/nope.jpg");
  jobs_.queue.Push(ImageScrapMessage{.Path = "/nope.jpg", .Size = "original", .HashPath = missing});
  ASSERT_TRUE(WaitFor([&] { return listener_->Stats().retriesWaiting == 1; }));
  EXPECT_EQ(ImageRequests().size(), 1u);

  clock_.Advance(29s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ImageRequests().size(), 1u) << "not before 30 s";
  clock_.Advance(1s);
  ASSERT_TRUE(WaitFor([&] { return ImageRequests().size() == 2 && listener_->Stats().retriesWaiting == 1; }));
  clock_.Advance(30s);
  ASSERT_TRUE(WaitFor([&] { return ImageRequests().size() == 3 && listener_->Stats().retriesWaiting == 1; }));
  // Three attempts made: the fourth take ends the job without a request.
  clock_.Advance(30s);
  Settle(4);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ImageRequests().size(), 3u);
  EXPECT_EQ(listener_->Stats().retriesWaiting, 0u);
  EXPECT_FALSE(fs::exists(Meta() + "/img" + missing));

  // A re-creation job makes two attempts at most.
  EXPECT_EQ(ScrapImageWithNoRetry(missing, "original", ""), missing);
  ASSERT_TRUE(WaitFor([&] { return ImageRequests().size() == 4 && listener_->Stats().retriesWaiting == 1; }));
  clock_.Advance(30s);
  ASSERT_TRUE(WaitFor([&] { return ImageRequests().size() == 5 && listener_->Stats().retriesWaiting == 1; }));
  clock_.Advance(30s);
  Settle(7);  // taken with 1, 2 and 3 attempts made
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ImageRequests().size(), 5u);
  EXPECT_EQ(listener_->Stats().retriesWaiting, 0u);

  // A failure followed by success: stored on the second attempt.
  standin_->SetFaults({{"metadata:/t/p", {{"status", 500}, {"times", 1}}}});
  const std::string backdrop = util::GetHashFilePathTheSame("/b603.jpg");
  jobs_.queue.Push(ImageScrapMessage{.Path = "/b603.jpg", .Size = "original", .HashPath = backdrop});
  ASSERT_TRUE(WaitFor([&] { return ImageRequests().size() == 6 && listener_->Stats().retriesWaiting == 1; }));
  EXPECT_FALSE(fs::exists(Meta() + "/img" + backdrop));
  clock_.Advance(30s);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(Meta() + "/img" + backdrop); }));
}

TEST_F(ImageQueueTest, NeverWritesOutsideTheImageFolder) {
  Start();
  for (const char* hashPath : {"/../../escaped.jpg", "/aa/01/../../../escaped.jpg", "/", ""}) {
    jobs_.queue.Push(ImageScrapMessage{.Path = "/p603.jpg", .Size = "original", .HashPath = hashPath});
  }
  // An image path that tries to climb the service's URL stays a path below /t/p/original.
  const std::string odd = util::GetHashFilePathTheSame("/p603.jpg");
  jobs_.queue.Push(ImageScrapMessage{.Path = "/../../detail/movie", .Size = "../x", .HashPath = odd + "-odd"});
  Settle(5);
  EXPECT_FALSE(fs::exists(*root_ / "escaped.jpg"));
  EXPECT_FALSE(fs::exists(*root_ / "meta/escaped.jpg"));
  auto seen = ImageRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0]["route"].get<std::string>().starts_with("/t/p/")) << seen[0].dump();

  EXPECT_EQ(ScrapImageWithNoRetry("/../../lib.db", "original", ""), "");
  DelImage("/../lib.db");
  DelImage("/../../lib.db");
  EXPECT_TRUE(fs::exists(*root_ / "lib.db"));
  // A stored image is deleted; a missing one is nothing.
  fs::create_directories(Meta() + "/img/aa/01");
  std::ofstream(Meta() + "/img/aa/01/x.jpg") << "x";
  DelImage("/aa/01/x.jpg");
  EXPECT_FALSE(fs::exists(Meta() + "/img/aa/01/x.jpg"));
  DelImage("/aa/01/x.jpg");
}

TEST_F(ImageQueueTest, OutsideUrlsAreFetchedUnsigned) {
  // The photo's server is on loopback here, which real ones never are.
  Start(3, {.allowAddress = [](const struct sockaddr*) { return true; }});
  const std::string photo = util::GetHashFilePathTheSame("9d5ed678fe57bcca610140957afab571");
  jobs_.queue.Push(
      ImageScrapMessage{.Url = BaseUrl() + "/thumb/actor.png", .Path = "/x", .Size = "original", .HashPath = photo});
  jobs_.queue.Push(ImageScrapMessage{
      .Url = "file:///etc/passwd", .Path = "/y", .Size = "original", .HashPath = util::GetHashFilePathTheSame("y")});
  ASSERT_TRUE(WaitFor([&] { return fs::exists(Meta() + "/img" + photo); }));
  Settle(2);
  auto seen = ImageRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["route"], "/thumb/actor.png");
  EXPECT_FALSE(seen[0].contains("signOk")) << "no signature travels to other hosts";
  EXPECT_EQ(zelkimage::DecodeConfig(Meta() + "/img" + photo)->Width, 32);
  EXPECT_FALSE(fs::exists(Meta() + "/img" + util::GetHashFilePathTheSame("y")));
}

// A photo URL comes from a file anybody may drop into a library: it never
// makes the server fetch from this machine, whatever names the address.
TEST_F(ImageQueueTest, UrlsNamingThisMachineAreNotFetched) {
  Start();
  const std::string port = std::to_string(port_);
  const char* hosts[] = {"127.0.0.1", "127.1.2.3", "[::1]", "[::ffff:127.0.0.1]", "0.0.0.0", "169.254.169.254"};
  std::vector<std::string> photos;
  for (const char* host : hosts) {
    photos.push_back(util::GetHashFilePathTheSame(host));
    jobs_.queue.Push(ImageScrapMessage{.Url = std::string("http://") + host + ":" + port + "/thumb/actor.png",
                                       .Path = std::string("/") + host,
                                       .Size = "original",
                                       .HashPath = photos.back()});
  }
  Settle(std::size(hosts));
  EXPECT_TRUE(ImageRequests().empty()) << ImageRequests().front().dump();
  for (const auto& photo : photos) EXPECT_FALSE(fs::exists(Meta() + "/img" + photo)) << photo;
}

// At most `concurrency` downloads at once, however many jobs wait.
TEST_F(ImageQueueTest, PermitsBoundDownloadsConcurrency) {
  standin_->SetFaults({{"metadata:/t/p", {{"delay_s", 0.2}, {"times", 6}}}});
  Start(2);
  std::uint64_t peak = 0;
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      peak = std::max(peak, listener_->Stats().running);
      std::this_thread::sleep_for(2ms);
    }
  });
  for (const char* p : {"/p603.jpg", "/b603.jpg", "/l603.png", "/ptv.png", "/ps1.png", "/s1e1.jpg"})
    jobs_.queue.Push(ImageScrapMessage{.Path = p, .Size = "original", .HashPath = util::GetHashFilePathTheSame(p)});
  Settle(6);
  done = true;
  watch.join();
  EXPECT_EQ(peak, 2u);
  EXPECT_EQ(listener_->Stats().started, 6u);
}

}  // namespace
}  // namespace zelk::common
