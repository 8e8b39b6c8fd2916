/*
 * Checks how a call's body becomes a typed argument record, and the helpers around it: header
 * look-up, failure values, percent decoding and ready-made answer text. NQ_ARGS declares the
 * records; read<Record>, or its type-erased form read_any<Record>, fills one from a body and a
 * channel lookup, or gives back a Json string saying what was refused. Refusals are compared word
 * for word, so a change of wording has to be made here too.
 */
#include "app/commands/args.h"

#include <gtest/gtest.h>

namespace quindrel_desktop::commands {
namespace {

struct FakeChannel : ByteChannel {
  bool send(Bytes) override { return true; }
  uint64_t id() const override { return 7; }
};

// One member per record, so a refusal in the table below can come from that member alone. An
// optional member takes null or absence, AnyJson takes null as a value but not absence, and Json
// takes an object.
NQ_ARGS(Key, (std::string, key));
NQ_ARGS(On, (bool, on));
NQ_ARGS(Before, (int64_t, before));
NQ_ARGS(Value, (int32_t, value));
NQ_ARGS(MaybeValue, (std::optional<int32_t>, value));
NQ_ARGS(X, (float, x));
NQ_ARGS(Lat, (double, lat));
NQ_ARGS(Keys, (std::vector<std::string>, keys));
NQ_ARGS(Report, (AnyJson, report));
NQ_ARGS(Next, (Json, next));
NQ_ARGS(Frames, (std::shared_ptr<ByteChannel>, onFrame));

TEST(Args, ReadsEachKindAndRefusesTheWrongOnes) {
  auto ch = std::make_shared<FakeChannel>();
  // Id 7 is the one channel that exists here. The table uses 8 for a well-formed reference to a
  // channel that is not there and a bare 7 for a value of the wrong shape; the two get different
  // refusals.
  ChannelLookup lookup = [&](uint64_t id) -> std::shared_ptr<ByteChannel> {
    return id == 7 ? ch : nullptr;
  };
  struct Case {
    ReadArgs read;
    const char* body;
    const char* refusal;  // null: read
  };
  // The numbers sit at the edges of their types. -9223372036854775808 is the smallest int64_t and
  // is read, 9223372036854775808 is one above the largest and is refused, and 2147483648 is one
  // above the largest int32_t. 1e39 is beyond the largest float, about 3.4e38, while 1e300 still
  // fits a double.
  const Case cases[] = {
      {&read_any<Key>, R"({"key":"k"})", nullptr},
      {&read_any<Key>, R"({})", R"(command "c": argument "key" is missing)"},
      {&read_any<Key>, R"({"key":null})", R"(command "c": argument "key" is missing)"},
      {&read_any<Key>, R"({"key":1})", R"(command "c": argument "key" is not a string)"},
      {&read_any<On>, R"({"on":1})", R"(command "c": argument "on" is not a boolean)"},
      {&read_any<Before>, R"({"before":"12"})",
       R"(command "c": argument "before" is not a signed 64-bit whole number)"},
      {&read_any<Before>, R"({"before":1.5})",
       R"(command "c": argument "before" is not a signed 64-bit whole number)"},
      {&read_any<Before>, R"({"before":-9223372036854775808})", nullptr},
      {&read_any<Before>, R"({"before":9223372036854775808})",
       R"(command "c": argument "before" is not a signed 64-bit whole number)"},
      {&read_any<Value>, R"({"value":2147483648})",
       R"(command "c": argument "value" is not a signed 32-bit whole number)"},
      {&read_any<MaybeValue>, R"({"value":null})", nullptr},
      {&read_any<MaybeValue>, R"({})", nullptr},
      {&read_any<MaybeValue>, R"({"value":"1"})",
       R"(command "c": argument "value" is not a signed 32-bit whole number)"},
      {&read_any<X>, R"({"x":1e39})", R"(command "c": argument "x" is not a 32-bit number)"},
      {&read_any<Lat>, R"({"lat":1e300})", nullptr},
      {&read_any<Keys>, R"({"keys":["a",2]})",
       R"(command "c": argument "keys" is not a list of strings)"},
      {&read_any<Report>, R"({"report":null})", nullptr},
      {&read_any<Report>, R"({})", R"(command "c": argument "report" is missing)"},
      {&read_any<Next>, R"({"next":[]})", R"(command "c": argument "next" is not an object)"},
      {&read_any<Frames>, R"({"onFrame":{"__channel":7}})", nullptr},
      {&read_any<Frames>, R"({"onFrame":{"__channel":8}})",
       R"(command "c": argument "onFrame" is not a channel of this page)"},
      {&read_any<Frames>, R"({"onFrame":7})",
       R"(command "c": argument "onFrame" is not a channel)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = c.read("c", Body(Json::parse(c.body)), lookup);
    if (c.refusal) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), Json(c.refusal));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
    }
  }
}

NQ_ARGS(Wide, (int64_t, before), (std::optional<int32_t>, value), (float, x), (double, lat),
        (std::vector<std::string>, keys), (AnyJson, report));

TEST(Args, ValuesKeepTheirWidthsOptionalsTheirAbsenceAndTheFirstFailureInOrderIsNamed) {
  // The body leaves out the optional value and carries a key that no member names; neither is a
  // refusal. Wide has no channel member, so it is read without a lookup.
  auto a = read<Wide>(
      "c",
      Body(Json::parse(
          R"({"before":-5,"x":0.5,"lat":52.1,"keys":["a"],"report":[1,null],"extra":1})")),
      nullptr);
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->before, -5);
  EXPECT_EQ(a->value, std::nullopt);
  EXPECT_EQ(a->x, 0.5f);
  EXPECT_EQ(a->lat, 52.1);
  EXPECT_EQ(a->keys, std::vector<std::string>{"a"});
  EXPECT_EQ(a->report.json, Json::parse("[1,null]"));
  EXPECT_EQ(read<Wide>("c", Body(Json::parse(R"({"value":3,"x":0.5})")), nullptr).error(),
            Json(R"(command "c": argument "before" is missing)"));
  // x is missing and lat has the wrong type, but x is declared before lat, so x is the one named.
  EXPECT_EQ(
      read<Wide>("c", Body(Json::parse(R"({"before":1,"value":3,"lat":true})")), nullptr).error(),
      Json(R"(command "c": argument "x" is missing)"));
  auto b = read<Wide>(
      "c", Body(Json::parse(R"({"before":1,"value":3,"x":1,"lat":0,"keys":[],"report":null})")),
      nullptr);
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(b->value, 3);
  EXPECT_TRUE(b->report.json.is_null());
  // What a row says of its arguments follows the record.
  const auto& m = kMembers<Wide>;
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[0].member, "before");
  EXPECT_EQ(m[0].kind, Kind::I64);
  EXPECT_TRUE(m[1].optional);
  EXPECT_EQ(m[1].kind, Kind::I32);
  EXPECT_FALSE(m[2].optional);
  EXPECT_EQ(m[5].kind, Kind::Any);
  EXPECT_TRUE(kMembers<NoArgs>.empty());
}

TEST(Args, ByteBodiesAndNullCountAsEmptyObjectsOthersAreRefused) {
  EXPECT_TRUE(read<MaybeValue>("c", Body(Bytes{1, 2}), nullptr).has_value());
  EXPECT_TRUE(read<MaybeValue>("c", Body(Json()), nullptr).has_value());
  // Refused even for NoArgs, which has no members: the shape of the body is checked whatever the
  // record.
  for (const Json& body : {Json::array(), Json(3), Json("x")}) {
    auto got = read<NoArgs>("c", Body(body), nullptr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), Json(R"(command "c": the arguments are not an object)"));
  }
}

TEST(Headers, AreFoundWithoutRegardToCaseAndReadAsTextOnlyWhenVisibleAscii) {
  Headers h;
  h.add("X-Key", "abc\tdef");
  h.add("x-name", "caf\xC3\xA9");
  h.add("code", "a\x7F");
  // The same name as the first header but for its case. The look-ups below still give the first
  // value, so a later duplicate does not replace it.
  h.add("x-key", "second");
  ASSERT_NE(h.find("x-KEY"), nullptr);
  EXPECT_EQ(*h.find("x-KEY"), "abc\tdef");
  EXPECT_EQ(h.text("X-KEY"), "abc\tdef");
  // The last two bytes lie above ASCII, so text() gives nothing. A missing header gives the same
  // nullopt, and find() tells the two apart.
  EXPECT_EQ(h.text("x-name"), std::nullopt);
  EXPECT_NE(h.find("x-name"), nullptr);
  EXPECT_EQ(h.text("code"), std::nullopt);
  EXPECT_EQ(h.text("missing"), std::nullopt);
  EXPECT_TRUE(is_header_text(""));
  EXPECT_FALSE(is_header_text("a\nb"));
}

TEST(Failures, HaveTheShapesThePageTellsApart) {
  EXPECT_EQ(failure("NoSuchPerson").dump(), R"({"kind":"NoSuchPerson"})");
  EXPECT_EQ(failure("Refused", "Blocked").dump(), R"({"kind":"Refused","detail":"Blocked"})");
  EXPECT_EQ(failure("Chat", failure("TooLarge")).dump(),
            R"({"kind":"Chat","detail":{"kind":"TooLarge"}})");
  EXPECT_EQ(text("Denied").dump(), R"("Denied")");
  EXPECT_EQ(unknown_command("Me").dump(), R"("command \"Me\" not found")");
}

TEST(PercentDecode, FollowsTheByteRules) {
  // Decoding works on bytes, and what is not valid UTF-8 afterwards is replaced: %ff alone becomes
  // U+FFFD, the bytes EF BF BD. A % without two hex digits after it stays as it is, and + is not a
  // space. %ED%A0%80 would encode a surrogate, so its three bytes are replaced one by one, while
  // the cut %E2%82 is a valid start and gives one replacement.
  const std::pair<const char*, const char*> cases[] = {
      {"report%20final.pdf", "report final.pdf"},
      {"a%2Fb", "a/b"},
      {"100%", "100%"},
      {"%G1x", "%G1x"},
      {"%e2%82%ac", "\xE2\x82\xAC"},
      {"%ff", "\xEF\xBF\xBD"},
      {"a+b", "a+b"},
      {"%%%.wav", "%%%.wav"},
      {"ab%4", "ab%4"},
      {"%zz", "%zz"},
      {"C%3A%5Cmusic%5Cr%C3%A9veil.ogg", "C:\\music\\r\xC3\xA9veil.ogg"},
      {"", ""},
      {"%C3", "\xEF\xBF\xBD"},
      {"%E2%82", "\xEF\xBF\xBD"},                             // a cut sequence is one replacement
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // no surrogates
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

// Text the core wrote goes to the page as it stands; a plain binary value stays bytes.
TEST(Written, PassesTheTextThroughAndIsToldFromBytes) {
  const std::string text = "{\"lines\":[{\"t\":\"caf\xC3\xA9\"}],\"problem\":null}";
  const Json w = written(text);
  EXPECT_TRUE(is_written(w));
  EXPECT_EQ(answer_text(w), text);
  // The same characters as a JSON object, here as plain binary and below as a plain string:
  // neither is taken for written text.
  EXPECT_FALSE(is_written(Json::binary(Bytes{'{', '}'})));
  EXPECT_FALSE(is_written(Json("{}")));
  EXPECT_EQ(answer_text(Json{{"k", "v"}}), "{\"k\":\"v\"}");
}

}  // namespace
}  // namespace quindrel_desktop::commands
