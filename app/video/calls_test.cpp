// Two binding calls over UDP on loopback, each side with its video session, the synthetic
// camera, x264 and libavcodec. Both sides live in one process, so they share the lens,
// the screens and the current-session slot, as two windows of one program would not.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/video/session.h"
#include "app/video/test_support.h"
#include "media/mf/seam.h"
#include "nq/call.h"
#include "nq/identity.h"
#include "tests/support/eventually.h"

namespace quindrel_desktop::video {
namespace {

using namespace std::chrono_literals;
using nq::call::Call;
using nq::identity::Identity;
using nq::testing::eventually;

// Each session gets this same text; it is not built from the calls' real ports, which
// ephemeral_udp_port() picks.
constexpr std::string_view kPair = "host 127.0.0.1:40000 -> host 127.0.0.1:40001";

// Binds to port 0, reads back the port the system chose and closes the socket, so another process
// can take the port before Call::answer gets it; connect() therefore tries again with a new one.
// Gives 0 when a step fails.
uint16_t ephemeral_udp_port() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 sin{};
  sin.sin6_family = AF_INET6;
  socklen_t n = sizeof(sin);
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &n) == 0;
  if (fd >= 0) ::close(fd);
  return ok ? ntohs(sin.sin6_port) : 0;
}

struct Packed {
  uint16_t width, height;
  uint32_t sequence;
  uint8_t rotation, mirrored;
};
// Reads the little-endian header of a packed picture, which must hold at least 18 bytes: width
// bytes 128 and 2 give 128 + 2 * 256 = 640. The top sequence byte is made unsigned first, as 128
// or more shifted by 24 does not fit an int.
Packed header(const std::vector<uint8_t>& f) {
  return {uint16_t(f[0] | f[1] << 8), uint16_t(f[2] | f[3] << 8),
          uint32_t(f[4] | f[5] << 8 | f[6] << 16 | uint32_t(f[7]) << 24), f[16], f[17]};
}

class VideoCalls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    alice_ = new Identity(std::move(*Identity::generate()));
    bob_ = new Identity(std::move(*Identity::generate()));
    // A camera per open, so both sides of this one process have one; paced like a real one.
    media::mf::install_backend(std::make_shared<testing::TestBackend>(
        std::vector{testing::camera("Synthetic")}, 30ms, true));
  }
  static void TearDownTestSuite() {
    media::mf::install_backend(nullptr);
    delete alice_;
    delete bob_;
  }
  // gtest makes a new fixture object for each test, so both sinks start empty; TearDown() takes
  // them out of the shared slot again.
  void SetUp() override { *lock(SCREENS) = Screens{remote, local}; }
  void TearDown() override { *lock(SCREENS) = std::nullopt; }

  struct Calls {
    std::shared_ptr<Call> caller, callee;
  };
  // Gives either two calls that are both Active or an empty Calls, so a test need only check one
  // pointer. The loop ends as soon as the callee has a port; a dial that then fails is not
  // repeated.
  static Calls connect() {
    Calls out;
    for (int i = 0; i < 20 && !out.callee; ++i) {
      const uint16_t port = ephemeral_udp_port();
      if (port == 0) continue;
      if (auto c = Call::answer(*bob_, port)) {
        out.callee = std::make_shared<Call>(std::move(*c));
        auto d = Call::dial(*alice_, "127.0.0.1:" + std::to_string(port), 0, bob_->fingerprint());
        if (d) out.caller = std::make_shared<Call>(std::move(*d));
      }
    }
    if (!out.caller) return {};
    out.callee->start();
    out.caller->start();
    if (!eventually([&] {
          return out.caller->state() == nq::call::State::Active &&
                 out.callee->state() == nq::call::State::Active;
        }))
      return {};
    return out;
  }

  static Identity* alice_;
  static Identity* bob_;
  std::shared_ptr<testing::RecordingSink> remote = std::make_shared<testing::RecordingSink>(1);
  std::shared_ptr<testing::RecordingSink> local = std::make_shared<testing::RecordingSink>(2);
};

Identity* VideoCalls::alice_ = nullptr;
Identity* VideoCalls::bob_ = nullptr;

TEST_F(VideoCalls, AnAcceptedRequestShowsEachSideToTheOther) {
  Calls c = connect();
  ASSERT_TRUE(c.caller && c.callee);
  Guard a(Session::start(c.caller, kPair, false));
  Guard b(Session::start(c.callee, kPair, false));
  Session& sa = *a.session();
  Session& sb = *b.session();
  ASSERT_TRUE(eventually([&] {
    return sa.state().button == "ready" && sb.state().button == "ready";
  })) << sa.state().button
      << " " << sb.state().button;

  // Turning on one camera raises ask_person on the other side, and answer() must wait for it.
  sa.set_camera(true);
  ASSERT_TRUE(eventually([&] { return sb.state().ask_person; }));
  ASSERT_TRUE(sb.answer(true));
  EXPECT_TRUE(sb.camera());  // accepting turns our own camera on too
  ASSERT_TRUE(eventually([&] { return sa.state().active && sb.state().active; }));

  // Two receive threads draw on the one remote sink: each starts at sequence 1.
  ASSERT_TRUE(eventually([&] {
    size_t firsts = 0;
    for (const auto& f : remote->got()) firsts += header(f).sequence == 1;
    return firsts == 2 && remote->count() > 10;
  })) << remote->count();
  for (const auto& f : remote->got()) {
    const Packed h = header(f);
    EXPECT_EQ(h.width, 640);
    EXPECT_EQ(h.height, 480);
    EXPECT_EQ(h.rotation, 0);
    EXPECT_EQ(h.mirrored, 0);
  }
  // Without a picture the loop below would pass with nothing checked.
  ASSERT_GT(local->count(), 0u);
  for (const auto& f : local->got()) EXPECT_EQ(header(f).mirrored, 1);
  EXPECT_EQ(sa.state().share, "accepted");
  EXPECT_EQ(sb.state().peer_sending, true);

  // Ends the later session first and times each reset on its own; once both are gone the
  // current-session slot must be empty.
  for (Guard* g : {&b, &a}) {
    const auto t0 = std::chrono::steady_clock::now();
    g->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);  // under the camera's frame wait
  }
  EXPECT_EQ(current(), nullptr);
}

TEST_F(VideoCalls, ADeclineTurnsTheCameraOffAndTheLaterCallStaysCurrent) {
  Calls first = connect(), second = connect();
  // connect() gives both calls or neither, so the callers stand for the callees too.
  ASSERT_TRUE(first.caller && second.caller);
  auto a1 = std::make_unique<Guard>(Session::start(first.caller, kPair, false));
  auto b1 = std::make_unique<Guard>(Session::start(first.callee, kPair, false));
  Guard a2(Session::start(second.caller, kPair, false));
  Guard b2(Session::start(second.callee, kPair, false));
  // The older sessions end while the newer ones run: ending them must not clear or move the
  // current-session slot, which belongs to b2, the last one started.
  a1.reset();
  b1.reset();
  EXPECT_EQ(current(), b2.session());

  Session& sa = *a2.session();
  Session& sb = *b2.session();
  ASSERT_TRUE(eventually([&] { return sa.state().button == "ready"; }));
  sa.set_camera(true);
  // Already "on" when set_camera returns, before the other side has answered.
  EXPECT_EQ(sa.state().button, "on");
  ASSERT_TRUE(eventually([&] { return sb.state().ask_person; }));
  ASSERT_TRUE(sb.answer(false));
  EXPECT_FALSE(sb.camera());
  ASSERT_TRUE(eventually([&] { return sa.state().share == "declined"; }));
  // Timed from when the poll saw "declined", not from the answer, so the limit below covers just
  // the step from the decline to the camera going off.
  const auto declined = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !sa.camera(); }));
  // One control check, with room for a receive thread's 100 ms pause.
  EXPECT_LT(std::chrono::steady_clock::now() - declined, 700ms);
  EXPECT_EQ(sa.state().button, "ready");
}

}  // namespace
}  // namespace quindrel_desktop::video
