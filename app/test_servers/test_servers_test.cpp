// The developer build's test servers file: what it gives the engine, and the files it
// refuses rather than leave the engine on the built-in servers.
#include "app/test_servers/test_servers.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace quindrel_desktop::test_servers {
namespace {

const std::string kPin(64, 'a');

// Passes the size along, so a NUL inside the text reaches the parser.
Result<TestServers> parse_text(std::string_view s) {
  return parse({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

TEST(TestServers, AFullFileGivesTheServersInOrderAndWritesBackTheSame) {
  // Mixes the forms a hand-written file may have: a CRLF line end, a blank line, a tab between
  // fields, and a last line without a newline.
  const std::string text = "# the test network\r\n"
                           "fleet_key QUJD+/8=\n"
                           "\n"
                           "server\thttps://127.0.0.1:4431 " + kPin + "\n"
                           "server https://localhost:4432\n"
                           "stun stun:127.0.0.1:3478\n"
                           "lan off\n"
                           "camera test-pattern";
  auto s = parse_text(text);
  ASSERT_TRUE(s) << s.error().detail;
  EXPECT_EQ(s->deployment.verification_key, "QUJD+/8=");
  ASSERT_EQ(s->deployment.floor.size(), 2u);
  EXPECT_EQ(s->deployment.floor[0].url, "https://127.0.0.1:4431");
  EXPECT_EQ(s->deployment.floor[0].pin, kPin);
  EXPECT_EQ(s->deployment.floor[1].pin, std::nullopt);
  EXPECT_EQ(s->stun, std::vector<std::string>{"stun:127.0.0.1:3478"});
  EXPECT_FALSE(s->lan);
  EXPECT_TRUE(s->test_camera);
  // The written text has no comment or blank line, so the values are compared and not the two
  // texts.
  auto back = parse_text(write(*s));
  ASSERT_TRUE(back) << back.error().detail;
  EXPECT_EQ(*back, *s);
}

TEST(TestServers, RefusesFilesThatWouldLeaveOrBendTheTestNetwork) {
  const std::string key = "fleet_key QUJD\n", server = "server https://127.0.0.1:1\n",
                    stun = "stun stun:127.0.0.1:9\n";
  // The three lines must pass together first; otherwise a case below could be refused for a fault
  // they all share.
  ASSERT_TRUE(parse_text(key + server + stun));
  // The NUL sits in a comment, which shows that comments are checked too, and needs the explicit
  // length 2 because a plain literal would end at it. '#' and 2048 more characters make 2049, one
  // over the line bound. The newlines alone would be Malformed for want of a key, so TooLarge
  // shows that the size is tested first.
  const struct {
    const char* why;
    std::string text;
    Failure kind;
  } cases[] = {
      {"no stun: the built-in STUN servers would be asked", key + server, Failure::Malformed},
      {"no server", key + stun, Failure::Malformed},
      {"no key", server + stun, Failure::Malformed},
      {"an empty file", "", Failure::Malformed},
      {"plain http", key + "server http://127.0.0.1:1\n" + stun, Failure::Malformed},
      {"a trailing slash", key + "server https://127.0.0.1:1/\n" + stun, Failure::Malformed},
      {"an upper-case pin", key + "server https://h " + std::string(64, 'A') + "\n" + stun,
       Failure::Malformed},
      {"a short pin", key + "server https://h abc\n" + stun, Failure::Malformed},
      {"a key that is not base64", "fleet_key QU=D\n" + server + stun, Failure::Malformed},
      {"two keys", key + key + server + stun, Failure::Malformed},
      {"a turn URI as stun", key + server + "stun turn:127.0.0.1:9\n", Failure::Malformed},
      {"an unknown entry", key + server + stun + "proxy socks5://x\n", Failure::Malformed},
      {"lan neither on nor off", key + server + stun + "lan maybe\n", Failure::Malformed},
      {"a camera of another kind", key + server + stun + "camera /dev/video0\n", Failure::Malformed},
      {"a NUL", key + server + stun + std::string("#\0", 2), Failure::Malformed},
      {"a line too long", key + server + stun + "#" + std::string(kMaxLineBytes, 'x') + "\n",
       Failure::Malformed},
      {"too large", std::string(kMaxFileBytes + 1, '\n'), Failure::TooLarge},
  };
  for (const auto& c : cases) {
    auto s = parse_text(c.text);
    ASSERT_FALSE(s) << c.why;
    EXPECT_EQ(s.error().kind, c.kind) << c.why;
  }
  std::string many = key + stun;
  // `<=` adds nine lines, one over the bound. They are all the same, and `parse` does not refuse
  // repeats, so it is the count that fails.
  for (size_t i = 0; i <= kMaxServers; ++i) many += server;
  EXPECT_FALSE(parse_text(many)) << "more servers than the bound";
}

TEST(TestServers, TheEnvironmentNamesTheFile) {
  nq::testing::TempDir dir;
  ::unsetenv(kVariable);
  auto none = from_environment();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  const auto file = dir.path() / "servers";
  ::setenv(kVariable, file.c_str(), 1);
  // The variable names a file that is not written yet: this must be an error, not the empty result
  // of an unset variable.
  auto missing = from_environment();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Failure::Unreadable);

  // The temporary stream is closed at the end of the statement, so the text is on file before the
  // next call reads it.
  std::ofstream(file) << "fleet_key QUJD\nserver https://127.0.0.1:1\nstun stun:127.0.0.1:9\n";
  // The result is kept and the variable unset before the checks, so a failing ASSERT below cannot
  // leave it set for later tests.
  auto s = from_environment();
  ::unsetenv(kVariable);
  ASSERT_TRUE(s) << s.error().detail;
  // The second layer: the call succeeded, and a file was named.
  ASSERT_TRUE(*s);
  EXPECT_EQ((*s)->deployment.floor.at(0).url, "https://127.0.0.1:1");
  // The file has no lan or camera line, so both keep their defaults.
  EXPECT_TRUE((*s)->lan);
  EXPECT_FALSE((*s)->test_camera);
}

}  // namespace
}  // namespace quindrel_desktop::test_servers
