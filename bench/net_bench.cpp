/*
 * Times a packet echo over UDP and TCP through one shared loop. Each benchmark gets a free port
 * from the system through a probe socket, closes the probe, then opens server and client
 * transports on that port. If either is missing, it reports an error instead of timing.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "native/net/socket.h"
#include "native/net/transport.h"

// One packet out and back between two transports on loopback: the per-packet cost of the
// call path's carrier, system calls included.

static void round_trips(benchmark::State& state, nq::net::Transport& client,
                        nq::net::Transport& server, size_t size) {
  std::vector<uint8_t> pkt(size, 0x5a), buf(nq::net::kMaxPacket);
  // One thread drives both ends, so each send has to come before the matching recv.
  for (auto _ : state) {
    client.send(pkt.data(), pkt.size());
    server.recv(buf.data(), buf.size(), 1000);
    server.send(pkt.data(), pkt.size());
    benchmark::DoNotOptimize(client.recv(buf.data(), buf.size(), 1000));
  }
  // Both directions count: a 160-byte packet adds 320 bytes per iteration.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size) * 2);
}

static void BM_UdpTransportRoundTrip(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::string err;
  nq::net::UdpSocket probe;
  probe.open(0, err);
  const uint16_t port = probe.local_port();
  probe.close();
  auto server = nq::net::make_udp_transport("", port, true, err);
  auto client = server ? nq::net::make_udp_transport("127.0.0.1", port, false, err) : nullptr;
  if (!client) {
    state.SkipWithError(err.c_str());
    return;
  }
  round_trips(state, *client, *server, size);
}
BENCHMARK(BM_UdpTransportRoundTrip)->Arg(160)->Arg(1400);

static void BM_TcpTransportRoundTrip(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::string err;
  nq::net::TcpListener probe;
  probe.listen(0, err);
  const uint16_t port = probe.local_port();
  probe.close();
  std::unique_ptr<nq::net::Transport> server;
  // Accepting waits for the client, so it runs beside the connect loop, with its own error string
  // because that loop writes err.
  std::thread accept([&] {
    std::string e;
    server = nq::net::make_tcp_transport("", port, true, e, {.accept_ms = 2000});
  });
  std::unique_ptr<nq::net::Transport> client;
  // Connecting can fail until the listener is up; 200 tries allow about one second of sleeps.
  for (int i = 0; i < 200 && !client; ++i) {
    client = nq::net::make_tcp_transport("127.0.0.1", port, false, err);
    if (!client) nq::net::sleep_ms(5);
  }
  // The thread writes server, so it must finish before server is read.
  accept.join();
  if (!client || !server) {
    state.SkipWithError(err.c_str());
    return;
  }
  round_trips(state, *client, *server, size);
}
BENCHMARK(BM_TcpTransportRoundTrip)->Arg(160)->Arg(1400);
