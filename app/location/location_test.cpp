// "location_here" through the dispatcher against a stand-in GeoClue2 service on a private
// system bus of the test's own; `judge` alone as a table.
#include "app/location/location.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <thread>

#include "app/handle/recording_handle.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

// Handed to posix_spawn, so a child started after the setenv in SetUpTestSuite inherits the
// private bus address.
extern char** environ;

namespace quindrel_desktop::location {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quindrel_desktop::commands::Json;
using quindrel_desktop::commands::Outcome;

// NaN compares false with every number, so a plain "greater than the limit" test would let it
// pass; the table wants it refused in either role, as Vague for the accuracy and Unavailable for a
// coordinate.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(LocationJudge, CoordinatesFirstThenAccuracyUpTo200MetresInclusive) {
  struct Case {
    double lat, lon, acc;
    // Empty means a place is expected, with the coordinates handed back unchanged.
    std::optional<LocationFailure> want;
  };
  // Rows that are wrong in both respects pin the order: 91 with an accuracy of 500 must be
  // Unavailable, not Vague. The rows at -90/180 and 90/-180 show that the limits themselves still
  // count as on the globe.
  const Case cases[] = {
      {52.5, 13.4, 200, {}},
      {52.5, 13.4, 200.01, LocationFailure::Vague},
      {52.5, 13.4, 0, {}},
      {52.5, 13.4, -0.5, LocationFailure::Vague},
      {52.5, 13.4, kNan, LocationFailure::Vague},
      {52.5, 13.4, kInf, LocationFailure::Vague},
      {-90, 180, 5, {}},
      {90, -180, 5, {}},
      {91, 0, 500, LocationFailure::Unavailable},
      {-90.000001, 0, 5, LocationFailure::Unavailable},
      {0, 180.5, 5, LocationFailure::Unavailable},
      {kNan, 0, 5, LocationFailure::Unavailable},
      {0, -kInf, kNan, LocationFailure::Unavailable},
  };
  for (const auto& c : cases) {
    const Fix got = judge(c.lat, c.lon, c.acc);
    SCOPED_TRACE(testing::Message() << c.lat << " " << c.lon << " " << c.acc);
    if (c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.want);
    } else {
      // Fatal on purpose: the two lines below dereference the result, which is undefined when it
      // holds a failure.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->lat, c.lat);
      EXPECT_EQ(got->lon, c.lon);
    }
  }
}

// A bus of its own, standing in for the system bus, and the stand-in service on it.
class LocationFix : public ::testing::Test {
 protected:
  // Runs once for the suite, and the order matters: the configuration is written before the daemon
  // reads it, and its socket exists before the address is published for clients to connect to.
  static void SetUpTestSuite() {
    dir_ = new nq::testing::TempDir();
    const fs::path d = dir_->path();
    const std::string socket = (d / "system_bus").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the daemon starts.
    std::ofstream(d / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>"
           "<type>system</type><listen>unix:path="
        << socket
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    // With --nofork the pid stays the daemon's own, which stop() needs to signal and reap it.
    bus_ = spawn({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + (d / "bus.conf").string()},
                 nullptr);
    nq::testing::eventually([&] { return fs::exists(socket); });
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
  }
  static void TearDownTestSuite() {
    stop(bus_);
    delete dir_;
  }
  // A case that never started the service leaves service_ at 0, and stop() then returns at once.
  void TearDown() override { stop(service_); }

  // Starts args[0], which must be a full path because posix_spawn does not search PATH. With `out`
  // set, the child's standard output goes into a pipe whose read end the caller gets and must
  // close; with null the child keeps the test's own output.
  static pid_t spawn(std::vector<std::string> args, int* out) {
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out) {
      if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
      posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
      posix_spawn_file_actions_addclose(&fa, fds[0]);
    }
    // The pointers reach into `args`, which is held by value and so outlives the posix_spawn call.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's copy of the write end has to go, or a read would never see end of file when the
    // child dies without writing.
    if (out) {
      ::close(fds[1]);
      *out = fds[0];
    }
    if (rc != 0) throw std::runtime_error("could not start " + args[0]);
    return pid;
  }
  // Takes the pid by reference and zeroes it once the child is reaped, so a second call does
  // nothing and a reused pid is never signalled.
  static void stop(pid_t& pid) {
    // kill() gives 0 and negative pids a wider meaning: 0 would signal the test's whole process
    // group.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = 0;
  }

  void start_service() {
    int out = -1;
    service_ = spawn({"/usr/bin/python3", NQ_SOURCE_DIR "/tests/fixtures/geoclue_fake.py",
                      script().string(), log().string()},
                     &out);
    char buf[16] = {};
    // Blocks until the child writes or exits; an exit without output reads as 0 and fails the
    // check below.
    const ssize_t n = ::read(out, buf, sizeof buf - 1);  // "ready" once the name is owned
    ::close(out);
    ASSERT_GT(n, 0) << "the stand-in GeoClue did not start";
  }
  static fs::path script() { return dir_->path() / "script"; }
  static fs::path log() { return dir_->path() / "log"; }
  // Removes the log after reading it, since the folder is shared by the suite and a later case
  // must not find an earlier one's entries.
  static std::string read_log() {
    std::ifstream in(log());
    std::stringstream s;
    s << in.rdbuf();
    fs::remove(log());
    return s.str();
  }

  // One "location_here" through the dispatcher, as the page sends it.
  Outcome ask(std::chrono::milliseconds timeout = kFixTimeout) {
    quindrel::runtime::Runtime rt{{.workers = 1, .blocking = 1}};
    quindrel_desktop::handle::RecordingHandle app{rt};
    quindrel_desktop::commands::Dispatcher d{app};
    register_commands(d, timeout);
    std::promise<Outcome> got;
    quindrel_desktop::commands::Incoming call;
    call.name = "location_here";
    call.window = "main";
    call.body = Json::object();
    EXPECT_TRUE(d.dispatch(
        std::move(call), quindrel_desktop::commands::Responder(
                             "location_here", [&got](Outcome o) { got.set_value(std::move(o)); })));
    auto f = got.get_future();
    // Shorter than the default fix time-out of 20 s, so a case expecting a prompt Unavailable gets
    // "no answer" instead of passing on the time-out.
    if (f.wait_for(10s) != std::future_status::ready) return std::unexpected(Json("no answer"));
    return f.get();
  }

  // The folder and bus are shared by the suite, while service_ belongs to one case, as each case
  // gets a fresh fixture object.
  static inline nq::testing::TempDir* dir_ = nullptr;
  static inline pid_t bus_ = 0;
  pid_t service_ = 0;
};

// The bus is up but nobody owns GeoClue's name, so creating the client fails with an error other
// than access denied, which fix() leaves as Unavailable.
TEST_F(LocationFix, WithoutTheServiceTheAnswerIsUnavailable) {
  EXPECT_EQ(ask(), std::unexpected(Json("Unavailable")));
}

TEST_F(LocationFix, FixesAreJudgedAndOnlyLatitudeAndLongitudeGoBack) {
  start_service();
  struct Case {
    const char* script;
    Outcome want;
  };
  const Case cases[] = {
      {"fix 52.52 13.405 200", Json{{"lat", 52.52}, {"lon", 13.405}}},
      {"fix 52.52 13.405 200.01", std::unexpected(Json("Vague"))},
      {"fix 1.5 -2.25 0", Json{{"lat", 1.5}, {"lon", -2.25}}},
      {"fix -90 180 10", Json{{"lat", -90.0}, {"lon", 180.0}}},
      {"fix 91 0 500", std::unexpected(Json("Unavailable"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // One service process answers all the rows, so its script is replaced before each ask.
    std::ofstream(script()) << c.script;
    const Outcome got = ask();
    EXPECT_EQ(got, c.want);
    if (got) {
      EXPECT_EQ(got->size(), 2u);
    }
  }
  // Each asked as the program, at the exact level (8).
  const std::string log = read_log();
  EXPECT_NE(log.find("start com.quindrel.desktop 8"), std::string::npos) << log;
}

// The refusal must come back as an error that refused() recognises; the log then shows that the
// client was started but no fix was given.
TEST_F(LocationFix, ARefusalIsDeniedWithoutAFix) {
  start_service();
  std::ofstream(script()) << "deny";
  EXPECT_EQ(ask(), std::unexpected(Json("Denied")));
  const std::string log = read_log();
  EXPECT_NE(log.find("start"), std::string::npos);
  EXPECT_EQ(log.find("fix"), std::string::npos) << log;
}

TEST_F(LocationFix, SilenceIsUnavailableAfterTheTimeOut) {
  start_service();
  std::ofstream(script()) << "silent";
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(300ms), std::unexpected(Json("Unavailable")));
  // The lower bound shows that the answer came from the timer and not from an earlier failure,
  // which would read as Unavailable too.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
}

}  // namespace
}  // namespace quindrel_desktop::location
