// A plain client socket for tests that must send what no HTTP client library
// sends: broken, oversized, trickled or pipelined requests.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zelk::testsupport {

class RawSocket {
 public:
  static RawSocket Tcp(int port);                                // 127.0.0.1
  static RawSocket Tcp6(int port);                               // ::1
  static RawSocket TcpTo(const std::string& address, int port);  // any numeric address
  static RawSocket Unix(const std::string& path);
  RawSocket(RawSocket&& o) noexcept;
  RawSocket& operator=(RawSocket&&) = delete;
  RawSocket(const RawSocket&) = delete;
  ~RawSocket();

  bool Connected() const { return connected_; }
  bool Send(std::string_view data);
  // Everything the server sends until it closes, or until `deadline` passes;
  // `closed` tells which.
  std::string ReadUntilClosed(std::chrono::milliseconds deadline, bool& closed);
  // What arrives until `want` bytes or `deadline`, whichever first.
  std::string Read(std::size_t want, std::chrono::milliseconds deadline);
  void Close();

 private:
  explicit RawSocket(int fd) : fd_(fd) {}
  int fd_;
  bool connected_ = false;
};

}  // namespace zelk::testsupport
