// Test fixture of the stream package: the media service stand-in (probing
// real files with ffprobe) and a fresh catalogue holding one movie item
// "item" in library "lib", whose folder is the stand-in's root.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "internal/pkg/mediasrv/standin_fixture.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/storage.h"

namespace zelk::stream::testing {

class MediaTest : public mediasrv::StandinTest, public storage::testing::CatalogueRows {
 protected:
  void SetUp() override {
    mediasrv::StandinTest::SetUp();
    OpenCatalogue(standin_->Root());
    // The library's folder is where the videos are made.
    AddLibrary("lib", standin_->Root());
    AddItem({.Guid = "item", .Type = itemtype::Movie}, "lib");
  }
  void TearDown() override {
    CloseCatalogue();
    mediasrv::StandinTest::TearDown();
  }

  // A one-second 1920x1080 clip with an aac track ("en") and an embedded srt
  // track, made from a subtitle file left beside it.
  std::string MakeVideo(const std::string& name) {
    const std::string srt = standin_->Root() + "/" + name + ".srt";
    std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:00,900\nhello\n";
    const std::string file = standin_->Root() + "/" + name + ".mkv";
    const std::string cmd =
        "/usr/bin/ffmpeg -v error -f lavfi -i testsrc=size=1920x1080:rate=5 -f lavfi -i sine=frequency=440 -i " + srt +
        " -t 1 -map 0 -map 1 -map 2 -c:v mpeg4 -c:a aac -c:s srt -metadata:s:a:0 language=en -y " + file;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return file;
  }
};

}  // namespace zelk::stream::testing
