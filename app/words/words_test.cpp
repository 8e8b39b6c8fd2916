/*
 * Checks the native tables against the page's JSON files, then the look-up of texts and the choice
 * of the current language. The language tests run on a fixture that gives each its own folder and
 * starts it in English. That start is needed because the current language is shared by the whole
 * process and would carry over from the test before. `set` and `start` meet through the language
 * file, which the tests also write, read and delete directly.
 */
#include "app/words/words.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/words/table_sources.h"
#include "tests/support/temp_dir.h"

namespace quindrel_desktop::words {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(WordsTables, HoldTheSameTextsAsThePageTables) {
  const fs::path dir = fs::path(NQ_SOURCE_DIR) / "ui" / "strings";
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    const std::string code = entry.path().stem().string();
    SCOPED_TRACE(code);
    ASSERT_TRUE(known(code));
    const Table* native = table(code);
    ASSERT_NE(native, nullptr);
    Table page = nlohmann::json::parse(read_file(entry.path())).get<Table>();
    // A native table whose text did not parse is empty too, so two empty tables would pass the
    // comparison below.
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(*native, page);
    ++files;
  }
  EXPECT_GE(files, 1);
  EXPECT_EQ(table("en")->size(), 609u);
  EXPECT_EQ(table("xx"), nullptr);
}

TEST(WordsTables, AnythingButAnObjectOfTextsIsEmpty) {
  // One value that is not a text empties the whole table: the fifth input loses its good pair "a"
  // as well.
  for (std::string_view bad : {"", "not json", "[\"a\"]", "{\"a\": 1}", "{\"a\": \"b\", \"c\": {}}", "{\"a\": \"b\""}) {
    EXPECT_TRUE(detail::parse_table(bad).empty()) << bad;
  }
  // The raw string leaves the escapes to the parser: the surrogates d83d and dcf7 join to U+1F4F7,
  // in UTF-8 f0 9f 93 b7.
  Table escaped = detail::parse_table(R"({"a": "caf\u00e9 \"x\"", "b": "\ud83d\udcf7"})");
  EXPECT_EQ(escaped, (Table{{"a", "caf\xc3\xa9 \"x\""}, {"b", "\xf0\x9f\x93\xb7"}}));
}

class WordsLanguage : public ::testing::Test {
 protected:
  void SetUp() override { start(dir_.path(), "en"); }
  fs::path file() const { return dir_.path() / kLanguageFile; }
  nq::testing::TempDir dir_;
};

TEST_F(WordsLanguage, LooksUpAndFillsTheFirstTextArgument) {
  EXPECT_EQ(t("desktop_tray_unread", "3"), "Unread: 3");
  EXPECT_EQ(t("desktop_tray_unread"), "Unread: %1$s");
  EXPECT_EQ(t("disappearing_they_set", "Ann"), "Ann set disappearing messages to %2$s");
  // An argument is never filled again, whatever placeholders it holds.
  EXPECT_EQ(t("report_email_subject", "%1$s"), "Report: %1$s");
  EXPECT_EQ(t("notif_missed_from", "a%sb"), "Missed call from a%sb");
  EXPECT_EQ(t("no_such_key", "x"), "no_such_key");
  EXPECT_EQ(t("desktop_tray_open"), "Open Quindrel");
}

TEST_F(WordsLanguage, EnglishOnlyKeysFallBackToEnglish) {
  ASSERT_TRUE(set(dir_.path(), "ru"));
  EXPECT_EQ(t("desktop_keyring_title"), table("en")->at("desktop_keyring_title"));
  // With an empty Russian table every key falls back to English, and at() would throw.
  if (const Table* ru = table("ru"); ru != nullptr && !ru->empty()) {
    EXPECT_EQ(t("desktop_tray_open"), ru->at("desktop_tray_open"));
  }
}

TEST_F(WordsLanguage, SetTakesOnlyAKnownCode) {
  for (std::string_view bad : {"EN", "e", "eng", "", "xx", "ur\n"}) {
    EXPECT_FALSE(set(dir_.path(), bad)) << bad;
    EXPECT_FALSE(fs::exists(file())) << bad;
    EXPECT_EQ(language(), "en");
  }
  EXPECT_TRUE(set(dir_.path(), "ur"));
  EXPECT_EQ(read_file(file()), "ur");
  EXPECT_EQ(language(), "ur");
}

// Each page start sets its language: a file already holding it is left as it is (the write
// would wait for the disk on the main thread), anything else is replaced.
TEST_F(WordsLanguage, SetRewritesTheFileOnlyForAnotherContent) {
  // The inode number tells a new file put in the old one's place from the same file left alone; 0
  // stands for no file.
  const auto inode = [&] {
    struct stat st{};
    return ::stat(file().c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  ASSERT_TRUE(set(dir_.path(), "ur"));
  const ino_t first = inode();
  // Two failed stats would both give 0 and compare equal below.
  ASSERT_NE(first, ino_t{0});
  ASSERT_TRUE(set(dir_.path(), "ur"));
  EXPECT_EQ(inode(), first);
  // The language is already "ur" and the first two contents trim to it, yet the file is rewritten:
  // its exact bytes decide.
  for (std::string_view before : {"ur\n", " ur", "fr"}) {
    write_file(file(), before);
    ASSERT_TRUE(set(dir_.path(), "ur"));
    EXPECT_EQ(read_file(file()), "ur") << before;
  }
  EXPECT_EQ(language(), "ur");
}

TEST_F(WordsLanguage, SetChangesTheLanguageWhenTheFileCannotBeWritten) {
  EXPECT_TRUE(set(dir_.path() / "missing-folder", "fr"));
  EXPECT_EQ(language(), "fr");
}

TEST_F(WordsLanguage, StartPrefersTheSettingsThenTheTrimmedFile) {
  struct Case {
    // An empty text counts as a setting and shuts the file out; only nullopt lets the file decide.
    std::optional<std::string_view> settings;
    std::optional<std::string> file;
    std::string_view expected;
  };
  // 66 bytes, two over the limit, which counts before trimming; the last case cuts it to 64, "fr"
  // and 62 spaces, and is accepted.
  const std::string long_file = "fr" + std::string(kLanguageFileMax, ' ');
  const Case cases[] = {
      {"hy", "fr", "hy"},
      {std::nullopt, "fr\n", "fr"},
      {"xx", "fr", "en"},
      {"", "fr", "en"},
      {std::nullopt, " \t es \r\n", "es"},
      {std::nullopt, "EN", "en"},
      {std::nullopt, "", "en"},
      {std::nullopt, std::nullopt, "en"},
      {std::nullopt, long_file, "en"},
      {std::nullopt, long_file.substr(0, kLanguageFileMax), "fr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings.value_or("<none>")) + " / " + c.file.value_or("<no file>"));
    start(dir_.path(), "zh");  // a language that no case expects
    // The file of the case before must go, or a case without one would read it.
    fs::remove(file());
    if (c.file) write_file(file(), *c.file);
    start(dir_.path(), c.settings);
    EXPECT_EQ(language(), c.expected);
  }
}

}  // namespace
}  // namespace quindrel_desktop::words
