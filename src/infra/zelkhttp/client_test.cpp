#include "infra/zelkhttp/client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "infra/apisigner/apisigner.h"
#include "support/standin.h"
#include "support/tempdir.h"

namespace zelk::zelkhttp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kSalt = "TstSalt0123456789ABCDEFGHIJKLM";
constexpr const char* kKey = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

// A loopback (or unix-socket) server that records the last request.
class Recorder {
 public:
  // The socket is bound before the thread starts, so Port() is final once the constructor returns,
  // and the wait at the end keeps a test from connecting or stopping too early.
  explicit Recorder(std::unique_ptr<httplib::Server> server, const std::string& unixPath = {})
      : server_(std::move(server)) {
    if (!unixPath.empty()) {
      // With AF_UNIX httplib takes the host argument as the socket's path, so 80 opens no TCP
      // port; port_ stays 0 for such a server.
      server_->set_address_family(AF_UNIX);
      EXPECT_TRUE(server_->bind_to_port(unixPath, 80));
    } else {
      port_ = server_->bind_to_any_port("127.0.0.1");
    }
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's own threads while the test thread calls Last(). The request
      // is recorded before the redirect branch, so redirected requests are seen too.
      std::lock_guard lock(mu_);
      last_ = req;
      if (req.path == "/redirect") {
        res.set_redirect("/v1/ok");
        return;
      }
      res.set_content(R"({"ok":true})", "application/json");
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind() return; without it the join would wait for ever, and without
  // the join destroying the thread would end the process.
  ~Recorder() {
    server_->stop();
    thread_.join();
  }
  int Port() const { return port_; }
  // Returns a copy, so a later request cannot change what a test is looking at. Before the first
  // request its path is empty, which tests read as "nothing arrived".
  httplib::Request Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  // Declared before mu_ and last_ but started in the constructor's body, when both exist already;
  // the destructor joins it before any member is destroyed.
  std::thread thread_;
  std::mutex mu_;
  httplib::Request last_;
};

// Gives the same A answer whatever the server and name, and nothing for AAAA.
QueryFn Answer(std::vector<std::string> addresses) {
  return [addresses](const std::string&, const std::string&, bool v6) {
    return v6 ? std::vector<std::string>{} : addresses;
  };
}

Options Resolved(std::vector<std::string> addresses) {
  Options o;
  // This address is never contacted, because DnsQuery is replaced below. The list must still hold
  // an entry: with no server to ask, the resolver would fail before using the scripted answer.
  o.DnsServers = [] { return Expected<ServerList>(ServerList{"127.0.0.1:1"}); };
  o.DnsQuery = Answer(std::move(addresses));
  o.Timeout = 5s;
  return o;
}

TEST(HttpClientTest, SignedGetGoesThroughOwnResolver) {
  Recorder server(std::make_unique<httplib::Server>());
  Options o = Resolved({"127.0.0.1"});
  o.ApiSign = true;
  o.ApiSignKey = kKey;
  o.ApiSignSalt = kSalt;
  auto client = GetHttpClient(o);
  Request r{"GET", "http://meta.test:" + std::to_string(server.Port()) + "/v1/search?b=2&a=1", {}, ""};
  auto resp = client->RoundTrip(r);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->contentType, "application/json");
  EXPECT_EQ(resp->body, R"({"ok":true})");
  auto seen = server.Last();
  EXPECT_EQ(seen.get_header_value("Host"), "meta.test:" + std::to_string(server.Port()));
  // The signature is checked against the target as the server received it, query included, so it
  // has to fit what was sent and not just what the caller wrote.
  EXPECT_TRUE(
      apisigner::Check({"GET", seen.target, ""}, seen.get_header_value("authx"), {kKey, kSalt}, clock::NowMillis()));

  // A signed client does not follow a redirect: the answer is the 302.
  Request redirect{"GET", "http://meta.test:" + std::to_string(server.Port()) + "/redirect", {}, ""};
  // The Recorder answers every other path with 200, so a followed redirect would show up here as
  // 200.
  EXPECT_EQ(client->RoundTrip(redirect).value().status, 302);
}

TEST(HttpClientTest, PostBodyIsSentAsSigned) {
  Recorder server(std::make_unique<httplib::Server>());
  Options o = Resolved({"127.0.0.1"});
  o.ApiSign = true;
  o.ApiSignKey = kKey;
  o.ApiSignSalt = kSalt;
  auto client = GetHttpClient(o);
  // The line break, the extra space and the two-byte UTF-8 character would not all survive a body
  // that was parsed and written out again.
  const std::string body = "{\"a\":1,\n \"b\":\"\xC3\xA9\"}";
  Request r{"POST", "http://meta.test:" + std::to_string(server.Port()) + "/search/item", {}, body};
  ASSERT_TRUE(client->RoundTrip(r));
  auto seen = server.Last();
  EXPECT_EQ(seen.body, body);
  EXPECT_TRUE(apisigner::Check({"POST", seen.target, seen.body}, seen.get_header_value("authx"), {kKey, kSalt},
                               clock::NowMillis()));
}

TEST(HttpClientTest, MissingSecretSendsNothing) {
  Recorder server(std::make_unique<httplib::Server>());
  Options o = Resolved({"127.0.0.1"});
  o.ApiSign = true;
  o.ApiSignKey = kKey;  // no salt
  Request r{"GET", "http://meta.test:" + std::to_string(server.Port()) + "/x", {}, ""};
  EXPECT_FALSE(GetHttpClient(o)->RoundTrip(r));
  // A failed call alone would not prove that nothing was sent; the empty path does.
  EXPECT_TRUE(server.Last().path.empty());
}

TEST(HttpClientTest, DialOrderAndConnectFailure) {
  Recorder server(std::make_unique<httplib::Server>());
  const std::string port = std::to_string(server.Port());
  Request r{"GET", "http://meta.test:" + port + "/x", {}, ""};
  EXPECT_EQ(GetHttpClient(Resolved({"127.0.0.2", "127.0.0.1"}))->RoundTrip(r).value().status, 200);
  auto failed = GetHttpClient(Resolved({"127.0.0.2", "127.0.0.3"}))->RoundTrip(r);
  ASSERT_FALSE(failed);
  // The error names the host and port of the URL, not the addresses that were tried.
  EXPECT_EQ(failed.error().Text(), "unable to connect to meta.test:" + port);
}

TEST(HttpClientTest, OnlyHttpAndHttps) {
  auto client = GetHttpClient(Resolved({"127.0.0.1"}));
  // libcurl can handle schemes other than http and https, file among them, so each of these fails
  // only if the client restricts it.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    Request r{"GET", url, {}, ""};
    EXPECT_FALSE(client->RoundTrip(r)) << url;
  }
}

// The address check judges each connection by the address it is opened to:
// the resolved one of a name, and a redirect's as well.
TEST(HttpClientTest, AddressCheckJudgesResolvedAddressesAndRedirects) {
  Recorder allowed(std::make_unique<httplib::Server>());
  Recorder refused(std::make_unique<httplib::Server>());
  httplib::Server bouncer;
  const int bouncerPort = bouncer.bind_to_any_port("127.0.0.1");
  bouncer.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    // The target is an IP literal, so the second hop involves no name lookup and only a check at
    // connection time can judge it.
    res.set_redirect("http://127.0.0.1:" + std::to_string(req.path == "/to-refused" ? refused.Port() : allowed.Port()) +
                     "/landed");
  });
  std::thread serving([&] { bouncer.listen_after_bind(); });
  while (!bouncer.is_running()) std::this_thread::sleep_for(1ms);
  const auto portOf = [](const struct sockaddr* a) {
    return a->sa_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port) : 0;
  };
  Options o = Resolved({"127.0.0.1"});
  o.AllowAddress = [&](const struct sockaddr* a) { return portOf(a) != refused.Port(); };
  auto client = GetHttpClient(o);
  // Covers a name, a literal and a redirect. The last case passes the check for the first hop and
  // must fail on the second.
  struct Case {
    std::string url;
    bool fetched;
  } cases[] = {
      {"http://photos.test:" + std::to_string(allowed.Port()) + "/a", true},
      {"http://photos.test:" + std::to_string(refused.Port()) + "/b", false},
      {"http://127.0.0.1:" + std::to_string(refused.Port()) + "/c", false},
      {"http://photos.test:" + std::to_string(bouncerPort) + "/to-allowed", true},
      {"http://photos.test:" + std::to_string(bouncerPort) + "/to-refused", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Request r{"GET", c.url, {}, ""};
    auto resp = client->RoundTrip(r);
    // A refused redirect has to fail the whole exchange; handing back the 302 would count as
    // fetched.
    EXPECT_EQ(resp.has_value(), c.fetched) << (resp ? std::to_string(resp->status) : resp.error().Text());
    if (!resp) {
      EXPECT_NE(resp.error().Text().find("not allowed"), std::string::npos) << resp.error().Text();
    }
  }
  // The refused server must not have seen a request at all, not even one whose answer was then
  // dropped.
  EXPECT_TRUE(refused.Last().path.empty()) << refused.Last().path;
  // The fourth case ends here by redirect; had it not been followed, the last path would still be
  // "/a".
  EXPECT_EQ(allowed.Last().path, "/landed");
  bouncer.stop();
  // Returning before this join would destroy a running thread and end the process, so the checks
  // above use EXPECT, which carries on, and not ASSERT.
  serving.join();
}

TEST(HttpClientTest, SocketClientIgnoresSigning) {
  // Declared before the server, so the directory is destroyed only after the server using a socket
  // in it has stopped.
  testsupport::TempDir dir;
  const std::string path = dir / "zelkhttp.sock";
  Recorder server(std::make_unique<httplib::Server>(), path);
  Options o;
  o.Socket = path;
  o.ApiSign = true;
  o.ApiSignKey = kKey;
  o.ApiSignSalt = kSalt;
  // The host "unix" is not looked up: the connection goes to the socket, and no resolver settings
  // are given.
  Request r{"POST", "http://unix/cloud-storage/v1/play/getDirectLink", {}, "{}"};
  auto resp = GetHttpClient(o)->RoundTrip(r);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_FALSE(server.Last().has_header("authx"));
  fs::remove(path);
}

// The client keeps a finished GET's connection for the next one, unless
// keep-alives are off; a POST always has a connection of its own (a kept one
// that died would make libcurl send it twice). The server sees where each
// request came from.
TEST(HttpClientTest, KeepAliveReusesTheConnection) {
  Recorder server(std::make_unique<httplib::Server>());
  const std::string url = "http://meta.test:" + std::to_string(server.Port()) + "/x";
  for (bool disable : {false, true}) {
    Options o = Resolved({"127.0.0.1"});
    o.DisableKeepAlives = disable;
    auto client = GetHttpClient(o);
    // The client's port identifies a connection: requests that share one show the same number.
    // With keep-alives the three GETs leave one port, without them three; the two POSTs leave two
    // either way.
    std::set<int> gets, posts;
    for (const char* method : {"GET", "POST", "GET", "POST", "GET"}) {
      Request r{method, url, {}, "{}"};
      auto resp = client->RoundTrip(r);
      ASSERT_TRUE(resp) << resp.error().Text();
      EXPECT_EQ(resp->status, 200);
      (r.method == "GET" ? gets : posts).insert(server.Last().remote_port);
    }
    EXPECT_EQ(gets.size(), disable ? 3u : 1u) << "keep-alives disabled: " << disable;
    EXPECT_EQ(posts.size(), 2u);
    // A port in both sets would mean that a POST had gone out on a GET's kept connection.
    for (int port : posts) EXPECT_FALSE(gets.contains(port));
  }
}

// Many threads share one client and its kept handles: every exchange is
// answered, including when more run at once than handles are kept.
TEST(HttpClientConcurrencyTest, SharedClientAnswersEveryThread) {
  Recorder server(std::make_unique<httplib::Server>());
  auto client = GetHttpClient(Resolved({"127.0.0.1"}));
  const std::string base = "http://meta.test:" + std::to_string(server.Port()) + "/t";
  std::atomic<int> ok{0};
  {
    // The jthreads join when this block ends, so ok is final when it is read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          Request r{"POST", base + std::to_string(t), {}, std::to_string(i)};
          auto resp = client->RoundTrip(r);
          if (resp && resp->status == 200 && resp->body == R"({"ok":true})") ++ok;
        }
      });
    }
  }
  // 8 threads with 25 requests each make 200; a single failed or mixed-up exchange lowers the
  // count.
  EXPECT_EQ(ok.load(), 200);
  // A later exchange still works on a kept connection.
  Request r{"GET", base, {}, ""};
  EXPECT_EQ(client->RoundTrip(r).value().status, 200);
}

// TLS with names from the stand-in's DNS server: the certificate is checked
// against the host name of the URL, not the address libcurl connects to.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both names lead to the same address, so in the test below the certificate's name is all that
    // tells them apart.
    standin_ = std::make_unique<testing::Standin>(nlohmann::json{
        {"dns",
         {{"servers",
           {{{"name", "good"},
             {"zones", {{"meta.test", {{"A", {"127.0.0.1"}}}}, {"other.test", {{"A", {"127.0.0.1"}}}}}}}}}}}});
    std::ifstream in(standin_->Root() + "/dns-ports.json");
    dnsServer_ = "127.0.0.1:" + std::to_string(nlohmann::json::parse(in)["good"].get<int>());
  }

  // A self-signed certificate for `name`, made with the openssl command.
  void MakeCert(const std::string& name) {
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + name +
                            " -addext subjectAltName=DNS:" + name + " -keyout " + dir_ + "/key.pem -out " + dir_ +
                            "/cert.pem >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  Options Client() {
    Options o;
    o.DnsServers = [s = dnsServer_] { return Expected<ServerList>(ServerList{s}); };
    // A self-signed certificate is its own issuer, so the server's certificate also serves as the
    // CA bundle.
    o.CaFile = dir_ + "/cert.pem";
    o.Timeout = 5s;
    return o;
  }

  testsupport::TempDir tmp_;
  // Initialised from tmp_, so it has to stay declared after it.
  const std::string dir_ = tmp_.Path().string();
  std::string dnsServer_;
  std::unique_ptr<testing::Standin> standin_;
};

TEST_F(TlsTest, CertificateHostIsChecked) {
  // The files must exist before the server is built, since its constructor loads them.
  MakeCert("meta.test");
  Recorder server(std::make_unique<httplib::SSLServer>((dir_ + "/cert.pem").c_str(), (dir_ + "/key.pem").c_str()));
  const std::string port = std::to_string(server.Port());
  Request good{"GET", "https://meta.test:" + port + "/v1/ok", {}, ""};
  auto resp = GetHttpClient(Client())->RoundTrip(good);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);

  // The chain still verifies against the CA file; only the host name differs from the
  // certificate's.
  Request wrongName{"GET", "https://other.test:" + port + "/v1/ok", {}, ""};
  EXPECT_FALSE(GetHttpClient(Client())->RoundTrip(wrongName));
  Options insecure = Client();
  insecure.InsecureSkipVerify = true;
  // The same URL works without verification, so the failure above came from the certificate check
  // and not from DNS or the connection.
  EXPECT_TRUE(GetHttpClient(insecure)->RoundTrip(wrongName));
}

}  // namespace
}  // namespace zelk::zelkhttp
