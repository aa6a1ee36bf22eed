// own-main
// A hello-world server on bare Boost.Beast, nothing of the project's HTTP
// layer: the floor the front door and the project's own hello world
// (httpserver_bench) are compared with in bench/frontdoor_load.sh.
//
//   beasthello_bench <port> [threads]
//
// Serves POST and GET "/hello" with the same small JSON answer as
// httpserver_bench, keep-alive, on `threads` I/O threads (default 4: as many
// as the project's engine runs for 8 processors) with a context each, until
// killed.
// Before Asio, whose headers use std::exchange without it.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kAnswer = R"({"code":0,"msg":"","data":{"valid":true}})";

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : stream_(std::move(socket)) {}

  void Read() {
    request_ = {};
    http::async_read(stream_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->Answer(ec); });
  }

 private:
  void Answer(beast::error_code ec) {
    if (ec) return Close();
    const bool found = request_.target() == "/hello" &&
                       (request_.method() == http::verb::get || request_.method() == http::verb::post);
    response_ = {found ? http::status::ok : http::status::not_found, request_.version()};
    response_.set(http::field::content_type, found ? "application/json" : "text/plain");
    response_.keep_alive(request_.keep_alive());
    if (found) response_.body() = kAnswer;
    response_.prepare_payload();
    http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code wec, std::size_t) {
      if (wec || !self->response_.keep_alive()) return self->Close();
      self->Read();
    });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
};

// Hands each connection to the next I/O thread's context in turn.
void Accept(tcp::acceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& iocs, std::size_t next) {
  auto& ioc = *iocs[next % iocs.size()];
  acceptor.async_accept(ioc, [&acceptor, &iocs, &ioc, next](beast::error_code ec, tcp::socket socket) {
    if (!ec) {
      asio::post(ioc, [session = std::make_shared<Session>(std::move(socket))] { session->Read(); });
    }
    Accept(acceptor, iocs, next + 1);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <port> [threads]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  std::signal(SIGPIPE, SIG_IGN);

  // One context and thread per I/O thread and one accepting, as the
  // project's engine runs; the same listen backlog.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (int i = 0; i < threads; ++i) {
    iocs.push_back(std::make_unique<asio::io_context>(1));
    work.push_back(asio::make_work_guard(*iocs.back()));
  }
  asio::io_context acceptIoc(1);
  tcp::acceptor acceptor(acceptIoc);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(1024);
  Accept(acceptor, iocs, 0);
  asio::signal_set signals(acceptIoc, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int) {
    acceptIoc.stop();
    for (auto& ioc : iocs) ioc->stop();
  });
  std::printf("listening on %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);

  std::vector<std::jthread> workers;
  for (auto& ioc : iocs) workers.emplace_back([&ioc] { ioc->run(); });
  acceptIoc.run();
  return 0;
}
