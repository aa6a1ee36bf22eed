// A file of a folder the server reads swapped for a symbolic link to a file
// elsewhere, as someone with write access to that folder would do it, and
// put back afterwards.
#pragma once

#include <atomic>
#include <filesystem>
#include <system_error>
#include <utility>

namespace zelk::testsupport {

class LinkSwap {
 public:
  LinkSwap(std::filesystem::path file, std::filesystem::path target)
      : file_(std::move(file)), target_(std::move(target)) {}
  ~LinkSwap() { PutBack(); }
  LinkSwap(const LinkSwap&) = delete;
  LinkSwap& operator=(const LinkSwap&) = delete;

  // The file renamed aside and the link put under its name; once only, so a
  // hook inside the server may call it on every pass.
  void Swap() {
    if (swapped_.exchange(true)) return;
    std::filesystem::rename(file_, Kept());
    std::filesystem::create_symlink(target_, file_);
  }
  // Whatever stands under the name now goes, and the file comes back.
  void PutBack() {
    if (!swapped_.exchange(false)) return;
    std::error_code ec;
    std::filesystem::remove(file_, ec);
    std::filesystem::rename(Kept(), file_, ec);
  }
  const std::filesystem::path& File() const { return file_; }

 private:
  std::filesystem::path Kept() const { return file_.string() + ".kept"; }

  const std::filesystem::path file_;
  const std::filesystem::path target_;
  std::atomic<bool> swapped_{false};
};

}  // namespace zelk::testsupport
