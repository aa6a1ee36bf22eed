#include "internal/pkg/cloudstorage/cloudstorage.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <optional>
#include <variant>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include "infra/apisigner/apisigner.h"
#include "infra/clock/clock.h"
#include "internal/pkg/cloudstorage/directlink_cache.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "support/eventually.h"
#include "support/standin.h"

namespace zelk::cloudstorage {
namespace {

using namespace std::chrono_literals;

// Signer and FakeService share this salt and the key below; the signature check passes only while
// both sides use the same pair.
constexpr const char* kSalt = "TstSalt0123456789ABCDEFGHIJKLM";
constexpr const char* kCloudKey = "CCCCCCCC-2222-3333-4444-555555555555";
constexpr const char* kMount = "/vol02/1000-1-abc";

// Padded base64 takes 4 characters for every 3 bytes begun: the 5 bytes of "{nope" give 4 * ((5 +
// 2) / 3) = 8. EVP_EncodeBlock also writes a NUL after them, which lands on the string's own
// terminator.
std::string B64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                  static_cast<int>(s.size()));
  return out;
}

// Attribute values per path: a text, or -errno.
struct FakeXattrs : std::enable_shared_from_this<FakeXattrs> {
  // The int alternative holds a positive errno such as ENOENT; the read negates it on return. Fill
  // the map before asking for a read, as the pool thread looks it up without a lock.
  std::map<std::string, std::variant<std::string, int>> values;
  // Atomic because the read runs on a pool thread while the test thread looks at the count.
  std::atomic<int> reads{0};
  std::atomic<int> delayMs{0};
  // When set (before the read is asked), reads wait for it.
  std::shared_future<void> held;
  // Call it only on an object already held by a shared_ptr: shared_from_this throws
  // std::bad_weak_ptr otherwise. `submit` stays unset, so reads go to the worker pool, and
  // `service` stays null.
  Environment Env() {
    Environment e;
    e.mountPoint = [](const std::string& p) { return p.starts_with(kMount) ? std::string(kMount) : ""; };
    // The pool job may outlive a caller that stopped waiting: it keeps the fake alive.
    e.readXattr = [this, self = shared_from_this()](const std::string& p, std::string_view name, char* buf,
                                                    std::size_t size) -> ssize_t {
      // Counted before the sleep and the wait on `held`, so a test can see that a read has begun
      // while it is still blocked.
      ++reads;
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
      if (held.valid()) held.wait();
      EXPECT_EQ(name, "cloud_storage_meta");
      auto it = values.find(p);
      // A path without an entry acts like a file that lacks the attribute, which callers see as
      // -60, not as -6.
      if (it == values.end()) return -ENODATA;
      if (auto* err = std::get_if<int>(&it->second)) return -*err;
      const auto& v = std::get<std::string>(it->second);
      // Follows getxattr(2): a value larger than the buffer is an error and nothing is copied. The
      // 1500 characters of long.mkv exceed the 1024 of kXattrBufferSize.
      if (v.size() > size) return -ERANGE;
      // No terminating NUL is written, as with the real call; the returned length alone marks the
      // end of the value.
      std::copy(v.begin(), v.end(), buf);
      return static_cast<ssize_t>(v.size());
    };
    return e;
  }
};

// Runs each result of the attribute read through GetXattr once, then repeats one failure and one
// success to tell what was cached.
TEST(GetXattrTest, OutcomeTable) {
  zelkcache::BoundProcessCache cache;  // keeps the read attributes
  auto shared = std::make_shared<FakeXattrs>();
  FakeXattrs& x = *shared;
  const std::string m = kMount;
  x.values[m + "/a/ok.mkv"] =
      B64(R"({"mount_path":"/vol02/1000-1-abc","fid":"F1","pick_code":"P","cloud_storage_type":3})");
  x.values[m + "/a/gone.mkv"] = ENOENT;
  x.values[m + "/a/unsupported.mkv"] = EOPNOTSUPP;
  x.values[m + "/a/long.mkv"] = std::string(1500, 'A');
  x.values[m + "/a/badb64.mkv"] = "not base64!";
  // Decodes well as base64 and fails only at the JSON step, whereas the entry above already fails
  // at decoding.
  x.values[m + "/a/badjson.mkv"] = B64("{nope");
  x.values[m + "/a/io.mkv"] = EIO;
  BoundCloudStorage bound(x.Env());

  struct Case {
    std::string path;
    std::int64_t code;  // 0: success
  } cases[] = {
      {"/vol1/local.mkv", -60},   {"", -60},
      {m + "/a/ok.mkv", 0},       {m + "/a/absent.mkv", -60},
      {m + "/a/gone.mkv", -6},    {m + "/a/unsupported.mkv", -60},
      {m + "/a/long.mkv", -4},    {m + "/a/badb64.mkv", -4},
      {m + "/a/badjson.mkv", -4}, {m + "/a/io.mkv", -4},
  };
  for (const auto& c : cases) {
    auto got = GetXattr({}, c.path);
    if (c.code == 0) {
      ASSERT_TRUE(got) << c.path;
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->Fid, "F1");
      EXPECT_EQ((*got)->CloudStorageType, 3);
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().Code(), c.code) << c.path;
    }
  }
  // Ten cases less the two outside the mount, "/vol1/local.mkv" and the empty path, leave eight
  // reads.
  EXPECT_EQ(x.reads.load(), 8);  // none for the paths outside any mount

  // Errors are not cached; a record is.
  GetXattr({}, m + "/a/gone.mkv");
  GetXattr({}, m + "/a/ok.mkv");
  // Only gone.mkv is read again, taking the count from 8 to 9; ok.mkv is answered from the cache.
  EXPECT_EQ(x.reads.load(), 9);
}

TEST(GetXattrTest, NoFidIsRememberedAndCancelGivesTimeout) {
  zelkcache::BoundProcessCache cache;  // keeps the read attributes
  auto shared = std::make_shared<FakeXattrs>();
  FakeXattrs& x = *shared;
  const std::string m = kMount;
  // Valid JSON without a "fid" is a success with no record, not an error.
  x.values[m + "/b/nofid.mkv"] = B64(R"({"mount_path":"x"})");
  x.values[m + "/b/slow.mkv"] = B64(R"({"fid":"F2"})");
  BoundCloudStorage bound(x.Env());
  for (int i = 0; i < 2; ++i) {
    auto got = GetXattr({}, m + "/b/nofid.mkv");
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
  }
  // The second round made no read, so "no drive file" is itself a cached answer.
  EXPECT_EQ(x.reads.load(), 1);

  std::stop_source stopped;
  stopped.request_stop();
  // The stop was requested before the call, so even a value that could be read gives the time-out
  // error.
  EXPECT_EQ(GetXattr(stopped.get_token(), m + "/b/slow.mkv").error().Code(), -7);

  // Cancelled while the read is under way, the call ends before the read.
  std::promise<void> release;
  x.held = release.get_future().share();
  // Taken as a baseline because earlier calls in this test have already raised the count; only a
  // rise above it shows a new read.
  const int readsBefore = x.reads.load();
  std::stop_source stop;
  bool started = false;
  std::jthread canceller([&] {
    // The stop is requested whatever Eventually returned, so a read that never starts shows up as
    // a failed check on `started` and not as an endless wait.
    started = testsupport::Eventually([&] { return x.reads.load() > readsBefore; });
    stop.request_stop();
  });
  EXPECT_EQ(GetXattr(stop.get_token(), m + "/b/slow.mkv").error().Code(), -7);
  // Joining here makes the canceller's write to `started` visible before it is checked.
  canceller.join();
  EXPECT_TRUE(started) << "no read began";
  // The read stayed blocked until this point, which proves that the -7 above did not wait for it.
  // Now the pool thread can go on.
  release.set_value();
}

// A pool that takes no more work (shutting down) must not leave the caller
// waiting for a read that never runs.
TEST(GetXattrTest, RefusedReadIsAnErrorNotAWait) {
  zelkcache::BoundProcessCache cache;  // keeps the read attributes
  auto shared = std::make_shared<FakeXattrs>();
  const std::string m = kMount;
  shared->values[m + "/c/refused.mkv"] = B64(R"({"fid":"F3"})");
  Environment e = shared->Env();
  // Refuses the job without running it, so the error must come from the refusal itself; the read
  // count of 0 confirms that.
  e.submit = [](std::function<void()>) { return false; };
  BoundCloudStorage bound(e);
  auto got = GetXattr({}, m + "/c/refused.mkv");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Code(), -4);
  EXPECT_EQ(shared->reads.load(), 0);
}

// With mount "/vol02/1000-1-abc", the mount and the next segment "drive" go, leaving
// "Movies/a.mkv". Paths of only one or two segments are instead appended whole to the mount, so
// "a.mkv" on "/m" gives "/m/a.mkv". In the last case the mount has four segments and the path
// three, so nothing is left.
TEST(CloudPathTest, RemoveFirstTwoSegmentsAndJoin) {
  struct Case {
    const char* path;
    const char* mount;
    const char* want;
  } cases[] = {
      {"/vol02/1000-1-abc/drive/Movies/a.mkv", "/vol02/1000-1-abc", "Movies/a.mkv"},
      {"/vol02/1000-1-abc/drive/a.mkv", "/vol02/1000-1-abc", "a.mkv"},
      {"/vol02/a.mkv", "/vol02/1000-1-abc", "/vol02/1000-1-abc/vol02/a.mkv"},
      {"a.mkv", "/m", "/m/a.mkv"},
      {"/vol02/x/y", "/vol02/1000-1-abc/drive/deeper", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveFirstTwoSegmentsAndJoin(c.path, c.mount), c.want) << c.path;
}

// The cloud-drive service as a transport: checks the signature, counts
// requests, answers from a script.
class FakeService final : public zelkhttp::Transport {
 public:
  Expected<zelkhttp::Response> RoundTrip(zelkhttp::Request& r) override {
    // The count and the body are recorded before the signature check, so refused and failing
    // requests are seen too.
    ++calls;
    lastBody = r.body;
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
    // Checks the request as it arrives, after the Signer has added "Authx"; changing the method,
    // URL or body after signing would give the 401.
    if (!apisigner::Check({r.method, r.url, r.body}, r.headers["Authx"], {kCloudKey, kSalt}, clock::NowMillis())) {
      return zelkhttp::Response{401, "text/plain", "invalid sign"};
    }
    if (transportFails) return Fail("dial unix: connection refused");
    return zelkhttp::Response{status, "application/json", answer};
  }
  std::atomic<int> calls{0};
  std::atomic<int> delayMs{0};
  // This and the plain members below have no lock: tests set them only while no request is
  // running.
  long status = 200;
  bool transportFails = false;
  std::string answer;
  std::string lastBody;
};

class DirectLinkTest : public ::testing::Test {
 protected:
  // Keeps the links the storage gets.
  zelkcache::BoundProcessCache cache_;
  // Builds the chain storage, Signer, Forward, FakeService. The attribute read always fails here,
  // since the tests hand their metadata straight to TryGetDirectLink.
  void SetUp() override {
    auto svc = std::make_shared<FakeService>();
    service_ = svc.get();
    Environment e;
    e.mountPoint = [](const std::string&) { return std::string(kMount); };
    e.readXattr = [](const std::string&, std::string_view, char*, std::size_t) -> ssize_t { return -ENODATA; };
    e.service = std::make_shared<zelkhttp::Signer>(std::make_unique<Forward>(svc), kCloudKey, kSalt);
    holder_ = svc;
    storage_.emplace(std::move(e));
  }
  // Lets the test keep the fake while the Signer owns a transport.
  struct Forward final : zelkhttp::Transport {
    explicit Forward(std::shared_ptr<FakeService> s) : s(std::move(s)) {}
    Expected<zelkhttp::Response> RoundTrip(zelkhttp::Request& r) override { return s->RoundTrip(r); }
    std::shared_ptr<FakeService> s;
  };
  // PathInDav is left empty, so the path sent to the service has to be derived from the file path
  // and the mount.
  CloudStorageMeta Meta(std::string fid) {
    return {.MountPath = kMount,
            .Fid = std::move(fid),
            .PickCode = "pc",
            .CloudStorageType = 4,
            .ContentHash = "",
            .PathInDav = ""};
  }
  const std::string path_ = std::string(kMount) + "/drive/Movies/a.mkv";
  FakeService* service_ = nullptr;
  std::shared_ptr<FakeService> holder_;
  // Optional because the environment must exist before the storage is built. Declared last, it is
  // destroyed first, while the fake service and the cache still live.
  std::optional<BoundCloudStorage> storage_;
};

// Four callers ask for the same link during the 200 ms the service takes, so they have to join one
// request; later calls then probe what makes up the cache key.
TEST_F(DirectLinkTest, ConcurrencySingleFlightThenCache) {
  service_->answer = R"({"code":0,"msg":"","data":{"storage_info":{"cloudStorageType":4,"isVip":false,
      "quarkVipType":"SUPER_VIP"},"file_link":{"url":"https://drive/x","part_size":5,"header":{"Cookie":["c"]}}}})";
  service_->delayMs = 200;
  std::vector<std::jthread> callers;
  std::vector<std::shared_ptr<const DirectLinkResp>> got(4);
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&, i] {
      auto r = TryGetDirectLink(path_, HeaderTable{{"user-agent", {"ua"}}, {"Authorization", {"secret"}}}, "10.0.0.9",
                                Meta("F-sf"));
      // Each thread writes only its own slot, so no lock is needed; a failed call leaves its slot
      // null for the check below.
      if (r) got[i] = *r;
    });
  }
  // Destroying the jthreads joins them, so every slot is final before it is read.
  callers.clear();
  EXPECT_EQ(service_->calls.load(), 1);
  for (auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(g.get(), got[0].get());  // one shared answer
  }
  EXPECT_EQ(got[0]->FileLinkInfo->Url, "https://drive/x");
  EXPECT_TRUE(got[0]->StorageInfo->IsVip);  // a non-NORMAL quark type
  auto body = nlohmann::json::parse(service_->lastBody);
  EXPECT_EQ(body["path_in_dav"], "Movies/a.mkv");
  EXPECT_EQ(body["header"], (nlohmann::json{{"User-Agent", {"ua"}}}));  // credentials never forwarded

  service_->delayMs = 0;
  // Passing no headers still hits the entry fetched with headers: the headers are not part of the
  // key.
  ASSERT_TRUE(TryGetDirectLink(path_, std::nullopt, "10.0.0.9", Meta("F-sf")));
  EXPECT_EQ(service_->calls.load(), 1);  // served from the cache
  ASSERT_TRUE(TryGetDirectLink(path_, std::nullopt, "10.0.0.10", Meta("F-sf")));
  EXPECT_EQ(service_->calls.load(), 2);  // another client text is another key
  EXPECT_TRUE(nlohmann::json::parse(service_->lastBody)["header"].is_null());
}

// A zero code without a file link is -60 and a non-zero service code is -6, while a bad status, an
// unreadable body or a broken connection is -4. The status counts before the body: the 500 case
// carries code 0.
TEST_F(DirectLinkTest, Failures) {
  struct Case {
    const char* name;
    long status;
    bool transportFails;
    std::string answer;
    std::int64_t code;
  } cases[] = {
      {"no file link", 200, false, R"({"code":0,"data":{"storage_info":null}})", -60},
      {"service code", 200, false, R"({"code":3,"msg":"expired"})", -6},
      {"status 500", 500, false, R"({"code":0})", -4},
      {"not json", 200, false, "<html>", -4},
      {"transport", 200, true, "", -4},
  };
  int n = 0;
  for (const auto& c : cases) {
    service_->status = c.status;
    service_->transportFails = c.transportFails;
    service_->answer = c.answer;
    // A new Fid for each case keeps any result of one case from answering the next.
    auto r = TryGetDirectLink(path_, std::nullopt, "ip", Meta("F-fail-" + std::to_string(n++)));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Code(), c.code) << c.name;
  }
  // NORMAL keeps the service's flag.
  service_->status = 200;
  service_->transportFails = false;
  // "isVip" is absent here, so the flag keeps its default of false; any other quark type would
  // have turned it on.
  service_->answer = R"({"code":0,"data":{"storage_info":{"quarkVipType":"NORMAL"},"file_link":{"url":"u"}}})";
  auto r = TryGetDirectLink(path_, std::nullopt, "ip", Meta("F-normal"));
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)->StorageInfo->IsVip);
}

zelkhttp::Options StandinClient(const testing::Standin& standin, std::chrono::seconds timeout) {
  zelkhttp::Options o;
  o.Socket = standin.Root() + "/var/run/cloud_storage_dav.socket";
  o.Timeout = timeout;
  return o;
}

// Every path on the drive mount; the service signed with the test key.
Environment StandinEnvironment(const zelkhttp::Options& client) {
  // Fit for link requests only: `readXattr` stays empty, and calling an empty std::function
  // throws.
  Environment e;
  e.mountPoint = [](const std::string&) { return std::string(kMount); };
  e.service = std::make_shared<zelkhttp::Signer>(zelkhttp::GetHttpClient(client), kCloudKey, kSalt);
  return e;
}

// The signed socket client against the cloud-drive stand-in, which checks
// the signature on its own.
TEST(CloudStandinTest, SignedRequestOverTheSocket) {
  testing::Standin standin(nlohmann::json{
      {"cloud",
       {{"salt", kSalt},
        {"key", kCloudKey},
        {"links", {{"F-standin", {{"file_link", {{"url", "https://drive/s"}, {"header", {{"Referer", {"r"}}}}}}}}}},
        {"codes", {{"F-expired", {3, "expired"}}}}}}});
  zelkhttp::Options o = StandinClient(standin, 5s);
  Environment e = StandinEnvironment(o);
  BoundCloudStorage bound(e);
  const std::string path = std::string(kMount) + "/drive/b.mkv";
  CloudStorageMeta meta{.MountPath = kMount,
                        .Fid = "F-standin",
                        .PickCode = "p",
                        .CloudStorageType = 1,
                        .ContentHash = "",
                        .PathInDav = ""};
  auto r = TryGetDirectLink(path, std::nullopt, "ip-standin", meta);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->FileLinkInfo->Header.at("Referer"), std::vector<std::string>{"r"});
  auto seen = standin.JournalWhere("service", "cloud");
  // Exactly one request must have arrived so far; the calls further down would add to the journal.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0]["signOk"].get<bool>());
  EXPECT_EQ(seen[0]["path_in_dav"], "b.mkv");

  meta.Fid = "F-expired";
  EXPECT_EQ(TryGetDirectLink(path, std::nullopt, "ip-standin", meta).error().Code(), -6);
  // A wrong key is refused by the service: a failed exchange.
  e.service =
      std::make_shared<zelkhttp::Signer>(zelkhttp::GetHttpClient(o), "FFFFFFFF-2222-3333-4444-555555555555", kSalt);
  BoundCloudStorage wrongKey(e);  // reached until the test ends
  meta.Fid = "F-standin";
  // The client text differs from "ip-standin" and so makes another key; the link fetched earlier
  // with the right key cannot stand in for an answer.
  EXPECT_EQ(TryGetDirectLink(path, std::nullopt, "ip-other", meta).error().Code(), -4);
}

// The caller stops waiting for a slow service: the exchange is abandoned
// well before the service answers.
TEST(CloudStandinTest, DirectLinkRequestEndsWhenTheCallerStops) {
  // The service would answer after 60 s and the client gives up after 30 s, so a return soon after
  // the 200 ms stop can come from neither.
  testing::Standin standin(nlohmann::json{
      {"cloud",
       {{"salt", kSalt}, {"key", kCloudKey}, {"links", {{"F-slow", {{"file_link", {{"url", "https://drive/s"}}}}}}}}},
      {"faults", {{"cloud:F-slow", {{"delay_s", 60}}}}}});
  BoundCloudStorage bound(StandinEnvironment(StandinClient(standin, 30s)));
  DirectLinkReq req;
  req.CloudStorageType = 1;
  req.MountPath = kMount;
  req.Fid = "F-slow";
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  // Called directly because TryGetDirectLink takes no stop token.
  auto got = GetDirectLink(req, stop.get_token());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Code(), -7);
  // The code -7 is the general time-out error, so the elapsed time is what shows that the stop
  // ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "waited for the service";
}

// Entries are found with or without the "/v" prefix, whichever form they were stored under. Time
// moves only through the fake clock, which makes the expiry limit exact.
TEST(DirectLinkCacheTest, PrefixExpiryAndTrim) {
  clock::FakeClock clock;
  DirectLinkCache cache({.maxSize = 5000, .sweepInterval = 0ms, .clock = &clock});
  cache.Set("/media/1/index.m3u8", "https://drive/1", "Cookie: c\r\n", "/vol02/x/a.mkv", 7200s);
  ASSERT_TRUE(cache.Get("/v/media/1/index.m3u8"));
  EXPECT_EQ(cache.Get("/v/media/1/index.m3u8")->URL, "https://drive/1");
  cache.Set("/v/media/2/index.m3u8", "u2", "", "p", 7200s);
  EXPECT_TRUE(cache.Get("/media/2/index.m3u8"));

  // The 7200 s lifetime plus 120 s: an entry aged exactly 7320 s survives the sweep, and one
  // second more removes it. The lookup in between does not renew it.
  clock.Advance(7320s);
  cache.Sweep();
  EXPECT_TRUE(cache.Get("/media/1/index.m3u8"));  // not older than 7320 s yet
  clock.Advance(1s);
  cache.Sweep();
  EXPECT_FALSE(cache.Get("/media/1/index.m3u8"));
  EXPECT_EQ(cache.Size(), 0u);

  DirectLinkCache small({.maxSize = 5000, .sweepInterval = 0ms, .clock = &clock});
  for (int i = 0; i < 5003; ++i) {
    small.Set("/p" + std::to_string(i), "u", "", "p", 7200s);
    // One millisecond apart, the entries have a definite age order. All 5003 span about 5 s, far
    // below their lifetime, so only the size limit can drop any.
    clock.Advance(1ms);
  }
  // No Sweep was called, so the limit is kept without it: 5003 - 5000 = 3 entries go, the oldest
  // ones, "/p0" to "/p2".
  EXPECT_EQ(small.Size(), 5000u);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(small.Get("/p" + std::to_string(i)));
  EXPECT_TRUE(small.Get("/p3"));
  EXPECT_TRUE(small.Get("/p5002"));
}

}  // namespace
}  // namespace zelk::cloudstorage
