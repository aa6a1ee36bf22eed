// Test helpers for byte delivery: files of known bytes, the descriptors this
// process holds open on a file, and the media-service stand-in of a test
// suite reachable through the socket setting the server reads. Header-only;
// used by tests only.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/platformpath/platformpath.h"
#include "support/eventually.h"
#include "support/rawsocket.h"
#include "support/standin.h"

namespace zelk::testsupport {

// n bytes "abc...zab...", so that any range of them is recognisable.
inline std::string PatternBytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Writes `bytes` to `path`, its folders made first.
inline void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// How many descriptors of this process are open on `file`.
inline std::size_t OpenDescriptorsOf(const std::filesystem::path& file) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(entry.path(), lec) == file) ++n;
  }
  return n;
}

// A sparse file of `size` bytes: large enough that an answer of it runs for
// a while, without taking the disk space.
inline void WriteSparse(const std::filesystem::path& path, std::size_t size) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.seekp(static_cast<std::streamoff>(size) - 1);
  out.put('x');
}

// What a client saw that sent `request` on a raw connection to `port`, read
// the first MiB of a long answer and left.
struct LeftMidStream {
  bool sent = false;
  std::size_t read = 0;
  std::size_t openWhileReading = 0;  // descriptors on `file` while the answer ran
  bool closedAfterLeaving = false;   // none left within 3 s of leaving
};
inline LeftMidStream LeaveMidStream(int port, const std::string& request, const std::filesystem::path& file) {
  LeftMidStream out;
  auto sock = RawSocket::Tcp(port);
  out.sent = sock.Connected() && sock.Send(request);
  if (!out.sent) return out;
  out.read = sock.Read(std::size_t{1} << 20, std::chrono::seconds(10)).size();
  out.openWhileReading = OpenDescriptorsOf(file);
  sock.Close();
  out.closedAfterLeaving = Eventually([&] { return OpenDescriptorsOf(file) == 0; }, std::chrono::seconds(3));
  return out;
}

// The stand-in with a media service for a whole suite. Platform paths are
// re-rooted once per process (another suite of the same binary may have
// chosen the root), so the service's socket is reached through a link under
// that root; SocketSetting() is the value for the stream socket setting.
class MediaServiceStandin {
 public:
  MediaServiceStandin(const nlohmann::json& scenario, const std::string& tag)
      : standin_(std::make_unique<zelk::testing::Standin>(scenario)) {
    const std::string real = standin_->Root() + "/var/run/mediasrv.socket";
    socketSetting_ = "/zelk-" + tag + "-" + std::to_string(::getpid()) + ".socket";
    const std::string rerooted = platformpath::Path(socketSetting_);
    if (rerooted == socketSetting_) {
      socketSetting_ = real;
    } else {
      std::filesystem::remove(rerooted);
      std::filesystem::create_symlink(real, rerooted);
      link_ = rerooted;
    }
  }
  ~MediaServiceStandin() {
    if (!link_.empty()) std::filesystem::remove(link_);
  }
  MediaServiceStandin(const MediaServiceStandin&) = delete;
  MediaServiceStandin& operator=(const MediaServiceStandin&) = delete;

  zelk::testing::Standin& Standin() { return *standin_; }
  const std::string& Root() const { return standin_->Root(); }
  const std::string& SocketSetting() const { return socketSetting_; }

 private:
  std::unique_ptr<zelk::testing::Standin> standin_;
  std::string socketSetting_;
  std::string link_;
};

}  // namespace zelk::testsupport
