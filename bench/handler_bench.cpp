// own-main
// Ranged reads under load: N concurrent readers ask the ranged file answer
// for random ranges of one large file (warm in the page cache) for a while,
// against a loopback ceiling measured in the same run: the same bytes
// pushed through loopback sockets by a minimal sender (one thread per
// connection, pread and send). Prints one figure per line, and the thread
// count and resident memory sampled once a second.
//
//   handler_bench [--size-mib N] [--readers N] [--seconds N] [--range-kib N] [--file PATH]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "infra/httpserver/server.h"
#include "infra/keylock/keylock.h"
#include "infra/workerpool/pool.h"
#include "internal/handler/media_delivery.h"

namespace {

using Clock = std::chrono::steady_clock;

// The defaults hold for flags not given. The data file stays on disk after the run, and a later
// run with the same size uses it again.
struct Options {
  std::uint64_t sizeMiB = 1024;
  int readers = 50;
  int seconds = 30;
  std::uint64_t rangeKiB = 4096;
  std::string file = "/tmp/zelk-range-bench.bin";
};

// Counts the whole process, one directory entry per thread, so the benchmark's own readers are
// included beside the server's threads.
std::size_t Threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::size_t RssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // Skips the six characters of "VmRSS:"; strtoull then passes over the blanks and stops at the
    // unit.
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The caller owns the descriptor and closes it; -1 means the connection failed and nothing is left
// open.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the peer into an error return instead of a SIGPIPE that would end the process.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// One answer on a kept connection: its body length read and discarded.
bool ReadAnswer(int fd, std::vector<char>& buf, std::uint64_t& body) {
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n")) {
    // One byte at a time, so that reading stops exactly at the blank line and no byte of the body
    // is taken with the head.
    if (::recv(fd, &c, 1, 0) != 1) return false;
    head += c;
  }
  const auto at = head.find("Content-Length: ");
  if (at == std::string::npos) return false;
  // 16 is the length of "Content-Length: ", matched in exactly this spelling; an answer without it
  // counts as failed.
  std::uint64_t left = std::strtoull(head.c_str() + at + 16, nullptr, 10);
  body = left;
  while (left > 0) {
    // Never asks for more than what is left of this body, so the connection stands at the start of
    // the next answer afterwards.
    const ssize_t r = ::recv(fd, buf.data(), std::min<std::uint64_t>(left, buf.size()), 0);
    if (r <= 0) return false;
    left -= static_cast<std::uint64_t>(r);
  }
  return true;
}

struct Sample {
  // The minimums start at the largest value so that the first sample replaces them.
  std::size_t threadsMin = SIZE_MAX, threadsMax = 0, rssMinKiB = SIZE_MAX, rssMaxKiB = 0;
};

// Runs `readers` loops of `one` for `seconds`; the bytes they moved, with
// threads and memory sampled once a second after the first.
template <class Fn>
std::uint64_t RunReaders(const Options& o, Fn one, Sample& sample) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> bytes{0};
  std::vector<std::thread> threads;
  // The threads hold references to stop and bytes on this stack frame, so they must all be joined
  // before the function returns.
  for (int i = 0; i < o.readers; ++i) threads.emplace_back([&, i] { one(i, stop, bytes); });
  const auto start = Clock::now();
  std::uint64_t counted = 0;
  for (int s = 0; s < o.seconds; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (s == 0) {
      // What was moved so far is subtracted below, so the result covers seconds - 1 seconds, the
      // span main divides by.
      counted = bytes.load();  // the first second warms up
      continue;
    }
    sample.threadsMin = std::min(sample.threadsMin, Threads());
    sample.threadsMax = std::max(sample.threadsMax, Threads());
    sample.rssMinKiB = std::min(sample.rssMinKiB, RssKiB());
    sample.rssMaxKiB = std::max(sample.rssMaxKiB, RssKiB());
  }
  // Read before stop is raised, so bytes that arrive while the readers wind down are not counted.
  const std::uint64_t moved = bytes.load() - counted;
  stop = true;
  for (auto& t : threads) t.join();
  (void)start;
  return moved;
}

}  // namespace

int main(int argc, char** argv) {
  // The worker pool and the named-lock table the server's packages reach.
  zelk::workerpool::BoundWorkerPool workers(zelk::workerpool::WorkerPoolOptions());
  // Both objects are declared ahead of the runtime and the listener, so they are destroyed after
  // them.
  zelk::keylock::BoundTable namedLocks;
  Options o;
  // Takes flags in pairs with their values; a last flag without a value and unknown flags are
  // ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--size-mib") o.sizeMiB = std::strtoull(argv[i + 1], nullptr, 10);
    if (k == "--readers") o.readers = std::atoi(argv[i + 1]);
    // At least 2, because the first second is warm-up: with 1 no second would be measured and the
    // rates would divide by zero.
    if (k == "--seconds") o.seconds = std::max(2, std::atoi(argv[i + 1]));
    if (k == "--range-kib") o.rangeKiB = std::strtoull(argv[i + 1], nullptr, 10);
    if (k == "--file") o.file = argv[i + 1];
  }
  const std::uint64_t size = o.sizeMiB << 20;
  // exists comes first because file_size throws for a missing file. A file of another size is
  // written anew.
  if (!std::filesystem::exists(o.file) || std::filesystem::file_size(o.file) != size) {
    std::ofstream out(o.file, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    // The data is a repeating byte pattern, the same in each block; the readers count bytes and
    // don't compare them.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    for (std::uint64_t m = 0; m < o.sizeMiB; ++m) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  {
    // Warm the page cache.
    std::ifstream in(o.file, std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size()))) {
    }
  }
  // Limiting the range to the file keeps size - range + 1 at 1 or more, so the remainders below
  // never divide by zero. For 1,024 MiB and 4,096 KiB the offsets run from 0 to 1,069,547,520.
  const std::uint64_t range = std::min<std::uint64_t>(o.rangeKiB << 10, size);
  std::printf("file_mib %llu\nreaders %d\nseconds %d\nrange_kib %llu\n", static_cast<unsigned long long>(o.sizeMiB),
              o.readers, o.seconds, static_cast<unsigned long long>(range >> 10));

  // The ceiling: a minimal sender per connection.
  Sample ceilingSample;
  // This part uses the same reader count, file and range size as the server part, so the two
  // figures can be compared.
  std::uint64_t ceiling = 0;
  {
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, which lets the kernel pick a free one; getsockname reads it back for the
    // readers.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(lfd, 128);
    const int port = ntohs(a.sin_port);
    std::atomic<bool> senderStop{false};
    std::vector<std::thread> senders;
    // One sender for each reader, each accepting a single connection from the shared listening
    // socket. Readers may connect earlier, as the connection then waits in the backlog.
    for (int i = 0; i < o.readers; ++i) {
      senders.emplace_back([&, i] {
        const int c = ::accept(lfd, nullptr, nullptr);
        const int f = ::open(o.file.c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<char> buf(256 << 10);
        std::mt19937_64 rng(static_cast<unsigned>(i));
        while (!senderStop) {
          // The + 1 lets the last range end exactly at the end of the file.
          std::uint64_t off = (rng() % (size - range + 1));
          std::uint64_t left = range;
          while (left > 0 && !senderStop) {
            // pread takes its offset as an argument and goes through the range in 256 KiB pieces,
            // 16 for a range of 4 MiB.
            const ssize_t r =
                ::pread(f, buf.data(), std::min<std::uint64_t>(left, buf.size()), static_cast<off_t>(off));
            if (r <= 0 || !SendAll(c, buf.data(), static_cast<std::size_t>(r))) {
              // The flag is shared, so one failed connection ends all senders. At the end of the
              // run this is the usual way out, as the readers close their sockets first.
              senderStop = true;
              break;
            }
            off += static_cast<std::uint64_t>(r);
            left -= static_cast<std::uint64_t>(r);
          }
        }
        ::close(f);
        ::close(c);
      });
    }
    ceiling = RunReaders(
        o,
        [&](int, std::atomic<bool>& stop, std::atomic<std::uint64_t>& bytes) {
          const int fd = Connect(port);
          std::vector<char> buf(256 << 10);
          while (!stop) {
            const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
            if (r <= 0) break;
            // Counts bytes as they arrive, since this stream has no requests or answers.
            bytes += static_cast<std::uint64_t>(r);
          }
          ::shutdown(fd, SHUT_RDWR);
          ::close(fd);
        },
        ceilingSample);
    // Raised only after RunReaders has joined its readers. Until then the senders keep data
    // coming, so a reader waiting in recv wakes up and sees its own stop flag.
    senderStop = true;
    for (auto& t : senders) t.join();
    ::close(lfd);
  }

  // The server: the ranged file answer on the engine.
  zelk::httpserver::Router router;
  const std::string path = o.file;
  // The handler keeps its own copy of the path.
  router.Add("GET", "/range", {[path](zelk::httpserver::Context& c) { zelk::handler::RespFileRangeV2(path, c); }});
  auto runtime = zelk::httpserver::Runtime::ForProcessors(std::thread::hardware_concurrency());
  auto listener = zelk::httpserver::HttpListener::BindTcp(router, "127.0.0.1", 0, runtime);
  if (!listener) {
    std::fprintf(stderr, "bind: %s\n", listener.error().Text().c_str());
    return 1;
  }
  // Serve occupies its thread until Stop is called, so it gets one of its own while this thread
  // runs the readers.
  std::thread serving([&] { (void)(*listener)->Serve(); });
  // Taken before the readers start, so the later thread counts exceed it by the readers as well as
  // by anything the server adds.
  const std::size_t threadsBefore = Threads();
  const std::size_t rssBefore = RssKiB();
  Sample serverSample;
  std::atomic<int> failures{0};
  const std::uint64_t served = RunReaders(
      o,
      [&](int i, std::atomic<bool>& stop, std::atomic<std::uint64_t>& bytes) {
        int fd = Connect((*listener)->Port());
        std::vector<char> buf(256 << 10);
        // Seeds differ from the senders' above, so the two parts read different offsets, yet each
        // repeats from run to run.
        std::mt19937_64 rng(static_cast<unsigned>(i) + 1000);
        while (!stop) {
          const std::uint64_t off = rng() % (size - range + 1);
          // Both ends of an HTTP byte range are inclusive, hence the - 1: offset 0 with 4,096
          // bytes asks for 0-4095. HTTP/1.1 keeps the connection open without a further header.
          const std::string req = "GET /range HTTP/1.1\r\nHost: b\r\nRange: bytes=" + std::to_string(off) + "-" +
                                  std::to_string(off + range - 1) + "\r\n\r\n";
          std::uint64_t body = 0;
          if (!SendAll(fd, req.data(), req.size()) || !ReadAnswer(fd, buf, body)) {
            // A connection that failed midway may still hold part of an answer, so it is dropped
            // and the next request starts on a new one with a new offset.
            ++failures;
            ::close(fd);
            fd = Connect((*listener)->Port());
            continue;
          }
          // Added only once the whole body is in, so an answer still under way when the time ends
          // is left out.
          bytes += body;
        }
        ::close(fd);
      },
      serverSample);
  (*listener)->Stop();
  // Follows Stop, which lets Serve return; the listener and the router must outlive this thread.
  serving.join();

  const double secs = o.seconds - 1;
  const double ceilingMiBs = static_cast<double>(ceiling) / secs / (1 << 20);
  const double servedMiBs = static_cast<double>(served) / secs / (1 << 20);
  std::printf("loopback_ceiling_mib_per_s %.0f\n", ceilingMiBs);
  std::printf("ranged_reads_mib_per_s %.0f\n", servedMiBs);
  // Prints 0 when the ceiling moved nothing, instead of dividing by zero.
  std::printf("ratio %.2f\n", ceilingMiBs > 0 ? servedMiBs / ceilingMiBs : 0.0);
  std::printf("failed_requests %d\n", failures.load());
  std::printf("threads_before %zu\nthreads_min %zu\nthreads_max %zu\n", threadsBefore, serverSample.threadsMin,
              serverSample.threadsMax);
  std::printf("rss_kib_before %zu\nrss_kib_min %zu\nrss_kib_max %zu\n", rssBefore, serverSample.rssMinKiB,
              serverSample.rssMaxKiB);
  return 0;
}
