// The launch-link rule and its bounds, the slot taken once, and the hand-over of the
// link-scheme event and of a second launch, recorded in order.
#include "app/links/links.h"

#include <gtest/gtest.h>

#include "app/handle/recording_handle.h"
#include "quindrel/runtime/runtime.h"

namespace quindrel_desktop::links {
namespace {

const std::string kLink = "nq://ABCDEFGHJKMNPQRSTVWXYZ0123456789ABCDEFGHJKMNPQRSTVWX";

TEST(LaunchLink, Rule) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> link;
  } cases[] = {
      {{"/usr/bin/quindrel", "  \"NQ://ABCD\"  "}, "NQ://ABCD"},
      {{"/usr/bin/quindrel", "\"\"nq://x\"\""}, "nq://x"},
      {{"/usr/bin/quindrel", "\" nq://x \""}, std::nullopt},  // blanks inside the quotes
      {{"/usr/bin/quindrel", "nq://"}, "nq://"},
      {{"nq://path"}, std::nullopt},  // the program path never counts
      {{"/usr/bin/quindrel", "--hidden", "nq://a", "nq://b"}, "nq://a"},
      {{"/usr/bin/quindrel", "nq:/x"}, std::nullopt},
      // Past the bounds nothing is a link.
      {{"/usr/bin/quindrel", "nq://" + std::string(kMaxLinkArg, 'A')}, std::nullopt},
      {{"/usr/bin/quindrel", std::string(kMaxArgBytes, 'x'), "nq://a"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link_in(c.args), c.link) << c.args.back();
    EXPECT_EQ(OpenedLink::from_args(c.args)->take(), c.link);
  }
  // 64 fillers use up kMaxArgs, so the link at place 65 is cut off. Index 63 is the last place
  // kept, and a link there is found.
  std::vector<std::string> many(kMaxArgs, "x");
  many.push_back("nq://late");
  EXPECT_EQ(link_in(many), std::nullopt);
  many[kMaxArgs - 1] = "nq://last";
  EXPECT_EQ(link_in(many), "nq://last");

  // The outer blank and newline are dropped and the scheme is lowered, while "Ab" keeps its case.
  EXPECT_EQ(scheme_url(std::vector<std::string>{"q", " NQ://Ab\n"}), "nq://Ab");
  EXPECT_EQ(scheme_url(std::vector<std::string>{"q", "nq://a", "x"}), std::nullopt);
  // scheme_url strips no quotes, unlike link_in, so the first character is not an "n".
  EXPECT_EQ(scheme_url(std::vector<std::string>{"q", "\"nq://a\""}), std::nullopt);
  EXPECT_EQ(scheme_url(std::vector<std::string>{"q", "nq://a b"}), std::nullopt);
  EXPECT_EQ(scheme_url(std::vector<std::string>{"q", "https://a"}), std::nullopt);
}

// Member order matters: the runtime is built before the handle that refers to it. The callbacks in
// `w` hold `this`, so `w` must not be used after its Env is gone.
struct Env {
  quindrel::runtime::Runtime rt;
  quindrel_desktop::handle::RecordingHandle app{rt};
  std::vector<std::string> log;
  bool window = true;
  Window w{[this] { log.push_back("show_soon"); }, [this] { return window; }};
  std::shared_ptr<OpenedLink> slot = std::make_shared<OpenedLink>();
  Env() { app.manage(slot); }

  // The window requests and emissions, in order.
  std::vector<std::string> events() {
    // Window requests and handle calls are kept in two logs, joined here with all requests first;
    // the result does not show how the two interleaved.
    auto out = log;
    for (auto& c : app.calls()) out.push_back(c);
    return out;
  }
  command::Outcome take() { return take_opened_link(command::Request{}, app); }
};
struct Fixture : ::testing::Test, Env {};

TEST_F(Fixture, TakenOnce) {
  slot->keep(kLink);
  EXPECT_EQ(take(), command::Json(kLink));
  EXPECT_EQ(take(), command::Json(nullptr));
}

TEST_F(Fixture, SecondLaunch) {
  const std::string e = "emit open-link \"" + kLink + "\"";
  // A lone link takes both the event path and the launch path, hence two shows and two emits.
  // "--hidden" makes three arguments, and a quote before the scheme is no "nq:", so scheme_url
  // gives none in those cases and only the launch path emits.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> events;
  } cases[] = {
      {{"/usr/bin/quindrel"}, {"show_soon"}},
      // The event's normalised link, then the argument as given.
      {{"/usr/bin/quindrel", kLink}, {"show_soon", "show_soon", e, e}},
      {{"/usr/bin/quindrel", kLink, "--hidden"}, {"show_soon", e}},
      {{"/usr/bin/quindrel", " \"" + kLink + "\""}, {"show_soon", e}},
  };
  for (const auto& c : cases) {
    // A new Env for each case starts with empty logs and an empty slot.
    Env f;
    on_second_instance(f.app, f.w, c.args);
    std::vector<std::string> got = f.log;
    std::vector<std::string> emits = f.app.calls();
    std::vector<std::string> want_shows, want_emits;
    // Splits the expected events the way Env records them, each kind in its own order.
    for (const auto& x : c.events) (x == "show_soon" ? want_shows : want_emits).push_back(x);
    EXPECT_EQ(got, want_shows) << c.args.size();
    EXPECT_EQ(emits, want_emits) << c.args.size();
    // With the window there the page got it; nothing is kept.
    EXPECT_EQ(f.take(), command::Json(nullptr));
  }
}

TEST_F(Fixture, KeptWhenNoWindowExists) {
  // The `exists` callback reads this flag when it is called, so the change takes effect although
  // `w` is already built.
  window = false;
  opened_url(app, w, "nq://x");
  EXPECT_EQ(events(), (std::vector<std::string>{"show_soon", "emit open-link \"nq://x\""}));
  // Without a window the link is both emitted and kept, so a page that subscribes too late can
  // still take it.
  EXPECT_EQ(take(), command::Json("nq://x"));
}

TEST_F(Fixture, LinkEventPayload) {
  on_link(app, w, command::Json::array({"nq://a", "nq://b"}));
  on_link(app, w, command::Json("nq://c"));
  on_link(app, w, command::Json::array({"nq://d", 3}));
  on_link(app, w, command::Json::object());
  EXPECT_EQ(app.calls(),
            (std::vector<std::string>{"emit open-link \"nq://a\"", "emit open-link \"nq://b\""}));
}

}  // namespace
}  // namespace quindrel_desktop::links
