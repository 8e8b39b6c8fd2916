/*
 * Runs the backup commands end to end between two test installations: Ann, whose history the
 * fixture fills, and Bob, who starts with nothing. Each gets a Side, which registers the commands
 * on a dispatcher of its own and turns a command into a blocking call that returns the outcome.
 * Exports go from Ann's side into a temporary folder; the tests then read the file back, alter it
 * or repack it, and import it on Bob's side or again on Ann's. The fixture is built anew for each
 * test, so counts start from the same history and an empty export folder.
 */
#include "app/backup/backup.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>

#include "app/chats/chats.h"
#include "app/handle/recording_handle.h"
#include "app/people/placing/placing.h"
#include "quindrel/backup/labels.h"
#include "quindrel/backup/sealed.h"
#include "quindrel/conversations/test_installation.h"
#include "quindrel/transfer/transfer.h"

namespace quindrel_desktop::backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quindrel_desktop::commands::Bytes;
using quindrel_desktop::commands::Outcome;
using quindrel_desktop::commands::Dispatcher;
using quindrel_desktop::commands::Incoming;
using quindrel_desktop::commands::Responder;
using quindrel::chat::line::ChatLine;
using quindrel::chat::line::Kind;
using quindrel::chat::store::Direction;
using quindrel::conversations::testing::Installation;

// A file that cannot be opened yields empty bytes, not an error, so a missing file shows up in the
// comparison that follows.
Bytes slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

ChatLine line(const std::string& id, bool mine, const std::string& text, int64_t at_ms) {
  ChatLine l(id, mine, text, at_ms);
  // The extra microsecond makes the time no whole number of milliseconds: 1'700'000'000'000 ms
  // becomes 1'700'000'000'000'001 us.
  l.at_us = at_ms * 1000 + 1;
  l.ack = true;
  return l;
}

// One installation's side of the commands: its own handle (data folder) and dispatcher, the
// facade counting how often the engine was asked.
struct Side {
  // The callbacks capture `this` and read `folder` and `engine_error` when a command runs, so a
  // test can change either between two calls, and `folder` may be filled after the registration.
  Side(quindrel::runtime::Runtime& rt, Installation& inst, fs::path exports)
      : install(inst), app(rt, inst.dir.path()), dispatcher(app) {
    add_commands(
        dispatcher,
        [this](quindrel_desktop::handle::Handle&)
            -> asio::awaitable<chats::EngineResult<quindrel::conversations::Conversations>> {
          // Counted before the error is looked at, so a count of 0 shows that a command was
          // refused without asking for the engine at all.
          ++asked;
          if (engine_error) co_return std::unexpected(*engine_error);
          co_return install.conversations;
        },
        [this]() -> people::PlaceResult<fs::path> {
          // An empty path plays the user without an export folder.
          if (folder.empty())
            return nq::util::fail(people::PlaceFailure::NoFolder, std::string(people::kUnknownPath));
          return folder;
        });
    folder = std::move(exports);
  }
  Outcome call(std::string name, quindrel_desktop::commands::Body body,
               std::optional<std::string> code = std::nullopt) {
    Incoming c;
    c.name = std::move(name);
    c.window = "main";
    c.body = std::move(body);
    // No code and an empty code are different requests: the first sends no header, the second a
    // header with empty text.
    if (code) c.headers.add("code", *code);
    std::promise<Outcome> answer;
    auto got = answer.get_future();
    // The responder refers to the local promise; the get() below does not return until the outcome
    // has been stored in it.
    EXPECT_TRUE(dispatcher.dispatch(
        std::move(c), Responder("x", [&answer](Outcome o) { answer.set_value(std::move(o)); })));
    EXPECT_EQ(got.wait_for(60s), std::future_status::ready);
    // As the page reads it: text the core wrote goes out as it stands.
    Outcome out = got.get();
    // Errors pass through unparsed, so tests compare them directly with failure().
    if (out && quindrel_desktop::commands::is_written(*out))
      *out = Json::parse(quindrel_desktop::commands::answer_text(*out));
    return out;
  }
  // An export carries its code in the JSON body. An import's body is the file itself, so there the
  // code travels as a header.
  Outcome export_with(const std::string& code) {
    return call("backup_export", quindrel_desktop::commands::Json{{"code", code}});
  }
  Outcome import(const Bytes& file, std::optional<std::string> code) {
    return call("backup_import", file, std::move(code));
  }
  size_t lines() { return install.history()->store().load_all()->size(); }

  Installation& install;
  quindrel_desktop::handle::RecordingHandle app;
  Dispatcher dispatcher;
  fs::path folder;
  std::optional<quindrel::conversations::ChatFailure> engine_error;
  std::atomic<int> asked{0};
};

Json failure(std::string_view kind) { return quindrel_desktop::commands::failure(kind); }

class BackupCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ann's history: texts, a picture kept, a picture deleted, a disappearing line, a call.
    ASSERT_TRUE(ann.session->add_contact(cy, "Cy"));
    // The mark whose fate the import tests follow: kept from a sealed backup, dropped from a plain
    // archive.
    ASSERT_TRUE(ann.session->mark_verified(cy));
    auto h = ann.history();
    auto& s = h->store();
    const std::string& k = cy;
    const fs::path kept = ann.dir.path() / "kept.jpg";
    std::ofstream(kept, std::ios::binary) << "\xFF\xD8\xFF kept picture";
    ChatLine photo = line("1000000000000003", true, "", 1'700'000'002'000);
    photo.kind = Kind::IMAGE;
    photo.image = kept.string();
    // Its picture path names a file that is never created, as if the picture had been deleted
    // since.
    ChatLine lost = line("1000000000000004", false, "", 1'700'000'003'000);
    lost.kind = Kind::IMAGE;
    lost.image = (ann.dir.path() / "deleted.jpg").string();
    ChatLine gone = line("1000000000000005", true, "disappears", 1'700'000'004'000);
    // Makes this the disappearing line. The history holds five lines, while the export tests
    // expect four messages.
    gone.ttl = 3600;
    for (const auto& l : {line("1000000000000001", true, "hello", 1'700'000'000'000),
                          line("1000000000000002", false, "hi é", 1'700'000'001'000), photo, lost,
                          gone})
      ASSERT_TRUE(s.upsert(k, l));
    // The call's time is in microseconds, where line() takes milliseconds: it falls one second
    // after the last line.
    ASSERT_TRUE(s.insert_call({"c1", k, Direction::RECEIVED, 1'700'000'005'000'000, 61}));
  }

  // A third person, known to Ann only.
  const std::string cy = nq::identity::Fingerprint(std::array<uint8_t, 32>{7, 7, 7}).hex();
  // The order of these members matters: the installations are built on the server, and the sides
  // on the runtime and the installations, so each must be declared after what it uses. Destruction
  // runs the other way.
  nq::testing::RendezvousServer server;
  Installation ann{"identity_a.nqid", server};
  Installation bob{"identity_b.nqid", server};
  nq::testing::TempDir exports;
  quindrel::runtime::Runtime rt{{.workers = 2, .blocking = 2}};
  Side a{rt, ann, exports.path()};
  Side b{rt, bob, {}};
  const std::string code = quindrel::transfer::new_code();
};

TEST_F(BackupCommands, ExportOnOneImportOnTheOtherAndASecondImportAddsNothing) {
  // Lower case with other separators still names the same 20 characters.
  std::string typed;
  for (char c : code) typed += c == '-' ? ' ' : static_cast<char>(std::tolower(c));
  const Outcome out = a.export_with(typed);
  ASSERT_TRUE(out) << out.error().dump();
  const std::string date = people::today(rt.clock());
  const fs::path path = exports.path() / ("quindrel-" + date + ".backup");
  // The code comes back as it was typed, not in its dashed upper-case form.
  EXPECT_EQ(out->dump(), Json({{"path", path.string()},
                               {"code", typed},
                               {"messages", 4},
                               {"calls", 1},
                               {"contacts", 1}})
                             .dump());
  const Bytes file = slurp(path);
  EXPECT_EQ(b.call("backup_kind", file), Json("sealed"));

  // Opened with the original spelling although the export was given the other one, so both must
  // lead to the same key.
  const Outcome first = b.import(file, code);
  ASSERT_TRUE(first) << first.error().dump();
  EXPECT_EQ(first->dump(), R"({"messages":4,"calls":1,"contacts":1})");
  EXPECT_EQ(b.lines(), 4u);
  // Only the picture that was still there travelled, into the data folder's "images".
  const fs::path images = bob.dir.path() / "images";
  ASSERT_TRUE(fs::is_directory(images));
  EXPECT_EQ(std::distance(fs::directory_iterator(images), fs::directory_iterator()), 1);
  // The picture is stored under its message's id, not under its old name "kept.jpg".
  EXPECT_EQ(slurp(images / "1000000000000003.img"),
            Bytes({0xFF, 0xD8, 0xFF, ' ', 'k', 'e', 'p', 't', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e'}));
  // A sealed backup vouches for the mark it carries.
  ASSERT_EQ(bob.session->contacts().size(), 1u);
  EXPECT_TRUE(bob.session->contacts()[0].verified);

  // The lines and the call are already there, so both counts are 0 and the history stays at four
  // lines.
  const Outcome again = b.import(file, typed);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("messages"), 0);
  EXPECT_EQ(again->at("calls"), 0);
  EXPECT_EQ(b.lines(), 4u);
}

TEST_F(BackupCommands, SameDayExportsTakeTheNextNamesAndOpenOnlyWithTheirOwnCode) {
  std::vector<std::string> codes;
  std::vector<fs::path> paths;
  for (int i = 0; i < 3; ++i) {
    codes.push_back(quindrel::transfer::new_code());
    const Outcome out = a.export_with(codes.back());
    ASSERT_TRUE(out) << out.error().dump();
    paths.emplace_back(out->at("path").get<std::string>());
  }
  const std::string stem = "quindrel-" + people::today(rt.clock());
  // The first name of a day has no number; the next ones count from 2.
  EXPECT_EQ(paths[0].filename(), stem + ".backup");
  EXPECT_EQ(paths[1].filename(), stem + "-2.backup");
  EXPECT_EQ(paths[2].filename(), stem + "-3.backup");
  // Tries every file with every code: of the nine pairs, the three with i == j must open and the
  // other six must not.
  for (size_t i = 0; i < 3; ++i)
    for (size_t j = 0; j < 3; ++j)
      EXPECT_EQ(quindrel::backup::open(slurp(paths[i]), codes[j]).has_value(), i == j) << i << j;
}

TEST_F(BackupCommands, ExportRefusals) {
  // 19 characters of the alphabet: refused before the engine is asked.
  EXPECT_EQ(a.export_with(code.substr(0, code.size() - 1)).error(), failure("WrongCode"));
  EXPECT_EQ(a.export_with("").error(), failure("WrongCode"));
  EXPECT_EQ(a.asked.load(), 0);

  // The detail the page gets is the failure written out, with the kind around the quoted message.
  a.engine_error = {quindrel::conversations::ChatFailure::Kind::Unavailable, "no network"};
  EXPECT_EQ(a.export_with(code).error(),
            quindrel_desktop::commands::failure("Unavailable", "Unavailable(\"no network\")"));
  // Cleared so that the next exports get past the engine and reach the folder checks.
  a.engine_error.reset();

  a.folder.clear();
  EXPECT_EQ(a.export_with(code).error(),
            quindrel_desktop::commands::failure("NotSaved", "unknown path"));
  // The system's own text for a missing folder is expected, so it is asked for here instead of
  // being spelled out.
  a.folder = exports.path() / "not-there";
  EXPECT_EQ(a.export_with(code).error(),
            quindrel_desktop::commands::failure(
                "NotSaved", std::error_code(ENOENT, std::system_category()).message()));
  // No refusal left a file behind, and the missing "not-there" was not created either.
  EXPECT_TRUE(fs::is_empty(exports.path()));
}

TEST_F(BackupCommands, ImportRefusalsAddNothing) {
  const Outcome out = a.export_with(code);
  ASSERT_TRUE(out);
  const Bytes file = slurp(out->at("path").get<std::string>());
  // Guards the edits below: the header bytes they change must exist, and cutting 20 bytes must
  // still leave more than 20 after the header.
  ASSERT_GT(file.size(), quindrel::backup::kHeaderSize + 40);
  Bytes cut(file.begin(), file.end() - 20);  // inside its last (only) segment
  Bytes newer = file;
  // The rest of the file and the code are right, so the version byte alone must cause the refusal.
  newer[4] = quindrel::backup::kVersion + 1;
  Bytes bent = file;
  bent[10] ^= 1;  // the salt: another key, the check value fails

  struct Case {
    const char* what;
    quindrel_desktop::commands::Body body;
    std::optional<std::string> code;
    Json want;
  };
  const Case cases[] = {
      {"three bytes", Bytes{'Q', 'L', 'B'}, code, failure("NotABackup")},
      {"a JSON body", Json::object(), code, failure("NotABackup")},
      {"no code header", file, std::nullopt, failure("WrongCode")},
      {"an empty code", file, "", failure("WrongCode")},
      {"a code that is not text", file, code + "\x01", failure("WrongCode")},
      {"another code", file, quindrel::transfer::new_code(), failure("WrongCode")},
      {"cut in its last segment", cut, code, failure("Damaged")},
      {"a later version", newer, code, failure("TooNew")},
      {"a changed header", bent, code, failure("WrongCode")},
  };
  // Uses call() because import() takes bytes only, and one of the bodies is JSON.
  for (const Case& c : cases) {
    const Outcome r = b.call("backup_import", c.body, c.code);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what;
  }
  EXPECT_EQ(b.lines(), 0u);
  EXPECT_TRUE(bob.session->contacts().empty());
  // Telling the kind does not fail on foreign input: it answers "unknown" where an import would
  // refuse.
  EXPECT_EQ(b.call("backup_kind", Bytes{'Q', 'L', 'B'}), Json("unknown"));
  EXPECT_EQ(b.call("backup_kind", Json::object()), Json("unknown"));
}

// A plain archive made with the zip program from a decoded backup: imported without a code,
// its contacts unverified, and a contact already there keeps its own mark.
TEST_F(BackupCommands, APlainArchiveImportsWithoutTheVerifiedMark) {
  const Outcome out = a.export_with(code);
  ASSERT_TRUE(out);
  auto zip = quindrel::backup::open(slurp(out->at("path").get<std::string>()), code);
  ASSERT_TRUE(zip);
  nq::testing::TempDir work;
  {
    // The temporary stream ends with the statement, which flushes and closes the file before the
    // shell command reads it.
    std::ofstream(work / "decoded.zip", std::ios::binary)
        .write(reinterpret_cast<const char*>(zip->data()), static_cast<std::streamsize>(zip->size()));
  }
  // Unpacks and packs again with -0, which stores the entries uncompressed. The steps are chained
  // with &&, so a failure in one of them gives a non-zero status below.
  const std::string cmd = "cd '" + work.str() + "' && mkdir x && cd x && unzip -q ../decoded.zip" +
                          " && zip -q -r -0 ../plain.zip quindrel.txt images";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const Bytes plain = slurp(work / "plain.zip");
  EXPECT_EQ(b.call("backup_kind", plain), Json("plain"));

  // An empty code does for a plain archive, and so does none at all, as in Ann's import below.
  const Outcome r = b.import(plain, "");
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(r->dump(), R"({"messages":4,"calls":1,"contacts":1})");
  ASSERT_EQ(bob.session->contacts().size(), 1u);
  EXPECT_EQ(bob.session->contacts()[0].key, cy);
  EXPECT_FALSE(bob.session->contacts()[0].verified);

  // Ann already knows Cy as verified: the plain archive leaves her mark alone.
  EXPECT_TRUE(a.import(plain, std::nullopt));
  ASSERT_EQ(ann.session->contacts().size(), 1u);
  EXPECT_TRUE(ann.session->contacts()[0].verified);
}

// More pictures than a ZIP without ZIP64 holds: the archive writer throws inside the job,
// and the command still answers, with the job's failure as its detail.
TEST_F(BackupCommands, AnExportWhoseJobThrowsAnswersUnavailable) {
  {
    auto h = ann.history();
    auto& s = h->store();
    // One transaction around the whole loop, so that tens of thousands of lines are not committed
    // one by one.
    ASSERT_TRUE(s.connection().exec("BEGIN"));
    // These pictures come on top of the fixture's own and of quindrel.txt, which takes the archive
    // over the limit. They share one file on disk, but each line's picture is an entry of its own.
    for (size_t i = 0; i < quindrel::backup::kMaxEntries; ++i) {
      char id[17];
      // Sixteen hex digits and the terminator fill the 17 bytes. For i = 255 the id is
      // 20000000000000ff; the leading 2 keeps these ids apart from the fixture's, which start with
      // 1.
      std::snprintf(id, sizeof id, "%016zx", 0x2000000000000000 + i);
      ChatLine photo = line(id, true, "", 1'700'000'010'000 + static_cast<int64_t>(i));
      photo.kind = Kind::IMAGE;
      photo.image = (ann.dir.path() / "kept.jpg").string();
      ASSERT_TRUE(s.upsert(cy, photo));
    }
    ASSERT_TRUE(s.connection().exec("COMMIT"));
  }
  const Outcome out = a.export_with(code);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), quindrel_desktop::commands::failure(
                             "Unavailable",
                             "the backup job failed: zip: over 65,535 entries needs ZIP64"));
  // The archive is made before anything is written to the folder, so the throw leaves no partial
  // file.
  EXPECT_TRUE(fs::is_empty(exports.path()));
}

TEST_F(BackupCommands, CodesAreFreshAndWellFormed) {
  const Outcome c1 = b.call("backup_code", Json(nullptr));
  const Outcome c2 = b.call("backup_code", Json(nullptr));
  ASSERT_TRUE(c1 && c2);
  EXPECT_NE(*c1, *c2);
  EXPECT_TRUE(quindrel::transfer::plausible_code(c1->get<std::string>()));
  // The 20 characters of the code and four separators.
  EXPECT_EQ(c1->get<std::string>().size(), 24u);
}

}  // namespace
}  // namespace quindrel_desktop::backup
