// Faults injected into two installations of the engine while lines flow both ways, each
// installation a process of its own over its own data folder: kills (SIGKILL) of either
// side at random moments, a full disk at one side, the relay killed and started again with
// its memory gone. Every line a sender shows as gone out (SENT, DELIVERED or READ) must be
// shown on the other side, once. QUINDREL_FAULT_KILLS sets the number of kills (a few by
// default); the figures are printed and recorded as test properties.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "app/chats/chats.h"
#include "app/handle/recording_handle.h"
#include "app/people/people.h"
#include "quindrel/credentials/memory_store.h"
#include "quindrel/keystore/keystore.h"
#include "quindrel/protect/protect.h"
#include "tests/fixtures/rendezvous_server.h"
#include "tests/fixtures/tls_pki.h"
#include "tests/support/eventually.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_dir.h"

namespace quindrel_desktop::chats {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nq::testing::eventually;

std::string slurp_text(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Written whole or not at all, so a reader never sees half of it.
void put_text(const fs::path& p, const std::string& text) {
  const fs::path tmp = p.string() + ".part";
  std::ofstream(tmp) << text;
  fs::rename(tmp, p);
}

// The relay in a process of its own, on a fixed port and certificate: a restart keeps its
// address and pin and loses everything it held.
struct Relay {
  explicit Relay(const nq::testing::TestPki& pki, const fs::path& folder) : pki(pki), dir(folder) {
    start(0);
    port = static_cast<uint16_t>(std::stoul(slurp_text(dir / "port")));
  }
  ~Relay() { stop(); }
  void start(uint16_t on) {
    fs::remove(dir / "port");
    pid = ::fork();
    if (pid == 0) {
      nq::testing::RendezvousServer::Options o;
      o.cert_file = pki.pem("server");
      o.key_file = pki.key("server");
      o.port = on;
      o.wait_limit = 2s;
      {
        nq::testing::RendezvousServer server(o);
        put_text(dir / "url", server.url());
        put_text(dir / "pin", server.pin());
        put_text(dir / "fleet_key", server.fleet_key());
        put_text(dir / "port", std::to_string(server.port()));
        for (;;) ::pause();
      }
    }
    EXPECT_TRUE(eventually([&] { return fs::exists(dir / "port"); }, 20s, 50ms));
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  void restart() {
    stop();
    start(port);
  }
  const nq::testing::TestPki& pki;
  fs::path dir;
  pid_t pid = -1;
  uint16_t port = 0;
};

// When a side kills itself (SIGKILL, once over all its runs): never, at the moment its first
// send returns a line shown as SENT, or the moment the first of the peer's lines is shown.
enum class Dies { Never, AfterASend, WhenShown };

// A handle whose side dies the moment a line of the peer reaches the page, having noted
// its text in "shown-at-death".
class DyingHandle : public quindrel_desktop::handle::RecordingHandle {
 public:
  DyingHandle(quindrel::runtime::Runtime& rt, const fs::path& dir, bool dies)
      : RecordingHandle(rt, dir), dir_(dir), dies_(dies) {}
  bool emit(std::string_view event, quindrel_desktop::handle::Json payload) override {
    if (dies_ && event == "chat-change" && payload.contains("changed"))
      for (const auto& l : payload["changed"])
        if (l.value("mine", true) == false && l.value("kind", "") == "TEXT") {
          put_text(dir_ / "shown-at-death", l.value("text", ""));
          ::kill(::getpid(), SIGKILL);
        }
    return RecordingHandle::emit(event, std::move(payload));
  }

 private:
  fs::path dir_;
  bool dies_;
};

// One installation: the real engine (inbox, journal, consumer, resend loop) on the real
// clock in a child process, sending `lines` numbered texts to the other one, a random
// short pause apart. Each start goes on after the last number it tried.
struct Side {
  Side(std::string name, fs::path dir, fs::path relay, fs::path peer_dir, int lines, int pause_ms)
      : name(std::move(name)), dir(std::move(dir)), relay(std::move(relay)),
        peer_dir(std::move(peer_dir)), lines(lines), pause_ms(pause_ms) {
    // The keystore outlives every run of the side: the child inherits it made.
    (void)quindrel::keystore::KeystoreSealer(keys, "identity-vault").seal(std::vector<uint8_t>(8));
    (void)quindrel::protect::Protect::load(*keys);
  }
  ~Side() { kill(); }

  void start() {
    pid = ::fork();
    if (pid != 0) return;
    try {
      run();
    } catch (...) {
    }
    ::_exit(0);
  }
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  std::string uri() const { return slurp_text(dir / "me"); }
  size_t refused() const {
    std::ifstream in(relay.parent_path() / (name + "-refused"));
    size_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }
  bool done_sending() const { return fs::exists(dir / "sent-all"); }

  // Whether the side killed itself since the last look; it is started again then.
  bool died() {
    if (pid <= 0 || ::waitpid(pid, nullptr, WNOHANG) != pid) return false;
    pid = -1;
    return true;
  }
  bool dies_now() const { return dies != Dies::Never && !fs::exists(dir / "died"); }

  void run() {
    quindrel::runtime::Runtime rt;
    const bool dying = dies_now();
    if (dying) put_text(dir / "died", "");
    DyingHandle app(rt, dir, dying && dies == Dies::WhenShown);
    auto people = std::make_shared<people::People>(dir, rt, [k = keys] {
      return std::make_unique<quindrel::keystore::KeystoreSealer>(k, "identity-vault");
    });
    quindrel::fleet::Endpoint e(slurp_text(relay / "url"));
    e.pin = slurp_text(relay / "pin");
    Seams seams;
    seams.deployment = quindrel::fleet::Deployment{slurp_text(relay / "fleet_key"), {e}};
    seams.audio = [] { return std::make_shared<quindrel::calls::service::NoAudio>(); };
    seams.nearby.bus = "unix:path=" + (dir / "no-bus").string();
    seams.credentials = keys;
    seams.lan = false;
    auto chats = std::make_shared<Chats>(dir, std::move(seams));
    app.manage(people);
    app.manage(chats);
    auto session = rt.block_on(people->session());
    if (!session) ::_exit(3);
    put_text(dir / "me", (*session)->identity()->identity.fingerprint().uri());
    auto c = rt.block_on(chats->conversations(app));
    if (!c) ::_exit(4);
    while (!fs::exists(peer_dir / "me")) std::this_thread::sleep_for(20ms);
    const std::string peer_uri = slurp_text(peer_dir / "me");
    (void)(*session)->add_contact(peer_uri, "peer");
    const auto peer = nq::identity::Fingerprint::parse(peer_uri);
    if (!peer) ::_exit(5);
    // Numbers are never tried twice: a line cut short by a kill is the engine's to resend.
    int next = 0;
    if (fs::exists(dir / "tried")) next = std::stoi(slurp_text(dir / "tried")) + 1;
    std::mt19937 rng(static_cast<unsigned>(::getpid()));
    for (int i = next; i < lines; ++i) {
      put_text(dir / "tried", std::to_string(i));
      const std::string text = name + " " + std::to_string(i);
      auto sent = (*c)->send_text(peer->hex(), text);
      // Refused, so never shown as sent (b's disk full): noted beside the relay's folder,
      // on a disk with room.
      if (!sent || sent->lines.empty())
        std::ofstream(relay.parent_path() / (name + "-refused"), std::ios::app) << text << "\n";
      if (dying && dies == Dies::AfterASend && sent && !sent->lines.empty() &&
          sent->lines.back().status == quindrel::chat::line::Status::SENT) {
        put_text(dir / "sent-at-death", text);
        ::kill(::getpid(), SIGKILL);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % pause_ms));
    }
    put_text(dir / "sent-all", "");
    for (;;) ::pause();
  }

  std::string name;
  fs::path dir, relay, peer_dir;
  int lines, pause_ms;
  Dies dies = Dies::Never;
  std::shared_ptr<quindrel::credentials::MemoryStore> keys =
      std::make_shared<quindrel::credentials::MemoryStore>();
  pid_t pid = -1;
};

// Own lines shown as gone out, and the texts of the peer's lines with how often each is
// held, read from a side's chat database beside the running engine.
struct Held {
  std::set<std::string> sent;
  size_t going = 0;  // own lines still SENDING or FAILED
  std::map<std::string, int> theirs;
};
Held read_db(const fs::path& dir) {
  Held h;
  sqlite3* db = nullptr;
  const std::string path = (dir / "quindrel.db").string();
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return h;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT mine, text, status FROM messages WHERE kind = 'TEXT'", -1,
                         &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      const bool mine = sqlite3_column_int(st, 0) != 0;
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      const auto* s = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
      const std::string text = t ? t : "", status = s ? s : "";
      if (!mine)
        ++h.theirs[text];
      else if (status == "SENT" || status == "DELIVERED" || status == "READ")
        h.sent.insert(text);
      else
        ++h.going;
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return h;
}

struct Figures {
  size_t sent = 0, arrived = 0, doubled = 0;
};
Figures compare(const Held& from, const Held& to) {
  Figures f;
  f.sent = from.sent.size();
  for (const auto& text : from.sent) {
    auto it = to.theirs.find(text);
    if (it == to.theirs.end()) continue;
    ++f.arrived;
    if (it->second > 1) ++f.doubled;
  }
  return f;
}

TEST(Faults, EveryLineShownAsSentArrivesOnceThroughKillsAFullDiskAndARestartedRelay) {
  if (!::getenv("QUINDREL_ISOLATED")) GTEST_SKIP() << "runs inside scripts/isolated";
  const char* wanted = ::getenv("QUINDREL_FAULT_KILLS");
  const int kills = wanted ? std::max(1, std::atoi(wanted)) : 4;
  nq::testing::TestPki pki;
  nq::testing::TempDir top;
  fs::create_directories(top / "relay");
  fs::create_directories(top / "a");
  nq::testing::SmallDisk disk_b(16 * 1024);
  ASSERT_TRUE(disk_b.mounted());
  Relay relay(pki, top / "relay");
  Side a("a", top / "a", top / "relay", disk_b.path(), 150, 60);
  Side b("b", disk_b.path(), top / "relay", top / "a", 12, 600);
  a.start();
  b.start();
  ASSERT_TRUE(eventually([&] { return fs::exists(a.dir / "me") && fs::exists(b.dir / "me"); },
                         60s, 50ms));

  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  for (int k = 0; k < kills; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 1500));
    Side& victim = rng() % 2 ? a : b;
    victim.kill();
    victim.start();
  }
  // A full disk at b while a goes on sending, then room again.
  disk_b.fill();
  std::this_thread::sleep_for(3s);
  disk_b.free();
  // The relay forgets everything, the registrations too.
  relay.restart();

  Figures ab, ba;
  const bool whole = eventually(
      [&] {
        if (!a.done_sending() || !b.done_sending()) return false;
        const Held ha = read_db(a.dir), hb = read_db(b.dir);
        ab = compare(ha, hb);
        ba = compare(hb, ha);
        // Every line stored gone out (a line a kill cut short before it was stored was
        // never shown), and every one of them arrived.
        return ha.going == 0 && hb.going == 0 && ab.arrived == ab.sent && ba.arrived == ba.sent;
      },
      // A line lost on its way in is mended by the first repeat, some two and a half minutes
      // after it went, later on a loaded machine; within the ten minutes ctest gives it.
      std::chrono::seconds(wanted ? 600 : 480), 50ms);
  a.kill();
  b.kill();
  std::printf("fault trials: %d kills; a to b: %zu sent, %zu arrived, %zu doubled; "
              "b to a: %zu sent, %zu arrived, %zu doubled\n",
              kills, ab.sent, ab.arrived, ab.doubled, ba.sent, ba.arrived, ba.doubled);
  ::testing::Test::RecordProperty("kills", kills);
  ::testing::Test::RecordProperty("sent", static_cast<int>(ab.sent + ba.sent));
  ::testing::Test::RecordProperty("arrived", static_cast<int>(ab.arrived + ba.arrived));
  EXPECT_TRUE(whole) << "not every line shown as sent arrived";
  EXPECT_EQ(ab.arrived, ab.sent);
  EXPECT_EQ(ba.arrived, ba.sent);
  // A kill may cut short the one line being written, before it was stored or shown; a
  // full disk refuses a line, which is then never shown as sent.
  EXPECT_GE(ab.sent + static_cast<size_t>(kills) + a.refused(), 150u);
  EXPECT_GE(ba.sent + static_cast<size_t>(kills) + b.refused(), 12u);
  std::printf("refused on the full disk: a %zu, b %zu\n", a.refused(), b.refused());
  EXPECT_EQ(ab.doubled + ba.doubled, 0u);
}

// Each side dies once at the worst moment: the sender the moment its send returns a line
// shown as SENT, the receiver the moment the first line of the peer is shown. Started
// again, neither has lost what it showed.
TEST(Faults, WhatASideShowedOutlivesItsDeathTheMomentAfter) {
  if (!::getenv("QUINDREL_ISOLATED")) GTEST_SKIP() << "runs inside scripts/isolated";
  nq::testing::TestPki pki;
  nq::testing::TempDir top;
  for (const char* d : {"relay", "a", "b"}) fs::create_directories(top / d);
  Relay relay(pki, top / "relay");
  Side a("a", top / "a", top / "relay", top / "b", 20, 200);
  Side b("b", top / "b", top / "relay", top / "a", 3, 400);
  a.dies = Dies::AfterASend;
  b.dies = Dies::WhenShown;
  a.start();
  b.start();

  Figures ab, ba;
  Held ha, hb;
  const bool whole = eventually(
      [&] {
        for (Side* s : {&a, &b})
          if (s->died()) s->start();
        if (!a.done_sending() || !b.done_sending()) return false;
        if (!fs::exists(a.dir / "sent-at-death") || !fs::exists(b.dir / "shown-at-death"))
          return false;
        ha = read_db(a.dir);
        hb = read_db(b.dir);
        ab = compare(ha, hb);
        ba = compare(hb, ha);
        return ha.going == 0 && hb.going == 0 && ab.arrived == ab.sent && ba.arrived == ba.sent;
      },
      std::chrono::seconds(300), 50ms);
  a.kill();
  b.kill();
  EXPECT_TRUE(whole) << "not every line shown as sent arrived";
  const std::string last_sent = slurp_text(a.dir / "sent-at-death");
  const std::string last_shown = slurp_text(b.dir / "shown-at-death");
  EXPECT_TRUE(ha.sent.contains(last_sent)) << last_sent << " is still shown as sent";
  EXPECT_EQ(hb.theirs[last_sent], 1) << last_sent << " arrived once";
  EXPECT_EQ(hb.theirs[last_shown], 1) << last_shown << " is still shown";
  EXPECT_EQ(ab.doubled + ba.doubled, 0u);
}

}  // namespace
}  // namespace quindrel_desktop::chats
