#include "app/desktop/rows.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "app/desktop/config.h"
#include "app/sounds/ringtone.h"
#include "quindrel/conversations/conversations.h"

namespace quindrel_desktop::run {
namespace {

namespace cmd = quindrel_desktop::commands;

// The program's rows, collected as the program collects them, on an application that never
// starts: the handlers hold empty parts they never use here.
class ProgramRows : public ::testing::Test {
 protected:
  void SetUp() override {
    framework::AppOptions o;
    o.id = std::string(config::kIdentifier);
    o.unique = false;
    o.runtime.workers = 1;
    o.runtime.blocking = 1;
    app = std::make_unique<framework::App>(o);
    add_rows(*app, {});
  }
  const std::map<std::string, cmd::Row, std::less<>>& rows() { return app->dispatcher().rows(); }
  std::unique_ptr<framework::App> app;
};

// Each raw body's bound against the bound its handler applies itself (0: the handler takes
// whatever reaches it, so the row's bound is the only one). A bound at or above the
// handler's lets the handler's own refusal be what the user sees.
TEST_F(ProgramRows, EveryCommandOnceEachRawBoundAtLeastItsHandlers) {
  const std::map<std::string, uint64_t> handler_bound = {
      {"chat_send_file", quindrel::conversations::kLargestFile},
      {"ringtone_set", sounds::kMaxRingtone},
      {"chat_send_photo", 0},
      {"read_qr_image", 0},
      {"identity_import", 0},
      {"backup_kind", 0},
      {"backup_import", 0},
  };
  // The page's 86 commands and the framework's 4.
  EXPECT_EQ(rows().size(), 90u);
  std::set<std::string> raw;
  for (const auto& [name, row] : rows()) {
    EXPECT_EQ(name, row.name);
    if (row.body_limit == 0) continue;
    raw.insert(name);
    auto it = handler_bound.find(name);
    ASSERT_NE(it, handler_bound.end()) << name << " takes a raw body: add its handler's bound";
    EXPECT_GE(row.body_limit, it->second) << name;
    EXPECT_EQ(app->dispatcher().body_limit(name), row.body_limit);
  }
  EXPECT_EQ(raw.size(), handler_bound.size());
  EXPECT_EQ(app->dispatcher().body_limit("chat_send"), cmd::kJsonBodyLimit);
  EXPECT_EQ(app->dispatcher().find("Me"), nullptr);
}

// The page reads a picked file only within these bounds before sending it: its list is the
// rows'.
TEST_F(ProgramRows, ThePagesBodyLimitsAreTheRows) {
  std::ifstream in(std::string(NQ_SOURCE_DIR) + "/ui/src/native/limits.js");
  ASSERT_TRUE(in) << "the page's limits are missing";
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  std::map<std::string, uint64_t> page, program;
  const std::regex entry(R"(\n  (\w+): (\d+) \* MiB,)");
  for (auto it = std::sregex_iterator(s.begin(), s.end(), entry); it != std::sregex_iterator();
       ++it)
    page[(*it)[1]] = std::stoull((*it)[2]) * cmd::kMiB;
  for (const auto& [name, row] : rows())
    if (row.body_limit > 0) program[name] = row.body_limit;
  EXPECT_EQ(page, program);
  const std::regex json(R"(JSON_BODY_LIMIT = (\d+) \* MiB;)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(s, m, json));
  EXPECT_EQ(std::stoull(m[1]) * cmd::kMiB, cmd::kJsonBodyLimit);
}

TEST_F(ProgramRows, WhileLockedOnlyTheLockAndACallAreTaken) {
  std::set<std::string> taken;
  for (const auto& [name, row] : rows())
    if (row.while_locked) {
      taken.insert(name);
      EXPECT_EQ(row.body_limit, 0u) << name;
    }
  const std::set<std::string> expected = {
      "app_lock",
      "app_lock_available",
      "app_unlock",
      "core_info",
      "settings_get",
      "window_language",
      "secure_window",
      "call_answer",
      "call_decline",
      "call_hangup",
      "call_mute",
      "call_quality",
      "call_set_quality",
      "call_view",
      "video_answer",
      "video_attach",
      "video_camera",
      "video_focus",
      "video_focus_at",
      "video_state",
      "video_switch_camera",
      "video_zoom_step",
      "video_zoom_wheel",
      "sound_preview_stop",
      "plugin:window|set_fullscreen",
      "plugin:notification|is_permission_granted",
      "plugin:notification|request_permission",
      "plugin:notification|notify",
  };
  EXPECT_EQ(taken, expected);
}

}  // namespace
}  // namespace quindrel_desktop::run
