// The identity commands against gnome-keyring on a private bus: export on one data folder,
// import into another, and what does not import.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>

#include "app/handle/recording_handle.h"
#include "app/people/commands/commands.h"
#include "app/people/placing/placing.h"
#include "quindrel/transfer/transfer.h"
#include "tests/fixtures/secret_service.h"
#include "tests/support/temp_dir.h"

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

Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every file under a folder with its bytes: "nothing changed" is this, before and after.
std::map<std::string, Bytes> snapshot(const fs::path& folder) {
  std::map<std::string, Bytes> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = read_bytes(e.path());
  return out;
}

// One data folder with its own people service and commands; exports go to `exports`, and an
// import or a start over seals with what `sealer` makes.
struct Computer {
  Computer(quindrel::runtime::Runtime& rt, fs::path exports_to,
           SealerMaker sealer = keystore_sealer())
      : app(rt, dir.path()), people(std::make_shared<People>(dir.path(), rt)), dispatcher(app),
        exports(std::move(exports_to)) {
    add_commands(
        dispatcher,
        [this](quindrel_desktop::handle::Handle&) -> asio::awaitable<SessionResult> {
          auto s = co_await people->session();
          if (!s) co_return std::unexpected(s.error().value());
          co_return *s;
        },
        [](quindrel_desktop::handle::Handle&) { return std::optional<Running>(); },
        [this]() -> PlaceResult<fs::path> {
          if (exports.empty()) return nq::util::fail(PlaceFailure::NoFolder, std::string(kUnknownPath));
          return exports;
        },
        [this](quindrel_desktop::handle::Handle&) { return people->data_dir(); }, std::move(sealer));
  }
  // Starts a call; the future gives its one answer.
  std::future<Outcome> start(std::string name, Body body,
                             std::optional<std::string> code = std::nullopt) {
    Incoming c;
    c.name = std::move(name);
    c.window = "main";
    c.body = std::move(body);
    if (code) c.headers.add("code", *code);
    auto answer = std::make_shared<std::promise<Outcome>>();
    auto got = answer->get_future();
    EXPECT_TRUE(dispatcher.dispatch(
        std::move(c), Responder("x", [answer](Outcome o) { answer->set_value(std::move(o)); })));
    return got;
  }
  Outcome call(std::string name, Body body = Json::object(),
               std::optional<std::string> code = std::nullopt) {
    auto got = start(std::move(name), std::move(body), std::move(code));
    EXPECT_EQ(got.wait_for(60s), std::future_status::ready);
    // As the page reads it: text the core wrote goes out as it stands.
    Outcome out = got.get();
    if (out && quindrel_desktop::commands::is_written(*out))
      *out = Json::parse(quindrel_desktop::commands::answer_text(*out));
    return out;
  }
  std::string key() {
    const Outcome me = call("me");
    EXPECT_TRUE(me) << me.error().dump();
    return me ? me->at("key").get<std::string>() : "";
  }

  nq::testing::TempDir dir;
  quindrel_desktop::handle::RecordingHandle app;
  std::shared_ptr<People> people;
  Dispatcher dispatcher;
  fs::path exports;
};

Json kind(std::string_view k) { return quindrel_desktop::commands::failure(k); }

// GLib keeps its first session bus for the whole process: one keyring for every case.
class IdentityCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keyring_ = new nq::testing::SecretServiceFixture; }
  static void TearDownTestSuite() {
    delete keyring_;
    keyring_ = nullptr;
  }
  void SetUp() override {
    if (!keyring_->reachable()) GTEST_SKIP() << "another keyring was started in this process";
  }

  static nq::testing::SecretServiceFixture* keyring_;
  nq::testing::TempDir exports;
  quindrel::runtime::Runtime rt{{.workers = 2, .blocking = 3}};
  Computer a{rt, exports.path()};
  Computer b{rt, exports.path()};
};
nq::testing::SecretServiceFixture* IdentityCommands::keyring_ = nullptr;

TEST_F(IdentityCommands, ExportOnOneImportOnTheOtherTakesEffectAfterTheRestart) {
  const std::string ka = a.key(), kb = b.key();
  ASSERT_FALSE(ka.empty());
  ASSERT_NE(ka, kb);

  // Two exports in a day: the plain name, then -2, each under a code of its own.
  const Outcome first = a.call("identity_export");
  const Outcome second = a.call("identity_export");
  ASSERT_TRUE(first && second) << (first ? second : first).error().dump();
  const std::string stem = "quindrel-identity-" + today(rt.clock());
  EXPECT_EQ(first->begin().key(), "path");
  EXPECT_EQ(fs::path(first->at("path").get<std::string>()), exports.path() / (stem + ".zip"));
  EXPECT_EQ(fs::path(second->at("path").get<std::string>()), exports.path() / (stem + "-2.zip"));
  const std::string code1 = first->at("code"), code2 = second->at("code");
  EXPECT_NE(code1, code2);
  const Bytes file1 = read_bytes(first->at("path").get<std::string>());
  const Bytes file2 = read_bytes(second->at("path").get<std::string>());
  EXPECT_TRUE(quindrel::transfer::open(file2, code2));
  EXPECT_EQ(quindrel::transfer::open(file1, code2).error(), quindrel::transfer::OpenError::WrongCode);

  const Outcome imported = b.call("identity_import", file1, code1);
  ASSERT_TRUE(imported) << imported.error().dump();
  EXPECT_EQ(*imported, Json(nullptr));
  // The running session keeps the old identity until the restart.
  EXPECT_EQ(b.key(), kb);
  EXPECT_TRUE(b.call("contacts"));
  Incoming restart;
  restart.name = "app_restart";
  restart.body = Json(nullptr);
  EXPECT_TRUE(b.dispatcher.dispatch(std::move(restart), Responder("x", [](Outcome) {})));
  EXPECT_EQ(b.app.calls(), std::vector<std::string>{"restart"});

  // The next run opens A's identity from B's folder.
  auto next = std::make_shared<People>(b.dir.path(), rt);
  auto opened = rt.block_on(next->session());
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_EQ((*opened)->fingerprint().hex(), ka);
}

TEST_F(IdentityCommands, WhatDoesNotImportChangesNothing) {
  const Outcome out = a.call("identity_export");
  ASSERT_TRUE(out);
  const Bytes file = read_bytes(out->at("path").get<std::string>());
  const std::string code = out->at("code");
  (void)b.key();  // B's own vault exists
  const auto before = snapshot(b.dir.path());

  // A ZIP with the readme and no sealed identity, made by the zip program.
  nq::testing::TempDir work;
  std::ofstream(work / "README.txt") << quindrel::transfer::kReadme;
  ASSERT_EQ(std::system(("cd '" + work.str() + "' && zip -q x.zip README.txt").c_str()), 0);
  Bytes random(4096);
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(i * 131 + 7);

  struct Case {
    const char* what;
    Body body;
    std::optional<std::string> code;
    Json want;
  };
  const Case cases[] = {
      {"another code", file, quindrel::transfer::new_code(), kind("WrongCode")},
      {"no code header", file, std::nullopt, kind("WrongCode")},
      {"a code that is not header text", file, code + "\x7f", kind("WrongCode")},
      {"a random file", random, code, kind("NotAnExport")},
      {"a ZIP without the identity", read_bytes(work / "x.zip"), code, kind("NotAnExport")},
      {"a JSON body", Json::object(), code, kind("NotAnExport")},
  };
  for (const Case& c : cases) {
    const Outcome r = b.call("identity_import", c.body, c.code);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what;
  }
  EXPECT_EQ(snapshot(b.dir.path()), before);

  // A vault that opens is not set aside.
  const Outcome over = b.call("identity_start_over");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().at("kind"), "NotSaved");
  EXPECT_EQ(snapshot(b.dir.path()), before);
}

TEST_F(IdentityCommands, ExportsAtOnceWriteTwoFilesEachOpeningWithItsOwnCode) {
  (void)a.key();
  auto one = a.start("identity_export", Json::object());
  auto two = a.start("identity_export", Json::object());
  ASSERT_EQ(one.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(two.wait_for(60s), std::future_status::ready);
  const Outcome x = one.get(), y = two.get();
  ASSERT_TRUE(x && y);
  ASSERT_NE(x->at("path"), y->at("path"));
  for (const Outcome* o : {&x, &y})
    EXPECT_TRUE(quindrel::transfer::open(read_bytes((*o)->at("path").get<std::string>()),
                                         (*o)->at("code").get<std::string>()));
}

// A credential store whose library throws inside the job: the command still answers.
TEST_F(IdentityCommands, AJobThatThrowsAnswersNotSaved) {
  const Outcome out = a.call("identity_export");
  ASSERT_TRUE(out) << out.error().dump();
  const Bytes file = read_bytes(out->at("path").get<std::string>());
  Computer c(rt, exports.path(), []() -> std::unique_ptr<quindrel::vault::Sealer> {
    throw std::runtime_error("the credential store went away");
  });
  const Json want = quindrel_desktop::commands::failure(
      "NotSaved", Json("the job failed: the credential store went away"));
  EXPECT_EQ(c.call("identity_import", file, out->at("code").get<std::string>()).error(), want);
  EXPECT_EQ(c.call("identity_start_over").error(), want);
  EXPECT_TRUE(fs::is_empty(c.dir.path()));
}

TEST_F(IdentityCommands, AnExportWithNoFolderSaysUnknownPath) {
  a.exports.clear();
  EXPECT_EQ(a.call("identity_export").error(),
            quindrel_desktop::commands::failure("NotSaved", Json("unknown path")));
  EXPECT_TRUE(fs::is_empty(exports.path()));
}

}  // namespace
}  // namespace quindrel_desktop::people
