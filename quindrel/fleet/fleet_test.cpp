/*
 * Exercises strict base64, manifest parsing, signature verification, merging, ordering and the
 * built-in values. Larger groups of inputs are tables of cases, with the input or its name put in
 * the trace so that a failure shows which one broke. The parse() tests feed plain manifest text,
 * while the Signed tests wrap and sign it with one TestOperator that lives as long as the suite.
 * Expected failures are compared by kind, which tells at what stage a text was refused.
 */
#include "quindrel/fleet/fleet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quindrel/fleet/base64.h"
#include "quindrel/fleet/deployment.h"
#include "quindrel/fleet/limits.h"
#include "quindrel/fleet/rsa_key.h"
#include "tests/fixtures/signed_list.h"

namespace quindrel::fleet {
namespace {

using nq::testing::TestOperator;

// Both arguments are pasted in as raw JSON, so a caller can pass several entries, none at all, or
// a version of the wrong type such as a quoted "1".
std::string list_of(const std::string& entries, const std::string& version = "1") {
  return R"({"version":)" + version + R"(,"rendezvous":[)" + entries + "]}";
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, DecodesOnlyTheStrictForm) {
  struct Case {
    const char* text;
    // None means the text must be refused. That differs from an empty string, which is what empty
    // text decodes to.
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"", ""},         {"YQ==", "a"}, {"YWI=", "ab"}, {"YWJj", "abc"},
      {"YR==", {}},  // non-zero trailing bits
      {"YWJ=", {}},     {"YQ", {}},    {"YQ=", {}},    {"Y===", {}},
      {"YQ==YQ==", {}}, {"YW Jj", {}}, {"YWJj\n", {}}, {"YW-j", {}},
      {"=YWJ", {}},     {"YW=j", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = base64_decode(c.text);
    ASSERT_EQ(got.has_value(), c.decoded.has_value());
    if (got) {
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.decoded);
    }
  }
  // The lengths 0, 3 and 5 cover no group, a full group and a last group with one pad. The last
  // string needs its explicit length, because the plain constructor would stop at the NUL.
  for (const std::string& s : {std::string(), std::string("abc"), std::string("\xff\xfe\0 z", 5)}) {
    auto back = base64_decode(base64_encode(bytes_of(s)));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), s);
  }
}

TEST(Manifest, ReadsEachEntryMemberByItsRule) {
  struct Case {
    std::string entry;
    std::optional<Endpoint> want;  // none: the entry is skipped
  };
  // The defaults equal those of Endpoint, so each case names only the members that should differ
  // from an entry with nothing but a URL.
  auto ep = [](std::string url, std::string region = "", std::optional<std::string> pin = {},
               int64_t priority = 100, int64_t bw = 0) {
    Endpoint e{std::move(url)};
    e.region = std::move(region);
    e.pin = std::move(pin);
    e.priority = priority;
    e.bandwidth_mbps = bw;
    return e;
  };
  const std::string upper(64, 'A');
  // The cases below cut this to 63 digits, stretch it to 65, and keep 64 with a "g" at the end, so
  // length and digit set are tested apart.
  const std::string lower(64, 'a');
  const Case cases[] = {
      {R"({"url":"https://a.test"})", ep("https://a.test")},
      {R"({"url":"https://a.test///"})", ep("https://a.test")},
      {R"({"url":"https://a.test/x/"})", ep("https://a.test/x")},
      {R"({"url":"https://"})", {}},
      {R"({"url":"https:////"})", {}},
      {R"({"url":"///"})", {}},
      {R"({"url":"http://a.test"})", {}},
      {R"({"url":"HTTPS://a.test"})", {}},
      {R"({"url":5})", {}},
      {R"({"region":"eu"})", {}},
      {R"("https://a.test")", {}},
      {R"({"url":"https://a","region":"eu","priority":-5,"bandwidthMbps":250})",
       ep("https://a", "eu", {}, -5, 250)},
      {R"({"url":"https://a","region":7,"priority":1.5,"bandwidthMbps":"9"})", ep("https://a")},
      {R"({"url":"https://a","priority":9223372036854775807})", ep("https://a", "", {}, INT64_MAX)},
      {R"({"url":"https://a","priority":9223372036854775808})", ep("https://a")},
      {R"({"url":"https://a","priority":-9223372036854775808})",
       ep("https://a", "", {}, INT64_MIN)},
      {R"({"url":"https://a","certSha256":")" + upper + "\"}", ep("https://a", "", lower)},
      {R"({"url":"https://a","certSha256":")" + lower.substr(1) + "\"}", ep("https://a")},
      {R"({"url":"https://a","certSha256":")" + lower + "a\"}", ep("https://a")},
      {R"({"url":"https://a","certSha256":")" + lower.substr(1) + "g\"}", ep("https://a")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // A good entry beside it keeps the list valid when this one is skipped.
    auto m = parse(list_of(c.entry + R"(,{"url":"https://z.test"})"));
    ASSERT_TRUE(m) << m.error().detail;
    if (c.want) {
      // Entries keep their order in the manifest, so the one under test is first and its companion
      // second.
      ASSERT_EQ(m->endpoints.size(), 2u);
      EXPECT_EQ(m->endpoints[0], *c.want);
    } else {
      ASSERT_EQ(m->endpoints.size(), 1u);
      EXPECT_EQ(m->endpoints[0].url, "https://z.test");
    }
  }
}

TEST(Manifest, RejectsABadVersionOrNoUsableEntry) {
  const std::string good = R"({"url":"https://a.test"})";
  // These fail at different steps: 0 and -1 are out of range, 1.0, "1" and 9223372036854775808 are
  // no signed 64-bit integers, some lack a member or a usable server, and the last two are cut-off
  // JSON. The kind must be the same for all of them.
  for (const std::string& text :
       {list_of(good, "0"), list_of(good, "-1"), list_of(good, "1.0"), list_of(good, "\"1\""),
        list_of(good, "9223372036854775808"), std::string(R"({"rendezvous":[)" + good + "]}"),
        list_of(R"({"url":"http://a"},7)"), list_of(""),
        std::string(R"({"version":1,"rendezvous":{"url":"https://a"}})"), std::string("[1]"),
        std::string("{"), std::string(R"({"version":1,"rendezvous":[)") + good}) {
    SCOPED_TRACE(text);
    auto m = parse(text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, Failure::BadManifest);
  }
  // The largest version that fits is still accepted, one below the value refused above.
  auto m = parse(list_of(good, "9223372036854775807"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, INT64_MAX);
}

TEST(Manifest, RefusesDeepOrOversizedTextUnparsed) {
  // The depth check gives up at the 17th bracket, and the discarded value then counts as "not an
  // object", hence BadManifest and not a kind of its own.
  EXPECT_EQ(parse(std::string(100000, '[')).error().kind, Failure::BadManifest);
  std::string padded = list_of(R"({"url":"https://a.test"})");
  // Blanks after the opening brace are legal JSON, so the text stays a valid list and only its
  // size can be the reason for the refusal.
  padded.insert(1, std::string(kMaxEnvelopeBytes, ' '));
  EXPECT_EQ(parse(padded).error().kind, Failure::TooLarge);
  // Brackets inside strings do not count as nesting.
  EXPECT_TRUE(parse(list_of(R"({"url":"https://a.test","region":"[[[[[[[[[[[[[[[[[[[["})")));
}

class Signed : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so key and signatures in all its tests come from
  // the same operator.
  static void SetUpTestSuite() { op_ = new TestOperator(); }
  static void TearDownTestSuite() { delete op_; }
  static TestOperator* op_;
};
// Null until SetUpTestSuite() has run, which the test framework does before any Signed test
// dereferences it.
TestOperator* Signed::op_ = nullptr;

TEST_F(Signed, AListSignedWithTheKeyVerifies) {
  // Version 7 and priority 4 differ from the helper's 1 and the default 100, so the checks below
  // can pass only with values read from the signed text.
  const std::string manifest = list_of(R"({"url":"https://a.test","priority":4})", "7");
  auto m = verify(op_->envelope(manifest), op_->public_key());
  ASSERT_TRUE(m) << m.error().detail;
  EXPECT_EQ(m->version, 7);
  ASSERT_EQ(m->endpoints.size(), 1u);
  EXPECT_EQ(m->endpoints[0].priority, 4);
  // Other members are ignored; white space around the key is trimmed.
  std::string extra = op_->envelope(manifest);
  // Goes in right behind the opening brace; the trailing comma joins it to the members that
  // follow.
  extra.insert(1, R"("note":[1,2],)");
  EXPECT_TRUE(verify(extra, "\n " + op_->public_key() + "\n"));
}

TEST_F(Signed, EveryFaultIsRefusedWithItsKind) {
  const std::string manifest = list_of(R"({"url":"https://a.test"})");
  const std::string other = list_of(R"({"url":"https://b.test"})");
  const std::string good = op_->envelope(manifest);
  // Kept apart from the envelope so that cases can pair it with other text or build an envelope by
  // hand.
  const std::string sig = op_->sign(manifest);
  const std::string b64 = base64_encode(bytes_of(manifest));
  // A key of the wrong size, with a signature that would be well formed for it.
  const std::string rsa1024 =
      "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCyPZlj9jg5rHZvPRGaibEbXOtnPN7J4GYcrsPHntjmx1UICUeg"
      "3qHjx0+hAsUKNgFo+YdomlpCinBurDN/eV1DU2LQFQShJ+Jy1J2fooEsFcnR07/WkTKLhWsxpqxX+zVnAcst/mj6"
      "bjjcUN5yKmWoe+vWzL85+ki7rC5yH8cxuQIDAQAB";
  std::string flipped = sig;
  // Swapping one base64 digit for another keeps the text decodable and its length the same, so
  // only the signature check itself can refuse it.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  std::string big = good;
  big.insert(1, std::string(kMaxEnvelopeBytes, ' '));
  // The signature in the NUL case covers just this text, without the NUL and the "x" behind it. A
  // check that stopped at the NUL would accept it, so read_envelope() has to refuse it first.
  const std::string nul = "{\"version\":1,\"rendezvous\":[{\"url\":\"https://a\"}]}";
  struct Case {
    const char* what;
    std::string envelope;
    std::string key;
    Failure kind;
  };
  // Each case breaks one thing and leaves the rest valid, so the kind shows which step refused it.
  // "short" is valid base64 but 5 bytes, not 256; a key without its first character no longer has
  // a length divisible by four; a key of blanks is empty once trimmed.
  const Case cases[] = {
      {"signature over another text", op_->envelope(manifest, op_->sign(other)), op_->public_key(),
       Failure::BadSignature},
      {"signature damaged", op_->envelope(manifest, flipped), op_->public_key(),
       Failure::BadSignature},
      {"signature of the wrong size", op_->envelope(manifest, base64_encode(bytes_of("short"))),
       op_->public_key(), Failure::BadSignature},
      {"signature not base64", op_->envelope(manifest, sig + "!"), op_->public_key(),
       Failure::BadEnvelope},
      {"not JSON", good.substr(0, good.size() - 1), op_->public_key(), Failure::BadEnvelope},
      {"not an object", "[" + good + "]", op_->public_key(), Failure::BadEnvelope},
      {"no signature", R"({"manifest":")" + b64 + "\"}", op_->public_key(), Failure::BadEnvelope},
      {"manifest not a string", R"({"manifest":5,"signature":")" + sig + "\"}", op_->public_key(),
       Failure::BadEnvelope},
      {"manifest with a line break",
       R"({"manifest":")" + b64.substr(0, 8) + "\\n" + b64.substr(8) + R"(","signature":")" + sig +
           "\"}",
       op_->public_key(), Failure::BadEnvelope},
      {"manifest not UTF-8", op_->envelope("\xff\xfe", sig), op_->public_key(),
       Failure::BadEnvelope},
      {"manifest holding a NUL", op_->envelope(nul + std::string(1, '\0') + "x", op_->sign(nul)),
       op_->public_key(), Failure::BadEnvelope},
      {"key of the wrong size", good, rsa1024, Failure::BadKey},
      {"key not base64", good, op_->public_key().substr(1), Failure::BadKey},
      {"no key", good, " \n", Failure::BadKey},
      {"larger than the cap", big, op_->public_key(), Failure::TooLarge},
      {"signed but no valid list", op_->envelope(list_of("", "1")), op_->public_key(),
       Failure::BadManifest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = verify(c.envelope, c.key);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, c.kind) << m.error().detail;
    // The detail is meant for the log, so a refusal without one would leave nothing to read there.
    EXPECT_FALSE(m.error().detail.empty());
  }
}

TEST(Merge, TheListOverridesTheFloorByUrlAndKeepsTheRest) {
  const auto floor = TestOperator::floor();
  // Without a list the floor comes back unchanged, in its own order.
  EXPECT_EQ(endpoints_over(std::nullopt, floor), floor);

  // The second floor server is listed with a bare URL, so a member taken over from the floor entry
  // would show up in the merged one.
  Manifest m{{Endpoint{floor[1].url}, Endpoint{"https://x.test"}, Endpoint{"https://x.test"}}, 1};
  m.endpoints[0].priority = 50;
  auto merged = endpoints_over(m, floor);
  // Three listed entries plus the two floor endpoints whose URLs are not listed.
  ASSERT_EQ(merged.size(), 5u);
  EXPECT_EQ(merged[0].url, floor[1].url);
  EXPECT_EQ(merged[0].priority, 50);
  EXPECT_FALSE(merged[0].pin);  // the listed entry wins whole
  // Duplicates inside the list are kept; floor endpoints 1 and 3 follow in floor order.
  EXPECT_EQ(merged[1].url, "https://x.test");
  EXPECT_EQ(merged[2].url, "https://x.test");
  EXPECT_EQ(merged[3], floor[0]);
  EXPECT_EQ(merged[4], floor[2]);
}

TEST(Order, FailedLastThenPriorityThenUrlBytes) {
  auto ep = [](std::string url, int64_t priority, std::string region = "") {
    Endpoint e{std::move(url)};
    e.priority = priority;
    e.region = std::move(region);
    return e;
  };
  const std::vector<Endpoint> list{ep("https://b", 1),
                                   ep("https://c", 0),
                                   ep("https://a", 1),
                                   ep("https://ab", 1),
                                   ep("https://n", -5),
                                   ep("https://z", 100, "first"),
                                   ep("https://z", 100, "second")};
  auto urls = [](const std::vector<Endpoint>& l) {
    std::vector<std::string> out;
    // The region is added only where set, to tell the two entries with equal URLs apart.
    for (const auto& e : l) out.push_back(e.url + (e.region.empty() ? "" : "/" + e.region));
    return out;
  };
  EXPECT_EQ(urls(order(list, {})),
            (std::vector<std::string>{"https://n", "https://c", "https://a", "https://ab",
                                      "https://b", "https://z/first", "https://z/second"}));
  EXPECT_EQ(urls(order(list, {"https://n", "https://a"})),
            (std::vector<std::string>{"https://c", "https://ab", "https://b", "https://z/first",
                                      "https://z/second", "https://n", "https://a"}));
}

TEST(Deployment, TheBuiltInValuesHaveTheirShape) {
  const auto& d = built_in();
  // 392 characters are 98 groups of four, which is 294 bytes when nothing is padded.
  EXPECT_EQ(d.verification_key.size(), 392u);
  auto der = base64_decode(d.verification_key);
  ASSERT_TRUE(der);
  EXPECT_EQ(rsa_modulus_bits(*der), 2048u);
  ASSERT_EQ(d.floor.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // Priorities count from 1 in table order, so index 0 has priority 1.
    EXPECT_EQ(d.floor[i].priority, static_cast<int64_t>(i + 1));
    EXPECT_TRUE(d.floor[i].url.starts_with("https://"));
    EXPECT_FALSE(d.floor[i].region.empty());
    // The first table entry has an empty pin, which built_in() leaves unset; the other two must
    // carry theirs.
    EXPECT_EQ(d.floor[i].pin.has_value(), i > 0);
    if (d.floor[i].pin) {
      EXPECT_EQ(d.floor[i].pin->size(), 64u);
    }
  }
  // Ties endpoints() to the built-in floor: with no manifest it returns exactly that.
  EXPECT_EQ(endpoints(std::nullopt), d.floor);
}

}  // namespace
}  // namespace quindrel::fleet
