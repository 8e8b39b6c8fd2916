/*
 * Runs the command-line reader as the program would, with temporary files in place of standard
 * output and error. Each test passes its arguments through say(), which returns the parsed fields
 * together with both texts, so a test can check that an answer went to the right stream and that
 * the other stayed empty.
 */
#include "app/desktop/command_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace quindrel_desktop::command_line {
namespace {

struct Said {
  Parsed parsed;
  std::string out, err;
};

// Closes the file as well, so it can be read once.
std::string drain(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// The argument strings are complete before their pointers are taken, since a later insert could
// move them. The final null is not counted in argc.
Said say(std::vector<std::string> args) {
  args.insert(args.begin(), "/opt/somewhere/quindrel");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Said s;
  s.parsed = read(static_cast<int>(args.size()), argv.data(), out, err);
  s.out = drain(out);
  s.err = drain(err);
  return s;
}

TEST(CommandLine, HelpListsEveryOptionAndTheLink) {
  for (const char* h : {"--help", "-h"}) {
    const Said s = say({h});
    ASSERT_EQ(s.parsed.exit, 0) << h;
    for (const char* word : {"--hidden", "--quit", "--version", "--help", "[LINK]", "nq://"})
      EXPECT_NE(s.out.find(word), std::string::npos) << word << " in\n" << s.out;
    EXPECT_EQ(s.out.find("--help-all"), std::string::npos) << "GLib's own help groups are off";
    EXPECT_TRUE(s.err.empty());
  }
}

TEST(CommandLine, VersionIsOneLine) {
  const Said s = say({"--version"});
  EXPECT_EQ(s.parsed.exit, 0);
  EXPECT_EQ(s.out, "Quindrel 0.1.0\n");
}

TEST(CommandLine, AnUnknownOrMisusedOptionIsRefusedWithTwo) {
  // The last case puts a good link first: one bad option still refuses the whole line.
  for (const std::vector<std::string>& a : std::vector<std::vector<std::string>>{
           {"--hiden"}, {"--Hidden"}, {"-x"}, {"--help-all"}, {"nq://abc", "--nope"}}) {
    const Said s = say(a);
    EXPECT_EQ(s.parsed.exit, kRefused) << a[0];
    EXPECT_TRUE(s.out.empty());
    // The message begins with the fixed program name, not the path that say() passes as argv[0].
    EXPECT_EQ(s.err.rfind("quindrel: ", 0), 0u) << s.err;
    EXPECT_NE(s.err.find("quindrel --help"), std::string::npos) << s.err;
    EXPECT_LT(s.err.size(), 200u) << "a short message, not the whole help";
  }
}

TEST(CommandLine, TheProgramsOwnArgumentsAreRead) {
  // An option after a link is still read as an option.
  const Said s = say({"nq://ABC", "--hidden"});
  EXPECT_FALSE(s.parsed.exit);
  EXPECT_TRUE(s.parsed.hidden);
  EXPECT_FALSE(s.parsed.quit);
  EXPECT_EQ(s.parsed.links, std::vector<std::string>{"nq://ABC"});
  EXPECT_TRUE(say({"--quit"}).parsed.quit);
  const Said none = say({});
  EXPECT_FALSE(none.parsed.exit);
  EXPECT_FALSE(none.parsed.hidden);
  EXPECT_TRUE(none.parsed.links.empty());
}

}  // namespace
}  // namespace quindrel_desktop::command_line
