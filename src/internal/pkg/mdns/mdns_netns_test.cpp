// The real responder seen by an independent browser (python3-zeroconf), on a
// private network of namespaces made by the test: a bridge and two hosts, so
// no packet reaches the machine's own network. Needs root; in CI it must run,
// elsewhere it is skipped when the machine cannot run it.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "internal/pkg/mdns/mdns.h"
#include "internal/util/network.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace zelk::mdns {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace ts = zelk::testsupport;

constexpr char kGuid[] = "0123456789abcdef0123456789abcdef";

// The ip(8) program: the child process is started without a PATH search.
std::string IpProgram() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "ip";
}

// Only the exact text "true" counts; an unset variable or "1" means the test may be skipped.
bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// Runs functions on one thread that lives in a network namespace, so the
// responder's sockets and interface list are that namespace's.
class NetnsThread {
 public:
  // setns moves only the calling thread, so the new thread must enter the namespace itself.
  // Threads it starts later, such as the responder's, inherit that namespace. The constructor
  // returns once the attempt is over, whether or not it succeeded.
  explicit NetnsThread(const std::string& ns) {
    thread_ = std::thread([this, ns] {
      const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      // The descriptor is needed only for the switch; the thread stays in the namespace after it
      // is closed.
      if (fd >= 0) ::close(fd);
      {
        std::lock_guard lock(mu_);
        // Written before started_ under the same lock, and never again. The constructor waits for
        // started_, so Entered can read this field without locking.
        entered_ = ok;
        started_ = true;
      }
      cv_.notify_all();
      Loop();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return started_; });
  }
  // Jobs already queued still run before the thread ends, because Loop leaves only when the queue
  // is empty.
  ~NetnsThread() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool Entered() const { return entered_; }

  // Blocks until fn has run on the namespace thread, so fn may capture the caller's locals by
  // reference. Calling Run from inside fn would deadlock: the only thread that could serve the
  // inner job would be waiting for it.
  void Run(std::function<void()> fn) {
    bool finished = false;
    {
      std::lock_guard lock(mu_);
      // The job refers to fn and finished on this stack frame, which stays alive because Run waits
      // for finished. The flag is set under mu_ so that the waiter cannot miss the change; Loop
      // sends the notification after the job returns.
      jobs_.push_back([&] {
        fn();
        std::lock_guard inner(mu_);
        finished = true;
      });
    }
    cv_.notify_all();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finished; });
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return done_ || !jobs_.empty(); });
        // The wait ended with no job, so done_ must be set.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs with mu_ released, since the job locks mu_ itself to set its finished flag.
      job();
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool started_ = false;                    // guarded by mu_
  bool done_ = false;                       // guarded by mu_
  bool entered_ = false;
  std::thread thread_;
};

// A bridge namespace and two host namespaces (10.201.0.1 and .3), removed
// again by the destructor.
class PrivateLan {
 public:
  // The chain stops at the first command that fails, leaving ok_ false and that command's text in
  // error_. The destructor still runs afterwards and removes whatever was created.
  explicit PrivateLan(const std::string& dir) : dir_(dir) {
    // At most five digits, so a port name such as "pa99999" has 7 characters, well within Linux's
    // limit of 15 for interface names.
    const std::string tag = std::to_string(::getpid() % 100000);
    br_ = "zkm" + tag + "br";
    a_ = "zkm" + tag + "a";
    c_ = "zkm" + tag + "c";
    // With multicast snooping off, the bridge floods multicast to both ports instead of forwarding
    // it by learned group membership.
    ok_ = Ip({"netns", "add", br_}) && Ip({"-n", br_, "link", "add", "br0", "type", "bridge"}) &&
          Ip({"-n", br_, "link", "set", "br0", "type", "bridge", "mcast_snooping", "0"}) &&
          Ip({"-n", br_, "link", "set", "br0", "up"}) && Host(a_, "pa" + tag, "10.201.0.1/24") &&
          Host(c_, "pc" + tag, "10.201.0.3/24");
  }
  ~PrivateLan() {
    for (const auto& ns : {a_, c_, br_}) Ip({"netns", "del", ns});
  }
  bool Ok() const { return ok_; }
  const std::string& A() const { return a_; }
  const std::string& C() const { return c_; }
  const std::string& Error() const { return error_; }

 private:
  // Joins a new namespace to the bridge with a veth pair: one end becomes a port of br0, the other
  // appears as eth0 inside the namespace. The bridge must exist already, so the constructor calls
  // this last.
  bool Host(const std::string& ns, const std::string& port, const std::string& address) {
    return Ip({"netns", "add", ns}) && Ip({"-n", ns, "link", "set", "lo", "up"}) &&
           Ip({"-n", br_, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns}) &&
           Ip({"-n", br_, "link", "set", port, "master", "br0", "up"}) &&
           Ip({"-n", ns, "addr", "add", address, "dev", "eth0"}) &&
           Ip({"-n", ns, "link", "set", "eth0", "multicast", "on", "up"});
  }
  bool Ip(std::vector<std::string> args) {
    args.insert(args.begin(), IpProgram());
    auto r = ts::Run(args, dir_, {}, seconds(10));
    // Keeps the first failure only, as the later ones, cleanup included, would hide the cause.
    if (r.status != 0 && error_.empty()) {
      for (const auto& a : args) error_ += a + " ";
      error_ += ": " + r.err;
    }
    return r.status == 0;
  }
  std::string dir_;
  std::string br_, a_, c_;
  bool ok_ = false;
  std::string error_;
};

// Parses the browser's whole output again on each call, one JSON value per line, so events are
// never used up.
std::vector<json> Events(const ts::Process& browser) {
  std::vector<json> out;
  std::istringstream in(browser.Stdout());
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(json::parse(line, nullptr, false));
  }
  return out;
}

// Also matches an event printed before the call. The test can therefore check a removal and then
// an addition without depending on when each arrived.
bool Seen(const ts::Process& browser, const std::function<bool(const json&)>& match, milliseconds timeout) {
  return ts::Eventually(
      [&] {
        for (const auto& e : Events(browser))
          if (match(e)) return true;
        return false;
      },
      timeout);
}

// Base64 contains no dot, so the instance name needs no escaping inside the dotted name.
std::string Fqdn(const std::string& serverName) {
  return getInstanceName(serverName) + "._zelk_media._tcp.local.";
}

TEST(DnssdAnnouncementNetnsTest, SeenByAnIndependentBrowserRenamedAndWithdrawn) {
  // FAIL and GTEST_SKIP return from this lambda only, so each caller must return as well to end
  // the test.
  auto unavailable = [](const std::string& why) {
    if (InCi()) FAIL() << why;
    GTEST_SKIP() << why;
  };
  if (::geteuid() != 0) return unavailable("needs root to make network namespaces");
  ts::TempDir dir;
  if (ts::Run({"/usr/bin/python3", "-c", "import zeroconf"}, dir.Path().string()).status != 0) {
    return unavailable("python3-zeroconf is not installed");
  }
  // Declared before the browser and the namespace thread, so it is destroyed after them and the
  // namespaces outlive their users.
  PrivateLan lan(dir.Path().string());
  if (!lan.Ok()) return unavailable("cannot make network namespaces: " + lan.Error());

  const std::string script = std::string(ZELK_SOURCE_DIR) + "/src/internal/pkg/mdns/testdata/mdns_browse.py";
  ts::Process browser({IpProgram(), "netns", "exec", lan.C(), "/usr/bin/python3", script, "10.201.0.3", "60"},
                      dir.Path().string());
  // Nothing is announced until the browser reports that it is ready; a browser that cannot start
  // shows its error output here.
  ASSERT_TRUE(Seen(
      browser, [](const json& e) { return e.value("event", "") == "ready"; }, seconds(20)))
      << browser.Stderr();

  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  std::string hostLabel(host);
  // Cut at the first dot as the advertiser does: "nas.example.lan" becomes "nas", and the
  // announced host must then start with "nas-".
  hostLabel = hostLabel.substr(0, hostLabel.find('.'));

  NetnsThread inA(lan.A());
  ASSERT_TRUE(inA.Entered());
  std::unique_ptr<Advertiser> advertiser;
  // The advertiser makes its responder within Init, so running Init here puts the responder's
  // sockets in namespace A.
  inA.Run([&] {
    Options o;
    o.port = 8096;
    o.renameGap = milliseconds(300);
    o.interfaces = [] { return util::Network(util::NewSystemNetSource()).GetLocalNetInterfaces(); };
    advertiser = std::make_unique<Advertiser>(o);
    advertiser->Init("Living Room Zelk", kGuid);
  });

  auto added = [&](const std::string& serverName) {
    // The expected name is encoded once, when the matcher is made, not for each event on each
    // poll.
    return [&, name = Fqdn(serverName)](const json& e) {
      if (e.value("event", "") != "added" || e.value("name", "") != name) return false;
      const auto addresses = e.value("addresses", json::array());
      // The TXT record must equal this object exactly, so an extra entry fails too. The host's
      // time suffix is unpredictable, so only its prefix is compared.
      return e.value("port", 0) == 8096 && e["txt"] == json({{"server_guid", kGuid}}) &&
             e.value("server", "").starts_with(hostLabel + "-") &&
             std::find(addresses.begin(), addresses.end(), "10.201.0.1") != addresses.end();
    };
  };
  auto removed = [](const std::string& serverName) {
    return [name = Fqdn(serverName)](const json& e) {
      return e.value("event", "") == "removed" && e.value("name", "") == name;
    };
  };

  EXPECT_TRUE(Seen(browser, added("Living Room Zelk"), seconds(15))) << browser.Stdout() << browser.Stderr();

  inA.Run([&] { advertiser->UpdateDnssdName("Renamed Server", kGuid); });
  EXPECT_TRUE(Seen(browser, removed("Living Room Zelk"), seconds(15))) << browser.Stdout();
  EXPECT_TRUE(Seen(browser, added("Renamed Server"), seconds(15))) << browser.Stdout();

  inA.Run([&] { advertiser->Close(); });
  EXPECT_TRUE(Seen(browser, removed("Renamed Server"), seconds(15))) << browser.Stdout();

  // Destroyed on the namespace thread, where it was made, while that thread still accepts jobs.
  inA.Run([&] { advertiser.reset(); });
}

}  // namespace
}  // namespace zelk::mdns
