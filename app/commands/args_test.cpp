#include "app/commands/args.h"

#include <gtest/gtest.h>

namespace quindrel_desktop::commands {
namespace {

struct FakeChannel : ByteChannel {
  bool send(Bytes) override { return true; }
  uint64_t id() const override { return 7; }
};

TEST(Args, ReadsEachKindAndRefusesTheWrongOnes) {
  auto ch = std::make_shared<FakeChannel>();
  ChannelLookup lookup = [&](uint64_t id) -> std::shared_ptr<ByteChannel> {
    return id == 7 ? ch : nullptr;
  };
  struct Case {
    ArgSpec spec;
    const char* body;
    const char* refusal;  // null: read
  };
  const Case cases[] = {
      {{"key", Kind::Text}, R"({"key":"k"})", nullptr},
      {{"key", Kind::Text}, R"({})", R"(command "c": argument "key" is missing)"},
      {{"key", Kind::Text}, R"({"key":null})", R"(command "c": argument "key" is missing)"},
      {{"key", Kind::Text}, R"({"key":1})", R"(command "c": argument "key" is not a string)"},
      {{"on", Kind::Boolean}, R"({"on":1})", R"(command "c": argument "on" is not a boolean)"},
      {{"before", Kind::I64},
       R"({"before":"12"})",
       R"(command "c": argument "before" is not a signed 64-bit whole number)"},
      {{"before", Kind::I64},
       R"({"before":1.5})",
       R"(command "c": argument "before" is not a signed 64-bit whole number)"},
      {{"before", Kind::I64}, R"({"before":-9223372036854775808})", nullptr},
      {{"before", Kind::I64},
       R"({"before":9223372036854775808})",
       R"(command "c": argument "before" is not a signed 64-bit whole number)"},
      {{"value", Kind::I32},
       R"({"value":2147483648})",
       R"(command "c": argument "value" is not a signed 32-bit whole number)"},
      {{"value", Kind::I32, true}, R"({"value":null})", nullptr},
      {{"value", Kind::I32, true}, R"({})", nullptr},
      {{"x", Kind::F32}, R"({"x":1e39})", R"(command "c": argument "x" is not a 32-bit number)"},
      {{"lat", Kind::F64}, R"({"lat":1e300})", nullptr},
      {{"keys", Kind::TextList},
       R"({"keys":["a",2]})",
       R"(command "c": argument "keys" is not a list of strings)"},
      {{"report", Kind::Any}, R"({"report":null})", nullptr},
      {{"report", Kind::Any}, R"({})", R"(command "c": argument "report" is missing)"},
      {{"next", Kind::Object},
       R"({"next":[]})",
       R"(command "c": argument "next" is not an object)"},
      {{"onFrame", Kind::Channel}, R"({"onFrame":{"__channel":7}})", nullptr},
      {{"onFrame", Kind::Channel},
       R"({"onFrame":{"__channel":8}})",
       R"(command "c": argument "onFrame" is not a channel of this page)"},
      {{"onFrame", Kind::Channel},
       R"({"onFrame":7})",
       R"(command "c": argument "onFrame" is not a channel)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const ArgSpec specs[] = {c.spec};
    auto got = read_args("c", specs, Body(Json::parse(c.body)), lookup);
    if (c.refusal) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), Json(c.refusal));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
    }
  }
}

TEST(Args, ValuesKeepTheirWidthsAndOptionalsTheirAbsence) {
  const ArgSpec specs[] = {{"before", Kind::I64},
                           {"value", Kind::I32, true},
                           {"x", Kind::F32},
                           {"lat", Kind::F64},
                           {"keys", Kind::TextList}};
  auto a = read_args(
      "c", specs, Body(Json::parse(R"({"before":-5,"x":0.5,"lat":52.1,"keys":["a"],"extra":1})")),
      nullptr);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->i64("before"), -5);
  EXPECT_FALSE(a->has("value"));
  EXPECT_EQ(a->maybe<int32_t>("value"), std::nullopt);
  EXPECT_EQ(a->f32("x"), 0.5f);
  EXPECT_EQ(a->f64("lat"), 52.1);
  EXPECT_EQ(a->texts("keys"), std::vector<std::string>{"a"});
  EXPECT_THROW(a->text("before"), std::logic_error);
  EXPECT_THROW(a->text("extra"), std::logic_error);
}

TEST(Args, ByteBodiesAndNullCountAsEmptyObjectsOthersAreRefused) {
  const ArgSpec opt[] = {{"value", Kind::I32, true}};
  EXPECT_TRUE(read_args("c", opt, Body(Bytes{1, 2}), nullptr).has_value());
  EXPECT_TRUE(read_args("c", opt, Body(Json()), nullptr).has_value());
  auto arr = read_args("c", opt, Body(Json::array()), nullptr);
  ASSERT_FALSE(arr.has_value());
  EXPECT_EQ(arr.error(), Json(R"(command "c": the arguments are not an object)"));
}

TEST(Headers, AreFoundWithoutRegardToCaseAndReadAsTextOnlyWhenVisibleAscii) {
  Headers h;
  h.add("X-Key", "abc\tdef");
  h.add("x-name", "caf\xC3\xA9");
  h.add("code", "a\x7F");
  h.add("x-key", "second");
  ASSERT_NE(h.find("x-KEY"), nullptr);
  EXPECT_EQ(*h.find("x-KEY"), "abc\tdef");
  EXPECT_EQ(h.text("X-KEY"), "abc\tdef");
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
  EXPECT_FALSE(is_written(Json::binary(Bytes{'{', '}'})));
  EXPECT_FALSE(is_written(Json("{}")));
  EXPECT_EQ(answer_text(Json{{"k", "v"}}), "{\"k\":\"v\"}");
}

}  // namespace
}  // namespace quindrel_desktop::commands
