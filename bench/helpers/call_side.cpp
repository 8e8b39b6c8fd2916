// One side of a local-network call for the mouth-to-ear benchmark, in a process of its own
// so that it has its own PulseAudio daemon (the fixture points this process at it) and its
// own CPU time. The call service runs over the desktop's real device audio; nothing else
// runs here (no inbox: a LAN call needs no server).
//
//   call_side a|b [--mouth]
// --mouth adds a null sink "mouth" whose monitor, remapped as "Mouth-Mic", is chosen as the
// microphone the way the settings choose one: the driver plays into it. Without it the
// microphone is the fixture's Echo-Mic, which hears this side's own speaker (an echo path
// for the canceller).
//
// Driven by lines on standard input, one answer line each on standard output:
//   (at start)             -> ready <link> <key> <pulse server>
//   contact <link> <name>  -> ok | no
//   wait                   -> ok | refused
//   dial <key> <host:port> -> ok | refused
//   phase                  -> the call view's name
//   cpu                    -> cpu <process CPU seconds> <monotonic ns>
//   marks                  -> marks <n> <capture onsets...> <m> <playback onsets...>
//                             (monotonic seconds of burst onsets in the frames the capture
//                             sink got and the playback source gave; they split the delay)
//   hangup                 -> ok
//   quit (or end of input) -> bye
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app/calls/audio/device_audio.h"
#include "media/devices/devices.h"
#include "quindrel/calls/router/router.h"
#include "quindrel/calls/service/calls.h"
#include "quindrel/conversations/test_installation.h"
#include "tests/fixtures/pulse_server.h"
#include "tests/fixtures/rendezvous_server.h"

namespace {

using namespace quindrel::calls::service;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Burst onsets in one stream of 16 kHz frames: the time of the first loud sample after
// 300 ms of quiet. Called on one audio thread; atomics only, no allocation.
class Onsets {
 public:
  static constexpr int16_t kLoud = 2000;
  static constexpr int kQuietFrames = 15;
  static constexpr size_t kMax = 64;

  // `end`: the frame's last sample is at now (captured); otherwise its first is (to play).
  void see(std::span<const int16_t> frame, bool end) {
    size_t first = frame.size();
    for (size_t i = 0; i < frame.size() && first == frame.size(); ++i)
      if (std::abs(int(frame[i])) >= kLoud) first = i;
    if (first == frame.size()) {
      ++quiet_;
      return;
    }
    if (quiet_ >= kQuietFrames) {
      const size_t k = count_.load();
      const double at = end ? seconds_now() - double(frame.size() - first) / 16000
                            : seconds_now() + double(first) / 16000;
      if (k < kMax) {
        times_[k].store(at);
        count_.store(k + 1);
      }
    }
    quiet_ = 0;
  }
  std::string text() const {
    std::ostringstream out;
    out.precision(15);
    const size_t n = count_.load();
    out << n;
    for (size_t i = 0; i < n; ++i) out << " " << times_[i].load();
    return out.str();
  }

 private:
  int quiet_ = 0;
  std::atomic<size_t> count_{0};
  std::array<std::atomic<double>, kMax> times_{};
};

// The desktop's device sessions, with the frames watched on their way.
quindrel_desktop::calls::AudioStarter watched(std::shared_ptr<Onsets> captured,
                                              std::shared_ptr<Onsets> played) {
  return [captured, played, real = quindrel_desktop::calls::device_sessions()](
             quindrel_desktop::calls::CaptureSink sink,
             quindrel_desktop::calls::PlaybackSource source) {
    return real(
        [captured, sink = std::move(sink)](std::span<const int16_t> f) {
          captured->see(f, true);
          sink(f);
        },
        [played, source = std::move(source)](std::span<int16_t> f) {
          source(f);
          played->see(f, false);
        });
  };
}

void answer(const std::string& line) { std::cout << line << std::endl; }

int run(const std::string& side, bool mouth) {
  nq::testing::PulseServer pulse;
  if (mouth) {
    const std::string desc = "_properties=device.description=";
    if (pulse.load_module({"module-null-sink", "sink_name=mouth", "rate=48000", "channels=1",
                           "sink" + desc + "Mouth"}) < 0 ||
        pulse.load_module({"module-remap-source", "master=mouth.monitor", "source_name=mouth_mic",
                           "source" + desc + "Mouth-Mic"}) < 0) {
      std::cerr << "call_side: no mouth devices: " << pulse.log() << "\n";
      return 1;
    }
    media::devices::choose("Mouth-Mic", std::nullopt, std::nullopt);
  }
  // The installation wants a rendezvous server; this one stays on the side's own loopback.
  nq::testing::RendezvousServer server;
  quindrel::conversations::testing::Installation inst(
      side == "a" ? "identity_a.nqid" : "identity_b.nqid", server);
  auto captured = std::make_shared<Onsets>(), played = std::make_shared<Onsets>();
  auto rt = std::make_unique<quindrel::runtime::Runtime>();
  Parts parts{inst.session->identity(),
              inst.session,
              inst.messenger,
              inst.endpoints,
              inst.clients,
              quindrel::calls::router::CallRouter::make(),
              std::make_shared<quindrel_desktop::calls::DeviceAudio>(watched(captured, played)),
              [](CallEvent e) {
                if (auto* v = std::get_if<CallEvent::View>(&e.event))
                  std::cerr << "call_side: " << v->view.json() << "\n";
              }};
  auto calls = Calls::make(*rt, std::move(parts));

  const std::string fifo = pulse.fifo();
  const std::string dir = fifo.substr(0, fifo.rfind('/'));
  answer("ready " + inst.self.uri() + " " + inst.key() + " unix:" + dir + "/pulse.sock");

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string op;
    words >> op;
    if (op == "contact") {
      std::string link, name;
      words >> link >> name;
      answer(inst.session->add_contact(link, name) ? "ok" : "no");
    } else if (op == "wait") {
      answer(calls->wait_for_call() ? "ok" : "refused");
    } else if (op == "dial") {
      std::string key, address;
      words >> key >> address;
      answer(calls->dial_nearby(key, address) ? "ok" : "refused");
    } else if (op == "phase") {
      answer(std::string(calls->view().name()));
    } else if (op == "cpu") {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
      std::ostringstream out;
      out.precision(9);
      out << "cpu " << cpu_seconds() << " " << ns;
      answer(out.str());
    } else if (op == "marks") {
      answer("marks " + captured->text() + " " + played->text());
    } else if (op == "hangup") {
      calls->hangup();
      answer("ok");
    } else if (op == "quit") {
      break;
    } else {
      answer("unknown");
    }
  }
  calls->hangup();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The service's tasks call back into the installation until the runtime has stopped them.
  rt.reset();
  calls.reset();
  answer("bye");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (std::string(argv[1]) != "a" && std::string(argv[1]) != "b")) {
    std::cerr << "usage: call_side a|b [--mouth]\n";
    return 2;
  }
  try {
    return run(argv[1], argc > 2 && std::string(argv[2]) == "--mouth");
  } catch (const std::exception& e) {
    std::cerr << "call_side: " << e.what() << "\n";
    return 1;
  }
}
