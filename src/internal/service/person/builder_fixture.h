// Test helper for the catalogue builders: the metadata service played by the
// stand-in, a fresh library database per test, and recorders for the index
// messages the builders send and the image jobs they queue, and a bound
// person builder. Used by tests only.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/common/image.h"
#include "internal/pkg/clouditem/standin_fixture.h"
#include "internal/service/person/person.h"
#include "internal/service/search/document.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/storage.h"

namespace zelk::person::testing {

// What the builders sent, in sending order. Thread-safe.
template <class T>
class Recorder {
 public:
  void operator()(T msg) {
    std::lock_guard g(mu_);
    sent_.push_back(std::move(msg));
  }
  std::vector<T> Sent() const {
    std::lock_guard g(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<T> sent_;  // guarded by mu_
};

class BuilderTest : public clouditem::testing::MetadataServiceTest, public storage::testing::CatalogueRows {
 protected:
  void SetUp() override {
    MetadataServiceTest::SetUp();
    OpenCatalogue(root_->Path());
  }
  void TearDown() override {
    CloseCatalogue();
    MetadataServiceTest::TearDown();
  }

  // Requests to one route since the test began.
  std::size_t RequestsTo(const std::string& route) const {
    std::size_t n = 0;
    for (const auto& r : NewRequests())
      if (r.value("route", "") == route) ++n;
    return n;
  }

  Recorder<search::IndexItem> indexItems_;
  Recorder<search::IndexGuid> indexGuids_;

  // The jobs the builders queued (no listener runs in these tests), taken
  // off the queue.
  std::vector<common::ImageScrapMessage> TakeImageJobs() {
    std::vector<common::ImageScrapMessage> out;
    while (auto job = imageJobs_.TryPop()) out.push_back(std::move(*job));
    return out;
  }
  common::ImageScrapQueue imageJobs_{common::kImageScrapQueueSize};
  common::ImageQueueBinding imageJobsBinding_{common::BindImageScrapQueue(imageJobs_)};
  // The person builder the title builders reach, as the service layer binds
  // its own; new people go to the process's index queue.
  Builder boundPersons_{Builder::Options{}};
  Binding boundPersonsBinding_{Bind(boundPersons_)};
};

}  // namespace zelk::person::testing
