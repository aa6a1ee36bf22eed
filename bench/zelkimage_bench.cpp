// own-main: resize throughput of the image routes' path, and peak memory.
//
// A 1920x1080 JPEG poster is shrunk to 400 pixels wide on load and encoded as
// WebP, on (processors / 2) threads that each hold a resize permit, as the
// image routes do. Prints images per second and the resident memory before,
// at peak and its growth.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "infra/keylock/keylock.h"
#include "infra/workerpool/pool.h"
#include "internal/pkg/zelkimage/vipscodec/bmp.h"
#include "internal/pkg/zelkimage/zelkimage.h"

namespace {

using namespace zelk;

long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

// A poster-like picture: gradients and edges, so the encoders have work.
std::string Poster(int w, int h) {
  std::string rgb(std::size_t(w) * h * 3, '\0');
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      char* p = rgb.data() + (std::size_t(y) * w + x) * 3;
      p[0] = static_cast<char>(x * 255 / w);
      p[1] = static_cast<char>(y * 255 / h);
      p[2] = static_cast<char>(((x / 40 + y / 40) % 2) ? 200 : 30);
    }
  return vipscodec::EncodeBmp(rgb, w, h, 3);
}

}  // namespace

int main(int argc, char** argv) {
  // The worker pool and the named-lock table the server's packages reach.
  zelk::workerpool::BoundWorkerPool workers(zelk::workerpool::WorkerPoolOptions());
  zelk::keylock::BoundTable namedLocks;
  const int total = argc > 1 ? std::atoi(argv[1]) : 2000;
  char dir[] = "/tmp/zelkimage-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  const std::string path = std::string(dir) + "/poster.jpg";
  {
    auto src = zelkimage::LoadImageFromBuffer(Poster(1920, 1080));
    std::string jpeg;
    if (!src || !zelkimage::ImageEncode(".jpg", 85, jpeg, *src)) return 1;
    std::ofstream(path, std::ios::binary) << jpeg;
  }
  // The routes' permits, as the server's image store gives them.
  zelkimage::ImageStore store({});
  const int threads = store.Permits();
  // Warm up the codecs once before measuring memory.
  for (int i = 0; i < threads; ++i) {
    auto t = zelkimage::LoadThumbnail(path, 400, 0);
    std::string out;
    if (!t || !zelkimage::ImageEncode(".webp", -1, out, *t)) return 1;
  }
  const long rssBefore = StatusKb("VmRSS:");

  auto cpuSeconds = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  const double cpuBefore = cpuSeconds();
  std::atomic<int> next{0}, failed{0};
  std::atomic<std::size_t> bytes{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::stop_source never;
      while (next.fetch_add(1) < total) {
        if (!store.AcquirePermit(never.get_token())) return;
        auto thumb = zelkimage::LoadThumbnail(path, 400, 0);
        std::string out;
        if (!thumb || !zelkimage::ImageEncode(".webp", -1, out, *thumb) || thumb->Width() != 400) ++failed;
        bytes += out.size();
        store.ReleasePermit();
      }
    });
  }
  for (auto& t : pool) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = StatusKb("VmHWM:");
  const double cpuMs = (cpuSeconds() - cpuBefore) * 1000 / total;

  std::printf("processors %u\n", std::thread::hardware_concurrency());
  std::printf("resize_permits %d\n", threads);
  std::printf("images %d\n", total);
  std::printf("failed %d\n", failed.load());
  std::printf("images_per_second %.1f\n", total / secs);
  // On a shared machine the wall-clock figure depends on the load; the
  // processor time per image and the rate it allows do not.
  std::printf("cpu_ms_per_image %.2f\n", cpuMs);
  std::printf("images_per_second_at_full_permits %.1f\n", threads * 1000 / cpuMs);
  std::printf("webp_bytes_avg %zu\n", bytes.load() / static_cast<std::size_t>(total));
  std::printf("rss_before_mb %.1f\n", rssBefore / 1024.0);
  std::printf("rss_peak_mb %.1f\n", peak / 1024.0);
  std::printf("rss_growth_mb %.1f\n", (peak - rssBefore) / 1024.0);
  std::remove(path.c_str());
  ::rmdir(dir);
  return failed.load() == 0 ? 0 : 1;
}
