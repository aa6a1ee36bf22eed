#include "internal/pkg/mediasrv/command.h"

#include <gtest/gtest.h>

#include "internal/pkg/mediasrv/standin_fixture.h"
#include "internal/pkg/mediasrv/task_records.h"
#include "support/tempdir.h"

namespace zelk::mediasrv {
namespace {

using nlohmann::json;

// The runner against the stand-in, its log lines written to a file of their
// own so that each case can read what it logged.
class CommandTest : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    ASSERT_TRUE(logger_->Open(logPath_, zlog::RotationOptions{.maxBytes = 0}));
  }
  void Answer(json answer) {
    standin_->SetFaults({{"mediasrv.media.addSubtitleExtract", {{"answer", std::move(answer)}}}});
  }
  std::string LastLogLine() const {
    std::string text = testsupport::ReadFile(logPath_), last;
    // Only text that ends in a newline counts as a line: "a\nb\nc" gives "b", and a file without a
    // newline gives "".
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      last = text.substr(start, end - start);
    return last;
  }
  static OrderedJson Body() { return OrderedJson{{"req", "media.addSubtitleExtract"}, {"reqid", "r"}}; }

  // logPath_ is built from dir_, so dir_ must be declared first. Destruction runs in reverse and
  // drops this logger_ reference before the directory object goes.
  testsupport::TempDir dir_;
  std::string logPath_ = dir_ / "command.log";
  std::shared_ptr<zlog::Logger> logger_ = zlog::Logger::Make("command_test");
};

TEST_F(CommandTest, RefusalsFollowTheCommandsRuleAndTexts) {
  // No accept rule is given here, and under the default one even an empty result is refused: only
  // "succ" passes in the table below.
  const Command succ{.what = "add it", .timeout = kShortTimeout, .log = zlog::Entry(*logger_)};
  // The three placeholders of refusedLog take what, errno and errmsg in that order: "thumb /f
  // failed, 3, x".
  const Command allButFail{.what = "thumb /f",
                           .timeout = kShortTimeout,
                           .log = zlog::Entry(*logger_),
                           .accept = Accept::AllButFail,
                           .refusedLog = "{} failed, {}, {}"};
  // Numbered placeholders let the log text skip argument 0, the what, and start at errno.
  // refusedError gets errno and errmsg only, so "{}: {}" becomes "3: x".
  const Command ownTexts{.what = "add task",
                         .timeout = std::nullopt,
                         .log = zlog::Entry(*logger_),
                         .refusedLog = "other prefix : {1}, {2}",
                         .refusedError = "{}: {}"};
  const json fail = {{"result", "fail"}, {"errno", 3}, {"errmsg", "x"}};
  // The error and logged columns are matched as substrings. The last row has result "succ" and
  // still fails, because errno "three" cannot be decoded as a number; its error only has to
  // mention the member.
  const struct {
    const char* name;
    const Command& command;
    json answer;
    const char* error;  // "" when accepted
    const char* logged;
  } cases[] = {
      {"succ accepted", succ, {{"result", "succ"}}, "", ""},
      {"succ wants succ", succ, {{"result", ""}}, "0 - ", R"(msg="add it error : 0 - ")"},
      {"succ refused", succ, fail, "3 - x", R"(msg="add it error : 3 - x")"},
      {"only fail refuses", allButFail, {{"result", ""}}, "", ""},
      {"running is no refusal", allButFail, {{"result", "running"}, {"percent", 5}}, "", ""},
      {"fail refuses", allButFail, fail, "3 - x", R"(msg="thumb /f failed, 3, x")"},
      {"own texts", ownTexts, fail, "3: x", R"(msg="other prefix : 3, x")"},
      {"undecodable answer", succ, {{"result", "succ"}, {"errno", "three"}}, "errno", R"(msg="add it error : )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.answer);
    // All rows write to one log, so an accepted row is recognised by the last line staying what it
    // was before the call.
    const std::string before = LastLogLine();
    auto got = RunCommand<MediaTaskResult>(c.command, Body());
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(got) << got.error().Text();
      EXPECT_EQ(LastLogLine(), before) << "nothing logged";
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << got.error().Text();
    EXPECT_NE(LastLogLine().find(c.logged), std::string::npos) << LastLogLine();
  }
}

TEST_F(CommandTest, FailedExchangeIsLoggedWithTheCommandsFields) {
  // The 300 ms limit runs out well before the answer that is delayed by 1.5 s, so the exchange
  // itself fails and no refusal is involved.
  limit_ = milliseconds(300);
  standin_->SetFaults({{"mediasrv.media.addSubtitleExtract", {{"delay_s", 1.5}}}});
  const Command c{.what = "add it", .timeout = kShortTimeout, .log = zlog::Entry(*logger_).WithField("func", "F")};
  auto got = RunCommand<MediaTaskResult>(c, Body());
  ASSERT_FALSE(got);
  const std::string line = LastLogLine();
  EXPECT_NE(line.find(R"(level=error msg="add it error : )"), std::string::npos) << line;
  // The field follows the closing quote of msg, so it is a field of its own and not part of the
  // message text.
  EXPECT_TRUE(line.ends_with("\" func=F")) << line;
}

}  // namespace
}  // namespace zelk::mediasrv
