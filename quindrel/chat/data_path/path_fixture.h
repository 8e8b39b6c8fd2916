// What the data-path tests share: a private network namespace holding a documentation
// address (so agents gather real host candidates), coturn on it as the STUN server, the
// rendezvous test server, and two installations whose chat items travel through it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quindrel/conversations/test_installation.h"
#include "quindrel/runtime/runtime.h"
#include "tests/fixtures/net_namespaces.h"
#include "tests/fixtures/rendezvous_server.h"
#include "tests/fixtures/turn_servers.h"
#include "tests/support/eventually.h"

namespace quindrel::chat::data_path::testing {

using namespace std::chrono_literals;
using conversations::testing::Installation;

using nq::testing::eventually;

inline nq::identity::Identity identity_of(const char* file) {
  return nq::identity::Identity::from_bytes(conversations::testing::identity_bytes(file)).value();
}

// A road that is live until closed, for a current call the table only asks the state of.
class LiveRoad : public roads::RoadCall {
 public:
  int state() const override { return closed_ ? 4 : roads::kActive; }
  std::optional<uint64_t> send(std::string_view) override { return std::nullopt; }
  bool delivered(uint64_t) const override { return false; }
  std::optional<uint64_t> next_failed() override { return std::nullopt; }
  std::optional<std::string> next_text() override { return std::nullopt; }
  void close() override { closed_ = true; }

 private:
  std::atomic<bool> closed_{false};
};

class PathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nets_ = std::make_unique<nq::testing::TwoNetworks>(false);
    inside_ = std::make_unique<nq::testing::Inside>(nets_->a);
    coturn_ = nq::testing::start_coturn({"127.0.0.1", kHost}, kHost);
    nq::testing::RendezvousServer::Options o;
    o.wait_limit = 2s;
    server_ = std::make_unique<nq::testing::RendezvousServer>(o);
    a_ = std::make_unique<Installation>("identity_a.nqid", *server_);
    b_ = std::make_unique<Installation>("identity_b.nqid", *server_);
  }
  void TearDown() override {
    stop_relay();
    // The runtime first: it ends the answers, which hold the messengers.
    rt_.reset();
    a_.reset();
    b_.reset();
    server_.reset();
    coturn_.reset();
    inside_.reset();
    nets_.reset();
  }

  // A fresh runtime (inside the namespace) for both messengers' data paths.
  void start_paths(std::shared_ptr<runtime::Timers> timers = nullptr,
                   data_path::Timings timings = {}) {
    rt_.reset();
    rt_ = std::make_unique<runtime::Runtime>(runtime::Options{2, 4, std::move(timers)});
    for (Installation* i : {a_.get(), b_.get()})
      i->messenger->use_data_paths(*rt_, {stun()}, timings);
  }
  std::string stun() const {
    return "stun:" + std::string(kHost) + ":" + std::to_string(coturn_->port);
  }

  // Hands every relayed item to its installation, as the inbox would, until stopped.
  void start_relay() {
    relay_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        a_->take();
        b_->take();
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  void stop_relay() {
    if (relay_.joinable()) {
      relay_.request_stop();
      relay_.join();
    }
  }

  static constexpr const char* kHost = nq::testing::TwoNetworks::kAddressA;

  std::unique_ptr<nq::testing::TwoNetworks> nets_;
  std::unique_ptr<nq::testing::Inside> inside_;
  std::unique_ptr<nq::testing::Coturn> coturn_;
  std::unique_ptr<nq::testing::RendezvousServer> server_;
  std::unique_ptr<Installation> a_, b_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::jthread relay_;
};

}  // namespace quindrel::chat::data_path::testing
