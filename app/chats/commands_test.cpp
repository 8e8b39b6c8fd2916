// The chat commands through their rows, the page's arguments read as the dispatcher reads them, on
// two installations over the rendezvous test server (Ann sends, Bob receives), Ann with the
// real transfer carrier.
#include "app/chats/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <limits>

#include "app/chats/callbacks.h"
#include "app/commands/dispatcher.h"
#include "app/handle/recording_handle.h"
#include "quindrel/chat/envelope/envelope.h"
#include "quindrel/chat/messenger/carrier/carrier.h"
#include "quindrel/chat/transfer_in/store/store.h"
#include "quindrel/conversations/test_installation.h"
#include "tests/fixtures/photo/pictures.h"

// A namespace of its own: the module's test files may share one unity source.
namespace quindrel_desktop::chats::commands_test {
namespace {

namespace command = quindrel_desktop::commands;
namespace fs = std::filesystem;
namespace env = quindrel::chat::envelope;
using command::Json;
using quindrel::chat::line::ChatLine;
using quindrel::chat::line::Kind;
using quindrel::chat::line::Status;
using quindrel::conversations::testing::Installation;
using FK = ChatFailure::Kind;

// The cast to unsigned char matters: std::toupper is undefined for a negative char. The tests use
// this on hex keys to check that a key names the same conversation in either case.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
// The exact text call() gives for a failure without a detail. A failure that also carries a detail
// has a second member and does not match, so it has to be spelled out as in the failed-start test.
std::string fail(std::string_view kind) { return "failure {\"kind\":\"" + std::string(kind) + "\"}"; }

// Drives the command rows the way the dispatcher would, but over Ann's facade instead of a started
// engine. The order of the members matters: the server outlives both installations, which are
// built on it, and the carrier and the app come after the runtime and Ann, which their
// initialisers use.
class ChatCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ann.befriend(bob, "Bob");
    bob.befriend(ann, "Ann");
    ann.messenger->set_transfer_in(quindrel::chat::transfer_in::store::Store::open(
        ann.dir.path(), quindrel::protect::Protect::with_key(std::vector<uint8_t>(32, 0x11))));
    // The rows are kept by name so that a test can call a command as the page does. The map key is
    // built from row.name before the row itself is moved in, and two rows of one name would leave
    // a single entry, which the count of 16 in the first test would show.
    for (auto& row : chat_rows(
             [this](quindrel_desktop::handle::Handle&)
                 -> asio::awaitable<std::expected<std::shared_ptr<Conversations>, ChatFailure>> {
               // Read at each call, not when the rows are made, so a test that sets start_failure
               // after SetUp turns the engine into a failed one for all its later calls.
               if (start_failure) co_return std::unexpected(*start_failure);
               co_return ann.conversations;
             }))
      entries.emplace(row.name, std::move(row));
  }
  // Shuts the runtime down while every member still exists. The carrier, the app and the entries
  // are declared after rt and would otherwise be destroyed before it, while a task such as the one
  // sending read receipts may still be running.
  void TearDown() override { rt.shutdown(); }

  // The answer as the page receives it: the result's JSON, or "failure " and the failure's.
  std::string call(const std::string& name, command::Body body, command::Headers headers = {}) {
    auto spec = entries.find(name);
    EXPECT_NE(spec, entries.end()) << name;
    // EXPECT_NE only records the failure and goes on, so this return is what keeps the end
    // iterator from being dereferenced below.
    if (spec == entries.end()) return "no such command";
    command::Incoming in;
    in.name = name;
    in.body = std::move(body);
    in.headers = std::move(headers);
    // Arguments are read here, before the command's own code. A refusal gets its own prefix, so a
    // test can tell a request that never ran from a command that ran and failed.
    auto r = command::prepare(spec->second, std::move(in));
    if (!r) return "refused " + r.error().dump();
    // std::get throws if the row is not asynchronous, so a command changed to another mode fails
    // here rather than being skipped.
    auto& e = std::get<command::AsyncEntry>(spec->second.entry.run);
    // Blocks the test's thread until the answer is there, but not until tasks the command left
    // running have ended; a test that looks at their effect has to poll for it.
    auto out = rt.block_on(e(*r, app));
    return out ? command::answer_text(*out) : "failure " + out.error().dump();
  }
  std::string run(const std::string& name, Json args = Json::object()) {
    return call(name, command::Body(std::move(args)));
  }
  Json result(const std::string& name, Json args) { return answer(run(name, std::move(args))); }
  // A successful answer's JSON.
  static Json answer(const std::string& out) {
    // The prefixes cannot be mistaken for an answer: a JSON string begins with its quote, and the
    // only bare word beginning with f is false. On a failure the test is marked and a null Json
    // comes back instead of a parse exception.
    const bool ok = !out.starts_with("failure") && !out.starts_with("refused");
    EXPECT_TRUE(ok) << out;
    return ok ? Json::parse(out) : Json();
  }
  // An upload with these headers (a null value leaves the header out).
  std::string send_upload(const std::string& name, std::optional<std::string> key,
                     std::optional<std::string> file_name, command::Body body) {
    // The two names are written in different case on purpose of coverage: headers are found
    // whatever their case. An empty file_name still adds the header, which is not the same as
    // leaving it out.
    command::Headers h;
    if (key) h.add("X-Key", *key);
    if (file_name) h.add("x-name", *file_name);
    return call(name, std::move(body), std::move(h));
  }
  std::vector<ChatLine> lines_at_ann(const std::string& key) {
    // The page comes oldest line first, so the tests index it in the order of sending and take
    // back() as the latest line. value() throws when the history cannot be read, which ends the
    // test.
    return ann.conversations->page(key, std::nullopt).value();
  }
  // A line recorded straight into Ann's history of Bob, with an attachment file when asked.
  ChatLine record(Kind kind, bool mine, float progress, size_t file_bytes = 0) {
    // This goes past the messenger: nothing is sent and no transfer begins, so a test can set up a
    // state such as a half-arrived photo directly. For a FILE line the text is the file's name.
    ChatLine l(env::new_id(), mine, kind == Kind::FILE ? "a.bin" : "x", *ann.wall);
    l.kind = kind;
    l.progress = progress;
    l.status = mine ? Status::SENDING : Status::SENT;
    // With file_bytes left at 0 the line has no attachment path at all, which is how the
    // forwarding test gets a finished photo that cannot be read. The line id in the file name
    // keeps several recorded files apart.
    if (file_bytes) {
      const fs::path p = ann.dir.path() / ("att-" + l.id);
      std::ofstream(p, std::ios::binary) << std::string(file_bytes, 'c');
      l.image = p.string();
    }
    EXPECT_TRUE(ann.history()->record(bob.key(), l, false).value());
    return l;
  }
  // A contact of Ann's that no server knows.
  std::string unregistered_contact(const char* name) {
    // Each call makes a new identity and keeps only its fingerprint, so it is a contact in Ann's
    // session but never registered with the server. Sending to it records a line that ends as
    // FAILED, which lets tests count lines without a second receiver.
    const auto id = nq::identity::Identity::generate().value();
    EXPECT_TRUE(ann.session->add_contact(id.fingerprint().uri(), name));
    return id.fingerprint().hex();
  }

  nq::testing::RendezvousServer server;
  Installation ann{"identity_a.nqid", server};
  Installation bob{"identity_b.nqid", server};
  quindrel::runtime::Runtime rt;
  // Installed by the member initialiser, so it is already in place when SetUp makes the two
  // friends and before any test sends a photo or a file.
  std::shared_ptr<quindrel::chat::messenger::carrier::Carrier> carrier =
      quindrel::chat::messenger::carrier::Carrier::install(ann.messenger, rt);
  quindrel_desktop::handle::RecordingHandle app{rt, ann.dir.path()};
  std::optional<ChatFailure> start_failure;
  std::map<std::string, command::Row> entries;
};

TEST_F(ChatCommands, EveryChatCommandIsListedAsynchronousAndRegistersOnce) {
  quindrel_desktop::commands::Dispatcher d(app);
  // An empty reach is enough here because registering only stores the rows; it would matter first
  // when a command ran.
  EXPECT_NO_THROW(register_chat_commands(d, {}));
  EXPECT_EQ(entries.size(), 16u);
  for (const auto& [name, row] : entries)
    EXPECT_EQ(row.mode(), quindrel_desktop::commands::Mode::Async) << name;
}

TEST_F(ChatCommands, AfterAFailedStartEveryCommandAnswersItsFailure) {
  start_failure = ChatFailure{FK::Unavailable, "KeystoreSilent"};
  const std::string unavailable = R"(failure {"kind":"Unavailable","detail":"KeystoreSilent"})";
  const Json key = {{"key", bob.key()}};
  // The fourteen commands that take JSON arguments; with the two uploads below they make up the
  // sixteen that are listed. A new command has to be added here as well, since nothing compares
  // this table with the entries.
  const std::pair<const char*, Json> calls[] = {
      {"chat_heads", {}},
      {"chat_open", key},
      {"chat_older", {{"key", bob.key()}, {"before", 5}}},
      {"chat_close", {}},
      {"chat_timer", key},
      {"call_log", {}},
      {"call_log_delete", {{"id", "x"}}},
      {"chat_transfer_shown", {{"key", bob.key()}, {"id", "x"}}},
      {"chat_send", {{"key", bob.key()}, {"text", "hi"}}},
      {"chat_send_location", {{"key", bob.key()}, {"lat", 1.0}, {"lon", 2.0}}},
      {"chat_forward", {{"keys", {bob.key()}}, {"from", bob.key()}, {"id", "x"}}},
      {"chat_delete", {{"key", bob.key()}, {"id", "x"}, {"everyone", true}}},
      {"chat_delete_conversation", key},
      {"chat_set_timer", {{"key", bob.key()}, {"seconds", 30}}},
  };
  // The second round checks that answering the failure does not use it up: every command gives the
  // same text again.
  for (int round = 0; round < 2; ++round)
    for (const auto& [name, args] : calls) EXPECT_EQ(run(name, args), unavailable) << name;
  // With a usable key, and a name for the file, these uploads pass the reading of the request, so
  // the engine's failure is what they answer. The photo has no name and gets just as far: only a
  // file needs one.
  const command::Body bytes(command::Bytes{1, 2, 3});
  EXPECT_EQ(send_upload("chat_send_file", bob.key(), "a.txt", bytes), unavailable);
  EXPECT_EQ(send_upload("chat_send_photo", bob.key(), std::nullopt, bytes), unavailable);
  // The request is read first: a bad one never reaches the engine.
  EXPECT_EQ(send_upload("chat_send_file", bob.key(), std::nullopt, bytes), fail("Empty"));
  EXPECT_EQ(send_upload("chat_send_file", std::nullopt, "a.txt", bytes), fail("NoSuchPerson"));
  EXPECT_EQ(send_upload("chat_send_photo", std::nullopt, std::nullopt, bytes), fail("NoSuchPerson"));
}

TEST_F(ChatCommands, ReadingCommandsAnswerWhatIsStoredAndFindNothingForUnknownValues) {
  const std::string short_key = bob.key().substr(1);
  // A well-formed key of nobody Ann knows, unlike short_key, which lacks one digit and is
  // malformed.
  const std::string stranger = nq::identity::Identity::generate().value().fingerprint().hex();
  // An empty conversation opens and is on screen; a malformed key leaves the screen alone.
  EXPECT_EQ(run("chat_open", {{"key", bob.key()}}), "[]");
  EXPECT_EQ(ann.conversations->on_screen(), bob.key());
  EXPECT_EQ(run("chat_open", {{"key", short_key}}), fail("NoSuchPerson"));
  EXPECT_EQ(ann.conversations->on_screen(), bob.key());
  EXPECT_EQ(run("chat_close"), "null");
  EXPECT_EQ(ann.conversations->on_screen(), std::nullopt);
  EXPECT_EQ(run("chat_close"), "null");

  // Lookups that find nothing answer an empty value instead of a failure, even for a malformed
  // key, where chat_open above answers NoSuchPerson. An empty answer in this table marks a call
  // that must be refused.
  const struct {
    const char* name;
    Json args;
    std::string answer;
  } cases[] = {
      {"chat_heads", {}, "[]"},
      {"chat_older", {{"key", "not a key"}, {"before", 1}}, "[]"},
      {"chat_older", {{"key", bob.key()}, {"before", 1}}, "[]"},
      {"chat_timer", {{"key", stranger}}, R"({"seconds":0,"version":0})"},
      {"chat_timer", {{"key", "??"}}, R"({"seconds":0,"version":0})"},
      {"call_log", {}, "[]"},
      {"call_log_delete", {{"id", "no-such-call"}}, "null"},
      {"chat_transfer_shown", {{"key", bob.key()}, {"id", "0000000000000000"}}, "null"},
      // The table refuses an ill-typed argument before the command runs.
      {"chat_older", {{"key", bob.key()}, {"before", "5"}}, ""},
  };
  for (const auto& c : cases) {
    const std::string out = run(c.name, c.args);
    if (c.answer.empty())
      EXPECT_TRUE(out.starts_with("refused")) << c.name << ": " << out;
    else
      EXPECT_EQ(out, c.answer) << c.name << " " << c.args.dump();
  }

  // With lines: the conversation list, the page (in either case of the key) and older pages.
  const Json sent = result("chat_send", {{"key", bob.key()}, {"text", "hello"}});
  const auto heads = result("chat_heads", {});
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0]["key"], bob.key());
  EXPECT_EQ(heads[0]["last"]["text"], "hello");
  // The upper-case key has to find the line that was sent under the lower-case one.
  const auto page = result("chat_open", {{"key", upper(bob.key())}});
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0]["id"], sent["lines"][0]["id"]);
  // The bound is exclusive: asking for lines before the time of the only line gives none, while
  // the largest int64 as the bound gives that one line.
  EXPECT_EQ(result("chat_older", {{"key", bob.key()}, {"before", page[0]["atUs"]}}).size(), 0u);
  EXPECT_EQ(result("chat_older", {{"key", bob.key()}, {"before", std::numeric_limits<int64_t>::max()}})
                .size(),
            1u);
}

TEST_F(ChatCommands, ChatOpenSendsReadReceiptsWithoutWaitingForThem) {
  // Bob's two texts wait on the server until Ann takes them. Her taking sends one delivery receipt
  // for each, and collecting those here leaves Bob's queue empty, so that whatever arrives later
  // comes from opening the conversation.
  for (const char* t : {"one", "two"}) ASSERT_TRUE(bob.conversations->send_text(ann.key(), t));
  EXPECT_EQ(ann.take().size(), 2u);
  EXPECT_EQ(bob.collect_kinds(), (std::vector<std::string>{"dlv", "dlv"}));
  EXPECT_EQ(result("chat_heads", {})[0]["unread"], 2);
  const auto page = result("chat_open", {{"key", bob.key()}});
  ASSERT_EQ(page.size(), 2u);
  // Read now: the page hears that the counts it shows (the list's, the tab's) drop to none.
  EXPECT_EQ(result("chat_heads", {})[0]["unread"], 0);
  // The expected event is built with the same functions the callbacks use and compared as whole
  // text. It is counted rather than searched for, because a second copy would be an error too.
  const auto changes = app.calls();
  const std::string dropped = "emit chat-change " + change_json(read_change(bob.key())).dump();
  EXPECT_EQ(std::count(changes.begin(), changes.end(), dropped), 1) << testing::PrintToString(changes);
  EXPECT_NE(dropped.find(R"("unread":0)"), std::string::npos) << dropped;
  // The receipt task runs on after the answer.
  std::vector<std::string> kinds;
  // Polls for up to 5 s (500 rounds of 10 ms) and stops at the first round that brings something.
  // A single "read" is expected although two texts were unread.
  for (int i = 0; i < 500 && kinds.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kinds = bob.collect_kinds();
  }
  EXPECT_EQ(kinds, std::vector<std::string>{"read"});
}

TEST_F(ChatCommands, TransferShownFollowsTheRelayOnlySetting) {
  // Three lines that differ in what there is to show: an own file of 1,000,001 bytes that has not
  // begun, a received photo half way, and a finished text.
  const ChatLine large = record(Kind::FILE, true, 0.0f, 1'000'001);
  const ChatLine theirs = record(Kind::IMAGE, false, 0.5f, 10);
  const ChatLine text = record(Kind::TEXT, true, 1.0f);
  const auto shown = [&](const std::string& id) {
    return run("chat_transfer_shown", {{"key", bob.key()}, {"id", id}});
  };
  EXPECT_EQ(shown(large.id), R"("waitingDirect")");
  // Only the setting changes between the two answers, not the stored line, so the state shown must
  // be worked out at each call. The settings are copied, changed and written back as a whole.
  auto s = app.settings().current();
  s.always_relay = true;
  ASSERT_TRUE(app.settings().update(s));
  EXPECT_EQ(shown(large.id), R"("directOff")");
  EXPECT_EQ(shown(theirs.id), "null");
  EXPECT_EQ(shown(text.id), "null");
}

TEST_F(ChatCommands, SendingTextsAndPlaces) {
  const auto lines_of = [&](const std::string& key) { return lines_at_ann(key).size(); };
  // Both refusals come before anything is recorded, which the count of 0 lines below confirms: a
  // text of nothing but white space is Empty, and a key that is not one is NoSuchPerson.
  EXPECT_EQ(run("chat_send", {{"key", bob.key()}, {"text", "  \n \n\t "}}), fail("Empty"));
  EXPECT_EQ(run("chat_send", {{"key", "nope"}, {"text", "hi"}}), fail("NoSuchPerson"));
  EXPECT_EQ(lines_of(bob.key()), 0u);

  // A long text goes as several lines of at most 864 bytes, each sent.
  const Json long_one = result("chat_send", {{"key", upper(bob.key())}, {"text", std::string(2000, 'w')}});
  // 2000 bytes do not fit into two lines of 864, which hold 1728; the remaining 272 need a third.
  ASSERT_EQ(long_one["lines"].size(), 3u);
  for (const auto& l : long_one["lines"]) {
    EXPECT_LE(l["text"].get<std::string>().size(), 864u);
    EXPECT_EQ(l["status"], "SENT");
  }
  EXPECT_EQ(long_one["problem"], nullptr);
  EXPECT_EQ(lines_of(bob.key()), 3u);

  // A blocked person: nothing recorded.
  const std::string cleo = unregistered_contact("Cleo");
  // Blocking answers as if Cleo were not a contact, for texts and places alike.
  ASSERT_TRUE(ann.session->block(cleo));
  EXPECT_EQ(run("chat_send", {{"key", cleo}, {"text", "hi"}}), fail("NotAContact"));
  EXPECT_EQ(run("chat_send_location", {{"key", cleo}, {"lat", 1.0}, {"lon", 1.0}}),
            fail("NotAContact"));
  EXPECT_EQ(lines_of(cleo), 0u);

  // The directory does not know the peer, or cannot be reached.
  const std::string dora = unregistered_contact("Dora");
  // These sends succeed as commands and answer a recorded line, so the outcome has to be read from
  // its status. The problem says NotRegistered when the directory does not know the peer; a
  // directory error (500) and a refused offer (403) leave the line FAILED with a null problem.
  const Json unknown = result("chat_send", {{"key", dora}, {"text", "hi"}});
  EXPECT_EQ(unknown["lines"][0]["status"], "FAILED");
  EXPECT_EQ(unknown["problem"], "NotRegistered");
  server.fault("lookup", {500, {}, {}});
  const Json down = result("chat_send", {{"key", bob.key()}, {"text", "anyone?"}});
  EXPECT_EQ(down["lines"][0]["status"], "FAILED");
  EXPECT_EQ(down["problem"], nullptr);
  server.clear_faults();
  server.fault("offer", {403, {}, {}});
  const Json refused = result("chat_send", {{"key", bob.key()}, {"text", "let me in"}});
  EXPECT_EQ(refused["lines"][0]["status"], "FAILED");
  EXPECT_EQ(refused["problem"], nullptr);
  server.clear_faults();

  // The limits themselves are valid, 90 and 180 degrees with either sign, and half a degree or one
  // degree beyond them is refused as Empty. NaN or infinite values are not among the cases.
  const struct {
    double lat, lon;
    bool taken;
  } places[] = {{91, 0, false}, {0, -180.5, false}, {-90.5, 0, false},
                {90, -180, true}, {-90, 180, true},  {52.5, 13.4, true}};
  for (const auto& p : places) {
    const std::string out = run("chat_send_location", {{"key", bob.key()}, {"lat", p.lat}, {"lon", p.lon}});
    if (!p.taken) {
      EXPECT_EQ(out, fail("Empty")) << p.lat << "," << p.lon;
      continue;
    }
    const Json j = Json::parse(out);
    ASSERT_EQ(j["lines"].size(), 1u);
    EXPECT_EQ(j["lines"][0]["kind"], "LOCATION");
    EXPECT_EQ(j["lines"][0]["status"], "SENT");
  }
  // The long text's three lines and the three places; the failed one never went.
  EXPECT_EQ(bob.take().size(), 6u);
}

TEST_F(ChatCommands, ForwardingServesAtMostFiveTargetsInOrderAndStopsAtTheFirstFailure) {
  const std::string id = result("chat_send", {{"key", bob.key()}, {"text", "pass it on"}})["lines"][0]["id"];
  const std::string cleo = unregistered_contact("Cleo");
  const std::string stranger = nq::identity::Identity::generate().value().fingerprint().hex();
  const auto forward = [&](std::vector<std::string> keys, const std::string& line_id) {
    return run("chat_forward", {{"keys", keys}, {"from", bob.key()}, {"id", line_id}});
  };

  // Six targets give 5, and since all six are the same key, Cleo gets five lines: repeated keys
  // are served again, not merged. The count is of targets served with a line, not of deliveries,
  // as no server knows Cleo.
  EXPECT_EQ(forward(std::vector<std::string>(6, cleo), id), "5");
  auto at_cleo = lines_at_ann(cleo);
  ASSERT_EQ(at_cleo.size(), 5u);
  for (const auto& l : at_cleo) {
    EXPECT_TRUE(l.fwd);
    EXPECT_EQ(l.text, "pass it on");
  }
  // No targets is a success with 0, while an unknown line id answers NoSuchPerson, the same kind
  // as a bad key.
  EXPECT_EQ(forward({}, id), "0");
  EXPECT_EQ(forward({cleo}, "0000000000000000"), fail("NoSuchPerson"));

  // A served, B not a contact, C never reached.
  const std::string eve = unregistered_contact("Eve");
  // Bob is served first, then the stranger stops the loop. The failure replaces the count, so the
  // page does not learn that one target was served, yet Bob's conversation keeps the new line: the
  // original and the forwarded one make 2.
  EXPECT_EQ(forward({bob.key(), stranger, eve}, id), fail("NotAContact"));
  EXPECT_EQ(lines_at_ann(bob.key()).size(), 2u);
  EXPECT_EQ(lines_at_ann(eve).size(), 0u);

  // A call record or a timer notice is no line to forward, once a target is a contact.
  const ChatLine call = record(Kind::CALL, true, 1.0f);
  // With no target the line's kind is never looked at, so even a call record answers 0.
  EXPECT_EQ(forward({}, call.id), "0");
  EXPECT_EQ(forward({cleo}, call.id), fail("Empty"));
  // A received photo still arriving cannot be read; a place is forwarded as a place.
  EXPECT_EQ(forward({cleo}, record(Kind::IMAGE, false, 0.5f, 100).id), fail("Unreadable"));
  // This photo counts as complete but has no file, and is just as Unreadable as the one above,
  // which has a file but only half its progress.
  EXPECT_EQ(forward({cleo}, record(Kind::IMAGE, false, 1.0f).id), fail("Unreadable"));
  // Coordinates are kept as text with five decimals, so 1.5 and -2.25 become "1.50000,-2.25000",
  // and the forwarded line carries that text unchanged.
  const std::string place =
      result("chat_send_location", {{"key", bob.key()}, {"lat", 1.5}, {"lon", -2.25}})["lines"][0]["id"];
  EXPECT_EQ(forward({cleo}, place), "1");
  at_cleo = lines_at_ann(cleo);
  EXPECT_EQ(at_cleo.back().kind, Kind::LOCATION);
  EXPECT_EQ(at_cleo.back().text, "1.50000,-2.25000");
  EXPECT_TRUE(at_cleo.back().fwd);
}

TEST_F(ChatCommands, TheOwnPhotoStillSendingIsForwardedAsAPhoto) {
  namespace pics = quindrel::chat::photo::pictures;
  const auto png = pics::png(pics::marked(800, 600));
  // The answer comes back while the photo is still on its way. The own file is already complete on
  // disk, which is why it can be forwarded, unlike a received photo at half its progress.
  const Json photo = answer(send_upload("chat_send_photo", bob.key(), "ignored.png", command::Bytes(png)));
  EXPECT_EQ(photo["kind"], "IMAGE");
  const std::string cleo = unregistered_contact("Cleo");
  EXPECT_EQ(run("chat_forward", {{"keys", {cleo}}, {"from", bob.key()}, {"id", photo["id"]}}), "1");
  const auto at_cleo = lines_at_ann(cleo);
  ASSERT_EQ(at_cleo.size(), 1u);
  EXPECT_EQ(at_cleo[0].kind, Kind::IMAGE);
  EXPECT_TRUE(at_cleo[0].fwd);
}

TEST_F(ChatCommands, UploadHeadersAndNames) {
  // Spelled as UTF-8 bytes so that the expected names do not depend on the encoding of the source.
  const std::string euro = "\xE2\x82\xAC", replacement = "\xEF\xBF\xBD";
  // Only a complete escape of two hex digits is decoded, so "100%" and "%G1x" stay as they are,
  // and a plus sign is not a space. Decoded bytes that are not UTF-8 become the replacement
  // character. An empty value is still a name, and a decoded slash is kept, so whoever uses the
  // name as a file name has to make it fit.
  const struct {
    std::string value;
    std::optional<std::string> name;
  } names[] = {
      {"report%20final.pdf", "report final.pdf"},
      {"a%2Fb", "a/b"},
      {"100%", "100%"},
      {"%G1x", "%G1x"},
      {"%e2%82%ac", euro},
      {"%ff", replacement},
      {"a+b", "a+b"},
      {"", ""},
      {"caf\xC3\xA9", std::nullopt},  // raw UTF-8: no usable name
  };
  for (const auto& n : names) {
    command::Headers h;
    h.add("X-KEY", "k");
    h.add("X-Name", n.value);
    const command::Bytes body{1};
    const auto u = chats::upload(command::RawRequest{&body, &h});
    ASSERT_TRUE(u) << n.value;
    EXPECT_EQ(u->name, n.name) << n.value;
    // "k" is no valid key and is still passed on: reading the upload only takes the header, and
    // the conversation key is checked later by the command.
    EXPECT_EQ(u->key, "k");
  }
  command::Headers raw_key;
  // A header value with raw bytes beyond ASCII counts as no usable key, the same as a missing
  // header.
  raw_key.add("x-key", "caf\xC3\xA9");
  const command::Bytes body{1};
  EXPECT_EQ(chats::upload(command::RawRequest{&body, &raw_key}).error().kind, FK::NoSuchPerson);
  // The key is checked before the body.
  EXPECT_EQ(chats::upload(command::RawRequest{nullptr, &raw_key}).error().kind, FK::NoSuchPerson);
}

TEST_F(ChatCommands, FileUploadsAreCheckedInOrderAndAlwaysSendAFile) {
  const std::string stranger = nq::identity::Identity::generate().value().fingerprint().hex();
  const auto bytes = [](size_t n) { return command::Body(command::Bytes(n, 'x')); };
  const command::Body json_body(Json{{"key", "x"}});
  // The rows with two things wrong fix the order: no key and a JSON body answers NoSuchPerson, so
  // the key comes first. The size limit is inclusive, as 25,600,000 bytes are taken and one more
  // is TooLarge.
  const struct {
    std::optional<std::string> key, name;
    command::Body body;
    std::string answer;  // empty: a FILE line is recorded
  } cases[] = {
      {std::nullopt, "a.txt", bytes(3), fail("NoSuchPerson")},
      {std::nullopt, "a.txt", json_body, fail("NoSuchPerson")},
      {bob.key(), "a.txt", json_body, fail("Empty")},
      {bob.key(), std::nullopt, bytes(3), fail("Empty")},
      {bob.key(), "caf\xC3\xA9.txt", bytes(3), fail("Empty")},
      {"nope", "a.txt", bytes(3), fail("NoSuchPerson")},
      {stranger, "a.txt", bytes(3), fail("NotAContact")},
      {bob.key(), "a.txt", bytes(0), fail("Empty")},
      {bob.key(), "a.txt", bytes(25'600'001), fail("TooLarge")},
      {bob.key(), "big.bin", bytes(25'600'000), ""},
      {bob.key(), "", bytes(5), ""},
  };
  for (const auto& c : cases) {
    const std::string out = send_upload("chat_send_file", c.key, c.name, c.body);
    if (!c.answer.empty()) {
      EXPECT_EQ(out, c.answer) << c.name.value_or("<none>");
      continue;
    }
    // SENDING, not SENT: the command answers once the line is recorded and does not wait for the
    // bytes to go.
    const Json line = answer(out);
    EXPECT_EQ(line["kind"], "FILE");
    EXPECT_EQ(line["mine"], true);
    EXPECT_EQ(line["status"], "SENDING");
  }
  const auto at_bob = lines_at_ann(bob.key());
  // Of the eleven uploads only the two accepted ones left a line, so none of the refusals recorded
  // anything before failing.
  ASSERT_EQ(at_bob.size(), 2u);
  EXPECT_EQ(at_bob[0].text, "big.bin");
  // An empty name still sends a file, under the safe name.
  EXPECT_EQ(at_bob[1].kind, Kind::FILE);
  EXPECT_EQ(at_bob[1].text, "file");
  EXPECT_EQ(lines_at_ann(stranger).size(), 0u);
}

TEST_F(ChatCommands, PhotoUploadsArePreparedOrUnreadable) {
  namespace pics = quindrel::chat::photo::pictures;
  const auto png = pics::png(pics::marked(2000, 1000));
  const std::string text = "not a picture";
  // Unlike a file, an empty photo body is Unreadable and not Empty: Empty is for a JSON body,
  // while zero bytes are simply not a picture.
  const struct {
    std::optional<std::string> key;
    command::Body body;
    std::string answer;
  } cases[] = {
      {std::nullopt, command::Body(Json::object()), fail("NoSuchPerson")},
      {bob.key(), command::Body(Json::object()), fail("Empty")},
      {bob.key(), command::Body(command::Bytes(text.begin(), text.end())), fail("Unreadable")},
      {bob.key(), command::Body(command::Bytes{}), fail("Unreadable")},
      {"nope", command::Body(command::Bytes(png)), fail("NoSuchPerson")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(send_upload("chat_send_photo", c.key, std::nullopt, c.body), c.answer);
  EXPECT_EQ(lines_at_ann(bob.key()).size(), 0u);
  // The same picture that was refused for the malformed key is accepted for Bob, so the key alone
  // made the difference.
  const Json line = answer(send_upload("chat_send_photo", bob.key(), std::nullopt, command::Bytes(png)));
  EXPECT_EQ(line["kind"], "IMAGE");
  EXPECT_EQ(lines_at_ann(bob.key()).size(), 1u);
}

TEST_F(ChatCommands, DeletingLinesHereOrOnBothSides) {
  const auto del = [&](const std::string& key, const std::string& id, bool everyone) {
    return run("chat_delete", {{"key", key}, {"id", id}, {"everyone", everyone}});
  };
  // A received photo goes with its file.
  const ChatLine photo = record(Kind::IMAGE, false, 1.0f, 10);
  // The answer says whether a line went, so deleting the same id again gives false and not a
  // failure.
  EXPECT_EQ(del(bob.key(), photo.id, false), "true");
  EXPECT_FALSE(fs::exists(*photo.image));
  EXPECT_EQ(del(bob.key(), photo.id, false), "false");
  for (bool everyone : {false, true}) EXPECT_EQ(del("zz", photo.id, everyone), fail("NoSuchPerson"));

  // An upper-case key names the same conversation.
  const ChatLine text = record(Kind::TEXT, false, 1.0f);
  EXPECT_EQ(del(upper(bob.key()), text.id, false), "true");

  // The peer's line cannot go on both sides: nothing goes, nothing is sent.
  const ChatLine theirs = record(Kind::TEXT, false, 1.0f);
  EXPECT_EQ(del(bob.key(), theirs.id, true), "false");
  // The received photo and the text are gone by now, so the one line left is the peer's. The empty
  // queue at the server shows that Bob was not told of a deletion that did not happen.
  EXPECT_EQ(lines_at_ann(bob.key()).size(), 1u);
  EXPECT_EQ(server.queued(bob.self.uri()), 0u);

  // An own line: deleted at Bob's too.
  const std::string sent = result("chat_send", {{"key", bob.key()}, {"text", "oops"}})["lines"][0]["id"];
  // Bob takes the text first; his queue then holds only what the deletion sends.
  ASSERT_EQ(bob.take().size(), 1u);
  EXPECT_EQ(del(upper(bob.key()), sent, true), "true");
  EXPECT_EQ(bob.collect_kinds(), std::vector<std::string>{"del"});

  // With the network down it still goes here; Bob keeps his copy.
  const std::string kept = result("chat_send", {{"key", bob.key()}, {"text", "stays there"}})["lines"][0]["id"];
  ASSERT_EQ(bob.take().size(), 1u);
  server.fault("lookup", {500, {}, {}});
  EXPECT_EQ(del(bob.key(), kept, true), "true");
  // Cleared before Bob collects, so his empty queue means that no deletion was sent, not that he
  // could not be reached.
  server.clear_faults();
  EXPECT_FALSE(ann.history()->line_in(bob.key(), kept).value());
  EXPECT_TRUE(bob.history()->line_in(ann.key(), kept).value());
  EXPECT_TRUE(bob.collect().empty());
}

TEST_F(ChatCommands, TimerChangesAreStoredVersionedAndToldOnce) {
  const auto set = [&](const std::string& key, int64_t seconds) {
    return run("chat_set_timer", {{"key", key}, {"seconds", seconds}});
  };
  const auto timer = [&](const std::string& key) { return run("chat_timer", {{"key", key}}); };
  // The seconds in force (none stored, or a negative value read as 0): nothing at all.
  EXPECT_EQ(set(bob.key(), 0), "null");
  // Since -5 is read as 0 and 0 is in force, this is no change: no line, no version and nothing
  // sent.
  EXPECT_EQ(set(bob.key(), -5), "null");
  EXPECT_EQ(lines_at_ann(bob.key()).size(), 0u);
  EXPECT_EQ(set("zz", 30), fail("NoSuchPerson"));
  const std::string stranger = nq::identity::Identity::generate().value().fingerprint().hex();
  EXPECT_EQ(set(stranger, 30), fail("NotAContact"));
  EXPECT_EQ(timer(stranger), R"({"seconds":0,"version":0})");

  // Three changes: versions 1, 2, 3, each a SENT TIMER line and one "ttl" envelope. The
  // change answers the stored key whatever the case given, with the count and the screen.
  ASSERT_TRUE(bob.conversations->send_text(ann.key(), "unread one"));
  ann.take();
  // Drops the delivery receipt for the first text, so that the kinds collected after the loop are
  // the timer's alone.
  bob.collect();
  ASSERT_TRUE(ann.conversations->open(bob.key()));
  ASSERT_TRUE(bob.conversations->send_text(ann.key(), "unread two"));
  // Written straight into the store, since Ann never takes the second text. It gives the open
  // conversation a count other than 0, so the test can tell that a change reports the stored count
  // and leaves it alone.
  ASSERT_TRUE(ann.history()->store().set_unread(bob.key(), 2));
  // Switching the timer off is a change like the others: the 0 in the middle takes version 2 and
  // tells the peer too.
  const int64_t seconds[] = {3600, 0, 86400};
  for (int v = 1; v <= 3; ++v) {
    const Json change = Json::parse(set(v == 2 ? upper(bob.key()) : bob.key(), seconds[v - 1]));
    EXPECT_EQ(change["key"], bob.key());
    ASSERT_EQ(change["changed"].size(), 1u);
    EXPECT_EQ(change["changed"][0]["kind"], "TIMER");
    EXPECT_EQ(change["changed"][0]["status"], "SENT");
    EXPECT_EQ(change["changed"][0]["durationSec"], seconds[v - 1]);
    EXPECT_EQ(change["removed"], Json::array());
    EXPECT_EQ(change["unread"], 2);
    EXPECT_EQ(change["news"], false);
    EXPECT_EQ(change["timer"], (Json{{"seconds", seconds[v - 1]}, {"version", v}}));
    EXPECT_EQ(change["onScreen"], true);
  }
  // Repeating the seconds in force is not a change. It takes no version, so the next real one gets
  // 4, and it sends nothing, so Bob collects three envelopes for four calls.
  EXPECT_EQ(set(bob.key(), 86400), "null");
  EXPECT_EQ(bob.collect_kinds(), (std::vector<std::string>{"ttl", "ttl", "ttl"}));

  // Unreachable: the line FAILED, the timer already new.
  server.fault("lookup", {500, {}, {}});
  // The timer is stored whether or not the peer can be told; only the line's status shows that he
  // was not.
  const Json failed = Json::parse(set(bob.key(), 30));
  EXPECT_EQ(failed["changed"][0]["status"], "FAILED");
  EXPECT_EQ(timer(bob.key()), R"({"seconds":30,"version":4})");
  server.clear_faults();

  // The largest seconds store without overflow, and later lines' expiry saturates (checked
  // in a constant expression too, where an overflow would not compile).
  constexpr int64_t huge = int64_t{1} << 62;
  // Expiry is in milliseconds, so 2^62 seconds times 1000 is far beyond the largest int64, 2^63 -
  // 1, and must stop there instead of wrapping to a time in the past.
  static_assert(quindrel::chat::disappearing::expiry_of(1'700'000'000'000, huge) ==
                std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Json::parse(set(bob.key(), huge))["timer"]["seconds"], huge);
  const Json sent = result("chat_send", {{"key", bob.key()}, {"text", "forever, nearly"}});
  EXPECT_EQ(sent["lines"][0]["ttlSec"], huge);
  EXPECT_EQ(sent["lines"][0]["expireAtMs"], std::numeric_limits<int64_t>::max());

  // Deleting the conversation keeps its timer; a malformed key deletes nothing, and an
  // upper-case key names the same conversation.
  EXPECT_EQ(run("chat_delete_conversation", {{"key", "zz"}}), "null");
  EXPECT_FALSE(lines_at_ann(bob.key()).empty());
  // This local hides the helper function upper for the rest of the block, so the helper cannot be
  // called below this line.
  std::string upper = bob.key();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(run("chat_delete_conversation", {{"key", upper}}), "null");
  EXPECT_TRUE(lines_at_ann(bob.key()).empty());
  // Version 5 counts the changes that took effect: three in the loop, the one to 30 seconds and
  // the huge one. Deleting the conversation neither resets nor raises it.
  EXPECT_EQ(timer(bob.key()), "{\"seconds\":" + std::to_string(huge) + ",\"version\":5}");
}

}  // namespace
}  // namespace quindrel_desktop::chats::commands_test
