/*
 * Finds out which cloud drive file lies behind a path on a WebDAV mount and obtains a direct link
 * for it from a local service. GetXattr reads the file's extended attribute, a base64 text holding
 * a JSON record, and TryGetDirectLink turns such a record into a request that GetDirectLink posts
 * over a signed connection. Successful answers are kept in the process cache, and simultaneous
 * calls for the same key share one piece of work. The free functions at the end forward to the
 * bound CloudStorage and fail when there is none.
 */
#include "internal/pkg/cloudstorage/cloudstorage.h"

#include <openssl/evp.h>
#include <sys/xattr.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "infra/apisigner/apisigner.h"
#include "infra/platformpath/platformpath.h"
#include "infra/syncx/singleflight.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/config/config.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/zelkcache/keyed.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/util/file.h"
#include "internal/util/localhttp.h"

namespace zelk::cloudstorage {

namespace {

using zelkerror::ZelkError;

bool SubmitToWorkerPool(std::function<void()> job) {
  return workerpool::WorkerPool().Submit(std::move(job));
}

// Strict standard base64 with padding.
std::optional<std::string> DecodeBase64(std::string_view in) {
  // An empty attribute is not an encoding error; it goes on as empty text and is judged by the
  // JSON step in ReadMeta.
  if (in.empty()) return std::string();
  if (in.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock skips white space at both ends of its input, so characters outside the
  // alphabet are turned away before it runs.
  for (char c : in) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return std::nullopt;
  }
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes. "TQ==" has 4 characters and yields n = 3; taking
  // off pad = 2 leaves the single byte "M".
  std::size_t pad = in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace

// The outcome of one attribute read (named outside an anonymous namespace:
// CloudStorage's Impl holds its single-flight table).
struct XattrOutcome {
  // Empty with err 0, no cancellation and no failure is a valid outcome: the attribute was read
  // but its record names no file id.
  std::optional<CloudStorageMeta> meta{};
  int err = 0;             // errno of the read
  bool cancelled = false;  // the caller's stop came first
  std::string failure{};   // decoding failures
};

namespace {

// A drive file's attributes by its path: a file moved there later is another file.
const zelkcache::KeyFamily kCloudMetaKeys{"cloud_storage_meta:", zelkcache::KeyedBy::Path};

// Looks in the cache, then reads on the pool, then decodes. Only a decoded record reaches the
// cache; read errors, cancellations and malformed data are not stored, so the next call tries
// again.
XattrOutcome ReadMeta(std::stop_token stop, const std::string& path, const Environment& e) {
  const auto log = zlog::Entry().WithField("path", path).WithField("func", "GetXattr");
  const std::string key = kCloudMetaKeys.Key(path);
  // Two layers of optional: the outer one says whether the cache has an entry, the inner one
  // whether the file has a record. A remembered "no record" therefore returns here without another
  // read.
  if (auto cached = zelkcache::Get<std::optional<CloudStorageMeta>>(key)) return {*cached};
  if (stop.stop_requested()) {
    log.Debug("context canceled before Getxattr");
    return {.cancelled = true};
  }
  // The read runs on the worker pool so that a caller who stops waiting
  // returns at once; the read still finishes and its answer is dropped.
  struct Reply {
    std::mutex mu;
    // The _any variant is needed because its wait accepts a stop token, which
    // std::condition_variable does not.
    std::condition_variable_any cv;
    bool done = false;
    ssize_t n = 0;
    std::string bytes;
  };
  // Shared ownership keeps the reply alive until both sides are done. On the waiter's stack it
  // would be gone when a cancelled caller returns before the job writes to it.
  auto reply = std::make_shared<Reply>();
  auto reader = e.readXattr;
  const bool submitted = e.submit([reply, reader, path] {
    // The job owns its buffer for the same reason. With getxattr, a value longer than the buffer
    // is not cut short but fails with ERANGE.
    std::string buf(kXattrBufferSize, '\0');
    ssize_t n = reader(path, kXattrName, buf.data(), buf.size());
    // Locked only after the read: a waiter needs this mutex to return from its wait, so holding it
    // during a slow read would keep a cancelled caller waiting.
    std::lock_guard lock(reply->mu);
    reply->n = n;
    if (n > 0) reply->bytes.assign(buf.data(), static_cast<std::size_t>(n));
    reply->done = true;
    reply->cv.notify_all();
  });
  if (!submitted) {
    // Nothing would ever answer: the pool takes no more work.
    log.Error("getxattr not run: the worker pool refused it");
    return {.failure = "worker pool refused the read"};
  }
  std::unique_lock lock(reply->mu);
  // The wait returns the predicate's last value, so it is false only when a stop came and no reply
  // is there. A reply that arrives together with the stop is still used.
  if (!reply->cv.wait(lock, stop, [&] { return reply->done; })) {
    log.Debug("context canceled during Getxattr");
    return {.cancelled = true};
  }
  if (reply->n < 0) {
    log.Debug("getxattr error: {}", std::strerror(static_cast<int>(-reply->n)));
    return {.err = static_cast<int>(-reply->n)};
  }
  auto decoded = DecodeBase64(reply->bytes);
  if (!decoded) {
    log.Error("base64 decode error: illegal base64 data");
    return {.failure = "illegal base64 data"};
  }
  auto value = jsonx::ParseFirst(*decoded);
  CloudStorageMeta meta;
  if (value) {
    // A decode error is put into value, so that parse and decode failures share the branch below.
    if (auto s = jsonx::Decode(*value, meta); !s) value = Fail(s.error());
  }
  if (!value) {
    log.Debug("json unmarshal error: {}", value.error().Text());
    return {.failure = value.error().Text()};
  }
  // A record without a file id counts as no record. That answer is cached too, with a lifetime of
  // its own, to spare repeated reads.
  if (meta.Fid.empty()) {
    zelkcache::Set(key, std::optional<CloudStorageMeta>(), kNoMetaLifetime);
    return {};
  }
  zelkcache::Set(key, std::optional<CloudStorageMeta>(meta), kMetaLifetime);
  return {meta};
}

// Keeps empty pieces, which RemoveFirstTwoSegmentsAndJoin counts on: "/a/b" gives "", "a", "b",
// and empty text gives one empty piece.
std::vector<std::string> SplitSlash(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto slash = s.find('/', start);
    parts.push_back(s.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

nlohmann::ordered_json HeaderJson(const HeaderTable& h) {
  // Starts as an object because a default ordered_json is null; an empty table must come out as
  // {}, since ToJson uses null for an absent one.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, values] : h) out[name] = values;
  return out;
}

// Header values often carry the drive's cookies: logged by name only.
std::string HeaderNames(const HeaderTable& h) {
  std::string out;
  for (const auto& [name, values] : h) out += (out.empty() ? "" : ",") + name;
  return out;
}

}  // namespace

void ReadJson(jsonx::Reader& r, CloudStorageMeta& m) {
  r.Field("mount_path", m.MountPath).Field("fid", m.Fid).Field("pick_code", m.PickCode);
  r.Field("cloud_storage_type", m.CloudStorageType).Field("content_hash", m.ContentHash);
  r.Field("path_in_dav", m.PathInDav);
}

// The wire names of this record are camelCase, while the attribute and link records around it use
// snake_case.
void ReadJson(jsonx::Reader& r, StorageInfoItem& s) {
  r.Field("davUsername", s.DavUsername).Field("valid", s.Valid).Field("disabled", s.Disabled);
  r.Field("cloudStorageType", s.CloudStorageType).Field("cloudNickName", s.CloudNickName);
  r.Field("fssize", s.Fssize).Field("frsize", s.Frsize).Field("fusize", s.Fusize).Field("isVip", s.IsVip);
  r.Field("baiduUK", s.BaiduUK).Field("baiduVipPayLink", s.BaiduVipPayLink);
  r.Field("baiduVipWapPayLink", s.BaiduVipWapPayLink).Field("quarkVipType", s.QuarkVipType);
  r.Field("quarkPcPayLink", s.QuarkPcPayLink).Field("quarkWapPayLink", s.QuarkWapPayLink);
}

void ReadJson(jsonx::Reader& r, FileLink& f) {
  r.Field("url", f.Url).Field("part_size", f.PartSize).Field("header", f.Header);
}

void ReadJson(jsonx::Reader& r, DirectLinkResp& d) {
  r.Field("storage_info", d.StorageInfo).Field("file_link", d.FileLinkInfo);
  // Kept as raw JSON and copied only when present and not null; otherwise PlayLink keeps its
  // default.
  if (const auto* p = r.Member("play_link"); p != nullptr && !p->is_null()) d.PlayLink = *p;
}

void ReadJson(jsonx::Reader& r, CloudStorageResp& c) {
  r.Field("data", c.Data).Field("code", c.Code).Field("msg", c.Msg);
}

// Writes every member, even empty ones. An absent Header becomes null and an empty one {}, so the
// service can tell the two apart.
nlohmann::ordered_json ToJson(const DirectLinkReq& q) {
  return {{"cloud_storage_type", q.CloudStorageType},
          {"mount_path", q.MountPath},
          {"fid", q.Fid},
          {"pick_code", q.PickCode},
          {"path_in_dav", q.PathInDav},
          {"ip", q.Ip},
          {"header", q.Header ? HeaderJson(*q.Header) : nlohmann::ordered_json(nullptr)}};
}

// Lets through only the listed headers, so a client's Cookie or Authorization never reaches the
// service. Names are compared and stored in canonical form; if two share one form, the later
// values replace the earlier.
HeaderTable ForwardableHeaders(const HeaderTable& clientHeaders) {
  static const std::set<std::string> kAllowed = {"User-Agent", "Accept",   "Accept-Language",
                                                 "Range",      "If-Range", "X-Forwarded-For"};
  HeaderTable out;
  for (const auto& [name, values] : clientHeaders) {
    std::string canonical = util::CanonicalHeaderKey(name);
    if (kAllowed.contains(canonical)) out[canonical] = values;
  }
  return out;
}

// Drops as many pieces as mountPath has, plus one, without comparing their text. For
// "/mnt/dav/drive/Movies/a.mkv" and "/mnt/dav", the mount has 3 pieces counting the leading empty
// one, so joining starts at index 4 and gives "Movies/a.mkv".
std::string RemoveFirstTwoSegmentsAndJoin(const std::string& path, const std::string& mountPath) {
  auto parts = SplitSlash(path);
  auto mountParts = SplitSlash(mountPath);
  if (parts.size() > 3) {
    std::string out;
    for (std::size_t i = mountParts.size() + 1; i < parts.size(); ++i) out += (out.empty() ? "" : "/") + parts[i];
    return out;  // empty when the path is not below its mount
  }
  // Short paths of at most three pieces are put below the mount instead. "/a/b" with "/m" makes
  // "/m//a/b", which normalises to "/m/a/b".
  return std::filesystem::path(mountPath + "/" + path).lexically_normal().generic_string();
}

Environment DefaultEnvironment(const config::ConfigData& config) {
  Environment e;
  e.submit = SubmitToWorkerPool;
  e.mountPoint = [](const std::string& path) { return util::File::Default()->GetWebDavMountPoint(path); };
  e.readXattr = [](const std::string& path, std::string_view name, char* buf, std::size_t size) -> ssize_t {
    ssize_t n = ::getxattr(path.c_str(), std::string(name).c_str(), buf, size);
    // errno belongs to the thread, and this runs on a pool thread, so the code travels in the
    // return value: ENOENT, 2, comes back as -2 and ReadMeta turns it into 2 again.
    return n < 0 ? -errno : n;
  };
  zelkhttp::Options o;
  o.Socket = platformpath::Path(kSocketPath);
  o.Timeout = kServiceTimeout;
  e.service = std::make_shared<zelkhttp::Signer>(zelkhttp::GetHttpClient(std::move(o)),
                                                 config.Secret("cloud_storage_key"), config.Secret("service_salt"));
  return e;
}

struct CloudStorage::Impl {
  // Shared with the attribute reads still running on the pool.
  std::shared_ptr<const Environment> env;
  syncx::SingleFlight<XattrOutcome> xattrFlights;
  // Hands waiters a pointer to a const answer, so callers sharing a flight also share one object
  // and none can change it.
  syncx::SingleFlight<Expected<std::shared_ptr<const DirectLinkResp>>> linkFlights;
};

CloudStorage::CloudStorage(Environment e) : impl_(std::make_unique<Impl>()) {
  // Only submit has a fallback; the other hooks and the service must be set by whoever builds the
  // Environment.
  if (!e.submit) e.submit = SubmitToWorkerPool;
  impl_->env = std::make_shared<const Environment>(std::move(e));
}

CloudStorage::~CloudStorage() = default;

// Turns the outcome of ReadMeta into the package's errors. Success with an empty optional means
// the file was read but has no usable record, so callers must test both layers.
Expected<std::optional<CloudStorageMeta>> CloudStorage::GetXattr(std::stop_token stop, const std::string& path) {
  const auto log = zlog::Entry().WithField("path", path).WithField("func", "GetXattr");
  const auto& e = impl_->env;
  // Checked before any work is queued: a path outside a WebDAV mount is refused without touching
  // the file's attributes.
  if (path.empty() || e->mountPoint(path).empty()) return Fail(zelkerror::NotSupported);
  XattrOutcome out = impl_->xattrFlights.Do(path, [&] { return ReadMeta(stop, path, *e); });
  if (out.cancelled) {
    log.Debug("context canceled");
    return Fail(zelkerror::Timeout);
  }
  if (out.err == ENOENT) {
    log.Debug("file not found");
    return Fail(zelkerror::NotFound);
  }
  // ENODATA means the file lacks this attribute, EOPNOTSUPP that the file system has none at all.
  // For callers both mean it is not a drive file; other codes, such as EACCES, end as
  // InternalError below.
  if (out.err == ENODATA || out.err == EOPNOTSUPP) {
    log.Debug("operation not supported");
    return Fail(zelkerror::NotSupported);
  }
  if (out.err != 0 || !out.failure.empty()) {
    log.Error("getxattr error: {}", out.err != 0 ? std::strerror(out.err) : out.failure);
    return Fail(zelkerror::InternalError);
  }
  return out.meta;
}

// Makes one request with no caching or sharing. A failed exchange or unusable body gives
// InternalError, a stop gives Timeout, and a well-formed answer with a non-zero code gives
// NotFound.
Expected<CloudStorageResp> CloudStorage::GetDirectLink(const DirectLinkReq& req, std::stop_token stop) {
  const auto& e = impl_->env;
  // The client from DefaultEnvironment connects to a unix socket, so the host in this URL selects
  // no machine.
  zelkhttp::Request request{"POST",
                            "http://unix/" + std::string(kDirectLinkPath),
                            {{"Content-Type", "application/json"}},
                            ToJson(req).dump(),
                            stop};
  auto resp = e->service->RoundTrip(request);
  // A stopped request also shows up as a failed one, so this test must come before the general
  // error branch.
  if (!resp && stop.stop_requested()) {
    zlog::Debug("GetDirectLink: context canceled");
    return Fail(zelkerror::Timeout);
  }
  if (!resp) {
    zlog::Entry().WithField("error", resp.error().Text()).Error("GetDirectLink Post failed");
    return Fail(zelkerror::InternalError);
  }
  std::optional<nlohmann::json> value;
  // Any other status leaves value empty and so ends in the same branch as an unreadable or null
  // body.
  if (resp->status >= 200 && resp->status <= 299) {
    if (auto parsed = jsonx::ParseFirst(resp->body)) value = std::move(*parsed);
  }
  CloudStorageResp answer;
  if (!value || value->is_null() || !jsonx::Decode(*value, answer)) {
    zlog::Entry().WithField("resp", resp->status).Error("GetDirectLink resp is nil");
    return Fail(zelkerror::InternalError);
  }
  if (answer.Code != 0) {
    zlog::Entry()
        .WithField("resp", fmt::format("code={} msg={}", answer.Code, answer.Msg))
        .Error("GetDirectLink resp.Code != 0");
    return Fail(zelkerror::NotFound);
  }
  return answer;
}

// Takes meta by value because it overwrites PathInDav; the caller's copy and whatever path it held
// stay untouched.
Expected<std::shared_ptr<const DirectLinkResp>> CloudStorage::TryGetDirectLink(const std::string& path,
                                                                               const std::optional<HeaderTable>& header,
                                                                               const std::string& clientText,
                                                                               CloudStorageMeta meta) {
  meta.PathInDav = RemoveFirstTwoSegmentsAndJoin(path, meta.MountPath);
  // Neither the path nor the headers are part of the key, so a cached link is returned whatever
  // headers a later call brings.
  const std::string key = fmt::format("DirectLink-{}-{}-{}-{}", clientText, meta.Fid, meta.PickCode, meta.MountPath);
  using Result = Expected<std::shared_ptr<const DirectLinkResp>>;
  if (auto cached = zelkcache::Get<std::shared_ptr<const DirectLinkResp>>(key)) return *cached;
  Result result = impl_->linkFlights.Do(key, [&]() -> Result {
    // Looks again inside the flight: a caller may miss the cache above and get here just after
    // another flight stored the link, and would otherwise fetch it twice.
    if (auto cached = zelkcache::Get<std::shared_ptr<const DirectLinkResp>>(key)) return *cached;
    const auto start = std::chrono::steady_clock::now();
    zlog::Debug("start get direct link, path: {}", path);
    DirectLinkReq req{meta.CloudStorageType,
                      meta.MountPath,
                      meta.Fid,
                      meta.PickCode,
                      meta.PathInDav,
                      clientText,
                      header ? std::optional<HeaderTable>(ForwardableHeaders(*header)) : std::nullopt};
    // No stop token is passed, since the answer serves all callers waiting on this key.
    auto resp = GetDirectLink(req);
    if (!resp) {
      zlog::Error("GetDirectLink error: {}", resp.error().Text());
      return Fail(resp.error());
    }
    // An answer without a file link is an error and is not cached, so a later call asks the
    // service again.
    if (!resp->Data.FileLinkInfo) {
      zlog::Debug("GetDirectLink resp is nil for path: {}", path);
      return Fail(zelkerror::NotSupported);
    }
    auto& info = resp->Data.StorageInfo;
    // A type other than "NORMAL" marks the account as VIP; an empty type leaves IsVip as sent.
    // This must happen before the answer becomes const below.
    if (info && !info->QuarkVipType.empty() && info->QuarkVipType != "NORMAL") info->IsVip = true;
    zlog::Entry().WithField("file_link", HeaderNames(resp->Data.FileLinkInfo->Header)).Debug("file link info");
    auto shared = std::make_shared<const DirectLinkResp>(std::move(resp->Data));
    zelkcache::Set(key, shared, kDirectLinkLifetime);
    zlog::Debug(
        "end get direct link, path: {}, cost: {}ms", path,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    return shared;
  });
  // Callers get only errors that carry a code of this program: a foreign one is wrapped with code
  // -4 and keeps its text.
  if (!result && !result.error().IsZelk()) return Fail(Error::Zelk(-4, result.error().Text()));
  return result;
}

namespace {

// The object the forwards reach; not an owner.
syncx::Bound<CloudStorage> boundStorage;

}  // namespace

// The binding does not own storage, so storage must outlive its use through the functions below.
CloudStorageBinding BindCloudStorage(CloudStorage& storage) {
  return {boundStorage, storage};
}

// With nothing bound the answer is NotSupported, the same as for a path outside a mount, so
// callers see an ordinary file and nothing is logged.
Expected<std::optional<CloudStorageMeta>> GetXattr(std::stop_token stop, const std::string& path) {
  if (CloudStorage* storage = boundStorage.Get()) return storage->GetXattr(std::move(stop), path);
  return Fail(zelkerror::NotSupported);
}

Expected<CloudStorageResp> GetDirectLink(const DirectLinkReq& req, std::stop_token stop) {
  if (CloudStorage* storage = boundStorage.Get()) return storage->GetDirectLink(req, std::move(stop));
  zlog::Error("GetDirectLink: cloud storage not started");
  return Fail(zelkerror::InternalError);
}

Expected<std::shared_ptr<const DirectLinkResp>> TryGetDirectLink(const std::string& path,
                                                                 const std::optional<HeaderTable>& header,
                                                                 const std::string& clientText, CloudStorageMeta meta) {
  if (CloudStorage* storage = boundStorage.Get())
    return storage->TryGetDirectLink(path, header, clientText, std::move(meta));
  // Uses the same code -4 as the wrapped errors in the member function.
  return Fail(Error::Zelk(-4, "cloud storage not started"));
}

}  // namespace zelk::cloudstorage
