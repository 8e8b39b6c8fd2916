/*
 * Drives the people commands end to end through a real dispatcher and checks the JSON answers
 * along with the side effects. A call becomes an Incoming, the dispatcher runs the handler, and
 * the Responder passes the outcome back through a promise to the waiting test thread. The
 * accessors given to add_commands serve Ann's installation and read two flags, so a test can take
 * away the identity or the engine between calls. Effects outside the session are read from the
 * recording handle's list of calls, and receipts from Bob's side of a shared rendezvous server.
 */
#include "app/people/commands/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "app/handle/recording_handle.h"
#include "app/people/report/report.h"
#include "quindrel/conversations/test_installation.h"

namespace quindrel_desktop::people {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quindrel_desktop::commands::Body;
using quindrel_desktop::commands::Bytes;
using quindrel_desktop::commands::Outcome;
using quindrel_desktop::commands::Dispatcher;
using quindrel_desktop::commands::Incoming;
using quindrel_desktop::commands::Responder;
using quindrel::conversations::testing::Installation;

// Takes the kind as its literal word, not as Failure::Kind, so a changed word in the answers fails
// these tests instead of changing both sides alike.
Json failure(std::string_view kind) { return quindrel_desktop::commands::failure(kind); }
Json failure(std::string_view kind, std::string_view detail) {
  return quindrel_desktop::commands::failure(kind, Json(std::string(detail)));
}

// Throws when the fixture is missing; empty bytes would otherwise go on to the command and look
// like a refused picture.
Bytes qr_fixture(const std::string& name) {
  std::ifstream in(std::string(NQ_SOURCE_DIR) + "/tests/fixtures/qr/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("no fixture " + name);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Calls one command through a dispatcher and waits for its one answer.
Outcome call_on(Dispatcher& d, std::string name, Body body,
                std::optional<std::string> code = std::nullopt) {
  Incoming c;
  c.name = std::move(name);
  c.window = "main";
  c.body = std::move(body);
  if (code) c.headers.add("code", *code);
  // The responder refers to this local promise. After a timeout the expectation only records a
  // failure and get() goes on waiting, so the frame is not left while the answer is outstanding.
  std::promise<Outcome> answer;
  auto got = answer.get_future();
  EXPECT_TRUE(d.dispatch(std::move(c),
                         Responder("x", [&answer](Outcome o) { answer.set_value(std::move(o)); })));
  EXPECT_EQ(got.wait_for(60s), std::future_status::ready);
  // As the page reads it: text the core wrote goes out as it stands.
  Outcome out = got.get();
  if (out && quindrel_desktop::commands::is_written(*out))
    *out = Json::parse(quindrel_desktop::commands::answer_text(*out));
  return out;
}

// Ann's commands over her installation; Bob is the other side over the rendezvous server.
class PeopleCommands : public ::testing::Test {
 protected:
  // The lambdas capture the fixture and look at its flags on each call, so changing a flag affects
  // the next command without registering again. The folder accessor just fails, as exports are not
  // exercised here.
  void SetUp() override {
    add_commands(
        dispatcher,
        [this](quindrel_desktop::handle::Handle&) -> asio::awaitable<SessionResult> {
          if (no_identity)
            co_return std::unexpected(Failure::no_identity("the vault is gone").value());
          co_return ann.session;
        },
        [this](quindrel_desktop::handle::Handle&) -> std::optional<Running> {
          if (!engine_running) return std::nullopt;
          return Running{ann.conversations, ann.messenger};
        },
        [] { return PlaceResult<fs::path>(nq::util::fail(PlaceFailure::NoFolder, "unused")); },
        [](quindrel_desktop::handle::Handle& h) { return h.data_dir(); });
  }
  Outcome call(std::string name, Json args = Json::object()) {
    return call_on(dispatcher, std::move(name), Body(std::move(args)));
  }
  // Cuts the 14 characters of "open_external ", so "open_external mailto:x" gives "mailto:x". The
  // list grows over the whole test, in call order.
  std::vector<std::string> opened() {
    std::vector<std::string> out;
    for (const auto& c : app.calls())
      if (c.starts_with("open_external ")) out.push_back(c.substr(14));
    return out;
  }

  // Declaration order matters: both installations need the server, the handle needs the runtime
  // and Ann's folder, and the dispatcher needs the handle. Destruction runs the other way, so the
  // dispatcher goes first.
  nq::testing::RendezvousServer server;
  Installation ann{"identity_a.nqid", server};
  Installation bob{"identity_b.nqid", server};
  quindrel::runtime::Runtime rt{{.workers = 2, .blocking = 2}};
  quindrel_desktop::handle::RecordingHandle app{rt, ann.dir.path()};
  Dispatcher dispatcher{app};
  bool no_identity = false;
  bool engine_running = false;
};

TEST_F(PeopleCommands, AddContactRefusesAndMergesAndRenames) {
  EXPECT_EQ(call("add_contact", {{"link", ann.self.uri()}, {"name", "me"}}).error(),
            failure("ThatIsYou"));
  EXPECT_EQ(call("add_contact", {{"link", "hello"}, {"name", "x"}}).error(), failure("NotALink"));
  // The spaces and the newline around the link must be cut before it is parsed.
  const Outcome added = call("add_contact", {{"link", "  " + bob.self.uri() + "\n"}, {"name", "Bob"}});
  ASSERT_TRUE(added) << added.error().dump();
  EXPECT_EQ(added->at("key"), bob.key());
  EXPECT_EQ(added->at("name"), "Bob");
  ASSERT_TRUE(call("contact_verify", {{"key", bob.key()}}));

  // The same person again under a new name: merged, renamed, still verified.
  const Outcome again = call("add_contact", {{"link", bob.key()}, {"name", "Robert"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("name"), "Robert");
  EXPECT_EQ(again->at("verified"), true);
  const Outcome list = call("contacts");
  ASSERT_TRUE(list);
  // One entry after two adds shows that the bare key and the full link led to the same contact.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).at("name"), "Robert");

  // The name ends in a no-break space, which a trim of ASCII blanks alone would leave in place.
  EXPECT_EQ(call("contact_rename", {{"key", bob.key()}, {"name", " \t Bobby\u00a0\n"}}), Json(nullptr));
  EXPECT_EQ(ann.session->name_of(bob.key()), "Bobby");
  // A well-formed key of 64 digits that belongs to no contact, so the failure comes from the
  // lookup and not from the key's form.
  const Outcome unknown = call("contact_verify", {{"key", std::string(64, 'e')}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().at("kind"), "NotSaved");
  EXPECT_EQ(call("remove_contact", {{"key", bob.key()}}), Json(true));
  EXPECT_EQ(call("remove_contact", {{"key", bob.key()}}), Json(false));
}

TEST_F(PeopleCommands, BlockAndUnblockAnswerWhetherTheListChanged) {
  const std::string k = bob.key();
  EXPECT_EQ(call("unblock", {{"key", k}}), Json(false));
  EXPECT_EQ(call("block", {{"key", k}}), Json(true));
  EXPECT_EQ(call("block", {{"key", k}}), Json(false));
  // Text that is no key answers false like an unchanged list; it is not an error.
  EXPECT_EQ(call("block", {{"key", "not a key"}}), Json(false));
  EXPECT_EQ(call("unblock", {{"key", k}}), Json(true));
  EXPECT_EQ(call("unblock", {{"key", k}}), Json(false));
}

TEST_F(PeopleCommands, ReportBlocksAndOpensTheMail) {
  const std::string bob_code = ann.session->code_of(bob.key()).value();
  const std::string desk = "mailto:" + std::string(kReportAddress);
  struct Case {
    const char* what;
    std::string key;
    bool blocked_before;
    std::string mail;
    bool blocked_after;
  };
  // The address is percent-encoded byte by byte: ": " becomes %3A%20, and the two UTF-8 bytes of
  // "é" become %C3%A9. Text that is no key is still reported, but nothing is blocked.
  const Case cases[] = {
      {"a new key", bob.key(), false,
       desk + "?subject=Report%3A%20" + bob_code + "&body=" + bob_code + "%0A%0A", true},
      {"already blocked", bob.key(), true,
       desk + "?subject=Report%3A%20" + bob_code + "&body=" + bob_code + "%0A%0A", true},
      {"not a key", "bad key é", false,
       desk + "?subject=Report%3A%20bad%20key%20%C3%A9&body=bad%20key%20%C3%A9%0A%0A", false},
  };
  for (const Case& c : cases) {
    if (c.blocked_before) ann.session->block(c.key);
    // Earlier cases have left their mails in the record, so the check is for growth by exactly
    // one.
    const size_t before = opened().size();
    EXPECT_EQ(call("report_block", {{"key", c.key}}), Json(true)) << c.what;
    ASSERT_EQ(opened().size(), before + 1) << c.what;
    EXPECT_EQ(opened().back(), c.mail) << c.what;
    EXPECT_EQ(ann.session->is_blocked(c.key), c.blocked_after) << c.what;
    ann.session->unblock(c.key);
  }
}

TEST_F(PeopleCommands, AReportWhoseBlockIsNotSavedOpensNothing) {
  // The block list's file turned into a folder: the new list cannot replace it.
  fs::remove(ann.dir.path() / "blocked.nq");
  fs::create_directory(ann.dir.path() / "blocked.nq");
  // The file inside keeps the folder from being removed as an empty one, so the save has to fail.
  std::ofstream(ann.dir.path() / "blocked.nq" / "keep") << "x";
  EXPECT_EQ(call("report_block", {{"key", bob.key()}}).error(),
            failure("NotSaved", "the block list could not be saved"));
  // The block is saved before the mail is opened, so a failed save stops the report, and the key
  // does not stay blocked in memory either.
  EXPECT_TRUE(opened().empty());
  EXPECT_FALSE(ann.session->is_blocked(bob.key()));
}

TEST_F(PeopleCommands, AddressAndPicturesNeedNoSession) {
  no_identity = true;
  EXPECT_EQ(call("contacts").error(), failure("NoIdentity", "the vault is gone"));
  EXPECT_EQ(call("me").error(), failure("NoIdentity", "the vault is gone"));

  const Outcome a = call("contact_address", {{"key", bob.key()}});
  ASSERT_TRUE(a) << a.error().dump();
  EXPECT_EQ(a->at("uri"), bob.self.uri());
  EXPECT_EQ(call("contact_address", {{"key", "zz"}}).error(), failure("NotALink"));

  const Bytes text = qr_fixture("mecard.txt");
  struct Case {
    const char* what;
    Body body;
    Outcome want;
  };
  // NoCode is for a picture that was read but holds no code; NotAPicture covers whatever cannot be
  // taken as a picture, including a JSON body and oversized dimensions in a header.
  const Case cases[] = {
      {"a PNG", qr_fixture("mecard.png"), Json(std::string(text.begin(), text.end()))},
      {"a WebP", qr_fixture("mecard.webp"), Json(std::string(text.begin(), text.end()))},
      {"a JSON body", Json{{"picture", "x"}}, std::unexpected(failure("NotAPicture"))},
      {"a photo without a code", qr_fixture("photo_nocode.jpg"), std::unexpected(failure("NoCode"))},
      {"a header claiming a huge picture", qr_fixture("claims_huge.png"),
       std::unexpected(failure("NotAPicture"))},
      {"not a picture", Bytes{'n', 'q', ':', '/', '/'}, std::unexpected(failure("NotAPicture"))},
  };
  for (const Case& c : cases) EXPECT_EQ(call_on(dispatcher, "read_qr_image", c.body), c.want) << c.what;
}

TEST_F(PeopleCommands, OwnCardAndContactsComeFromTheSession) {
  const Outcome me = call("me");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->at("key"), ann.key());
  EXPECT_EQ(me->at("uri"), ann.self.uri());
  // With no contacts the answer is an empty array, not null.
  EXPECT_EQ(call("contacts"), Json::array());
}

// Bob writes to Ann before she knows him: no receipt goes back to a stranger. Adding him
// while the engine runs sends the receipts owed, after the answer; with no engine, nothing.
TEST_F(PeopleCommands, AddingAContactWakesTheChatOnlyWhenTheEngineRuns) {
  bob.befriend(ann, "Ann");
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "engine running" : "engine not started");
    // The previous round added Bob, so he is made a stranger again before he writes.
    ann.session->remove_contact(bob.key());
    ASSERT_TRUE(bob.conversations->send_text(ann.key(), "hello Ann"));
    ASSERT_EQ(ann.take().size(), 1u);
    EXPECT_EQ(bob.collect_kinds(), std::vector<std::string>{});

    engine_running = running;
    ASSERT_TRUE(call("add_contact", {{"link", bob.self.uri()}, {"name", "Bob"}}));
    std::vector<std::string> kinds;
    // The receipt leaves after the command has answered, so it is polled for: up to 100 tries 50
    // ms apart, about 5 s.
    for (int i = 0; i < 100 && kinds.empty() && running; ++i) {
      kinds = bob.collect_kinds();
      if (kinds.empty()) std::this_thread::sleep_for(50ms);
    }
    if (!running) {
      // Absence cannot be polled for; the pause gives a wrongly sent receipt time to arrive.
      std::this_thread::sleep_for(200ms);
      kinds = bob.collect_kinds();
    }
    EXPECT_EQ(kinds, running ? std::vector<std::string>{"dlv"} : std::vector<std::string>{});
  }
}

TEST_F(PeopleCommands, RestartReachesTheHandle) {
  // Dispatched by hand because a restart gives no answer, and call() would wait for one. The
  // handle is checked right after dispatch returns, so the restart must happen within that call.
  Incoming c;
  c.name = "app_restart";
  c.body = Json(nullptr);
  bool answered = false;
  EXPECT_TRUE(dispatcher.dispatch(std::move(c), Responder("x", [&](Outcome) { answered = true; })));
  EXPECT_EQ(app.calls(), std::vector<std::string>{"restart"});
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace quindrel_desktop::people
