/*
 * Announces one server instance over DNS-SD, with its name, host label, port and optional guid
 * packed into a Registration for a Responder. Free functions forward to whichever Advertiser is
 * bound, and do nothing when none is. The Advertiser runs each operation under mu_, withdrawing
 * the current instance before it registers another. Two flags steer it: running_ tells whether
 * there is something to withdraw, and recorded_ whether a registration ever succeeded, which
 * renaming and closing require.
 */
#include "internal/pkg/mdns/mdns.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "infra/clock/clock.h"
#include "infra/zlog/zlog.h"

namespace zelk::mdns {

namespace {

constexpr std::size_t kMaxLabelBytes = 63;
constexpr std::size_t kMaxNameCodePoints = 10;

// Splits UTF-8 into code points; an invalid byte stands for itself as
// U+FFFD, as the text is shown that way anyway.
std::vector<std::string> CodePoints(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xE5 >> 4 is 0xE, so 3 bytes. A stray continuation
    // byte such as 0x80 matches no pattern and gives 0, which is invalid.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The length check comes first, so the loop below never reads past the end when a sequence is
    // cut short.
    bool valid = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (valid) {
      out.emplace_back(s.substr(i, n));
      i += n;
    } else {
      out.emplace_back("\xEF\xBF\xBD");
      i += 1;
    }
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. 13 bytes need 4 * 5 + 1 = 21; the call returns 20, and the resize
  // drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Expected<std::string> SystemHostname() {
  char name[256] = {0};
  // The last byte is never handed out and stays zero, so the name is terminated even if it was
  // truncated.
  if (::gethostname(name, sizeof name - 1) != 0) return Fail(std::strerror(errno));
  return std::string(name);
}

// "<host>-<nanoseconds>" as one DNS label: the host's first label, cut so
// that the whole stays within 63 bytes.
std::string HostLabel(std::string host, std::int64_t nanos) {
  if (auto dot = host.find('.'); dot != std::string::npos) host.resize(dot);
  if (host.empty()) host = kDefaultName;
  const std::string suffix = "-" + std::to_string(nanos);
  // Only the host is cut, so the distinguishing suffix survives. A 19-digit time makes a 20-byte
  // suffix and leaves 43 bytes for the host.
  if (host.size() + suffix.size() > kMaxLabelBytes) host.resize(kMaxLabelBytes - suffix.size());
  return host + suffix;
}

}  // namespace

std::string getInstanceName(std::string_view serverName) {
  std::string name(serverName.empty() ? std::string_view(kDefaultName) : serverName);
  auto points = CodePoints(name);
  if (points.size() > kMaxNameCodePoints) {
    name.clear();
    for (std::size_t i = 0; i < kMaxNameCodePoints; ++i) name += points[i];
    name += "...";
  }
  return Base64(name);
}

Advertiser::Advertiser(Options options) : options_(std::move(options)) {}

Advertiser::~Advertiser() {
  std::lock_guard lock(mu_);
  stopLocked();
  responder_.reset();
}

void Advertiser::Init(const std::string& serverName, const std::string& guid) {
  std::lock_guard lock(mu_);
  registerNewServerLocked(getInstanceName(serverName), guid);
}

void Advertiser::UpdateDnssdName(const std::string& serverName, const std::string& guid) {
  std::lock_guard lock(mu_);
  // recorded_ survives Close, so a rename after Close announces the server again.
  if (!recorded_) return;
  zlog::Debug("update dnssd server name");
  stopLocked();
  // Browsers drop the old instance before the new one appears. The lock is
  // held on purpose: nothing may register in between.
  std::this_thread::sleep_for(options_.renameGap);
  registerNewServerLocked(getInstanceName(serverName), guid);
}

void Advertiser::Close() {
  std::lock_guard lock(mu_);
  if (!recorded_) return;
  zlog::Debug("dnssd server shut down");
  stopLocked();
  // Releasing the responder sends its goodbyes now, before a process exit.
  responder_.reset();
}

void Advertiser::stopLocked() {
  // Testing running_ makes a repeated stop harmless: the second one sends no withdrawal.
  if (running_ && responder_) responder_->Withdraw();
  running_ = false;
}

void Advertiser::registerNewServerLocked(const std::string& instanceName, const std::string& guid) {
  stopLocked();
  Registration r;
  r.InstanceName = instanceName;
  r.ServiceType = kServiceType;
  r.Domain = kDomain;
  r.Port = options_.port;
  if (!guid.empty()) r.Txt.push_back("server_guid=" + guid);
  auto host = options_.hostname ? options_.hostname() : SystemHostname();
  if (!host) {
    zlog::Error("get hostname error : {}", host.error().Text());
    host = std::string(kDefaultName);
  }
  r.HostLabel =
      HostLabel(*host, std::chrono::duration_cast<std::chrono::nanoseconds>(clock::Now().time_since_epoch()).count());
  r.Interfaces = options_.interfaces ? options_.interfaces() : util::GetLocalNetInterfaces();

  // The responder is kept across renames and made only when there is none. If the factory fails,
  // the pointer stays null and the next registration tries again.
  if (!responder_) {
    auto made = options_.responder();
    if (!made) {
      zlog::Error("register dnssd server error : {}", made.error().Text());
      return;
    }
    responder_ = std::move(*made);
  }
  if (auto s = responder_->Register(r); !s) {
    zlog::Error("register dnssd server error : {}", s.error().Text());
    return;
  }
  // Reached only on success. After a failed first registration, UpdateDnssdName and Close
  // therefore return early.
  recorded_ = true;
  running_ = true;
}

namespace {

syncx::Bound<Advertiser> boundAdvertiser;

}  // namespace

AdvertiserBinding BindAdvertiser(Advertiser& advertiser) { return {boundAdvertiser, advertiser}; }

void Init(const std::string& serverName, const std::string& guid) {
  if (Advertiser* a = boundAdvertiser.Get()) a->Init(serverName, guid);
}
void UpdateDnssdName(const std::string& serverName, const std::string& guid) {
  if (Advertiser* a = boundAdvertiser.Get()) a->UpdateDnssdName(serverName, guid);
}
void Close() {
  if (Advertiser* a = boundAdvertiser.Get()) a->Close();
}

}  // namespace zelk::mdns
