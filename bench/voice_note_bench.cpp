// Voice notes: our encoder beside libavcodec's aac encoder and the MP4 muxer driven directly
// (same settings, same speech), the note made from a recording as "voice_stop" makes it,
// and a ringtone upload of a 40 MiB FLAC to its answer.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/commands/command.h"
#include "app/handle/recording_handle.h"
#include "app/sounds/ringtone.h"
#include "app/voice/voice.h"
#include "media/voice_note/voice_note.h"
#include "quindrel/chat/messenger/carrier/carrier.h"
#include "quindrel/chat/transfer_in/store/store.h"
#include "quindrel/conversations/test_installation.h"
#include "tests/fixtures/rendezvous_server.h"
#include "quindrel/runtime/runtime.h"
#include "tests/support/temp_dir.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace {

// Repeats the recorded 16-bit samples until the wanted length is filled, at 16,000 a second: 10 s
// is 160,000 samples. The recording must hold at least one sample, since the index is taken modulo
// its length.
std::vector<int16_t> speech_of(size_t seconds) {
  std::ifstream in(std::string(NQ_SOURCE_DIR) + "/media/audio/testdata/near.raw", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<int16_t> one(bytes.size() / 2);
  std::memcpy(one.data(), bytes.data(), one.size() * 2);
  std::vector<int16_t> out(seconds * 16'000);
  for (size_t i = 0; i < out.size(); ++i) out[i] = one[i % one.size()];
  return out;
}

void VoiceNoteEncode(benchmark::State& state) {
  const auto samples = speech_of(size_t(state.range(0)));
  nq::testing::TempDir dir;
  const auto file = dir.path() / "note.m4a";
  for (auto _ : state)
    if (!media::voice_note::encode(samples, file)) state.SkipWithError("encode failed");
  // Items are samples, so the reported rate divided by 16,000 is how many times faster than real
  // time the encoder runs.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(samples.size()));
}
BENCHMARK(VoiceNoteEncode)->Arg(10)->Arg(300)->Unit(benchmark::kMillisecond);

// The same work with libavcodec and libavformat alone.
bool direct(const std::vector<int16_t>& samples, const std::string& path) {
  AVFormatContext* fmt = nullptr;
  avformat_alloc_output_context2(&fmt, nullptr, "ipod", path.c_str());
  const AVCodec* aac = avcodec_find_encoder_by_name("aac");
  AVCodecContext* c = avcodec_alloc_context3(aac);
  // FFmpeg's own AAC encoder takes planar floats, so the 16-bit samples are converted in the loop
  // below.
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = 16'000;
  c->bit_rate = 24'000;
  c->time_base = {1, 16'000};
  const AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  av_channel_layout_copy(&c->ch_layout, &mono);
  // MP4 keeps the codec configuration in its header instead of in the packets. The flag makes the
  // encoder put it in extradata, and has to be set before the encoder is opened.
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "aac_coder", media::voice_note::kCoder, 0);
  bool ok = avcodec_open2(c, aac, &opts) == 0;
  av_dict_free(&opts);
  AVStream* st = avformat_new_stream(fmt, nullptr);
  st->time_base = {1, 16'000};
  // Copied only after the open, which is what fills in the extradata the muxer writes.
  avcodec_parameters_from_context(st->codecpar, c);
  ok = ok && avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 &&
       avformat_write_header(fmt, nullptr) >= 0;
  AVFrame* f = av_frame_alloc();
  AVPacket* p = av_packet_alloc();
  // Takes packets until the encoder wants more input or, after the flush, has reached its end.
  // Writing the header may change the stream's time base, so the timestamps are rescaled from the
  // encoder's.
  auto drain = [&] {
    while (avcodec_receive_packet(c, p) == 0) {
      av_packet_rescale_ts(p, c->time_base, st->time_base);
      p->stream_index = 0;
      // Takes over the packet's reference and leaves `p` blank, ready for the next receive.
      av_interleaved_write_frame(fmt, p);
    }
  };
  // An AAC frame holds 1024 samples and only the last may be shorter: 160,000 samples make 156
  // full frames and one of 256.
  for (size_t at = 0; ok && at < samples.size(); at += 1024) {
    const size_t n = std::min<size_t>(1024, samples.size() - at);
    f->nb_samples = int(n);
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = 16'000;
    // The unref at the end of each pass resets the frame's fields, so format, rate and layout are
    // set again every time.
    av_channel_layout_copy(&f->ch_layout, &mono);
    av_frame_get_buffer(f, 0);
    auto* d = reinterpret_cast<float*>(f->data[0]);
    // Maps -32768 to -1.0 and 32767 to just below 1.0.
    for (size_t i = 0; i < n; ++i) d[i] = float(samples[at + i]) / 32768.0f;
    // In units of 1/16,000 s the timestamp is simply the index of the frame's first sample.
    f->pts = int64_t(at);
    avcodec_send_frame(c, f);
    // Drops only our reference. The encoder may still hold its own, which is why each pass gets a
    // new buffer instead of writing into the old one.
    av_frame_unref(f);
    drain();
  }
  // A null frame starts the flush. The packets the encoder still holds must be written before the
  // trailer, which completes the file's index.
  avcodec_send_frame(c, nullptr);
  drain();
  if (ok) av_write_trailer(fmt);
  av_packet_free(&p);
  av_frame_free(&f);
  avcodec_free_context(&c);
  avio_closep(&fmt->pb);
  avformat_free_context(fmt);
  return ok;
}

void VoiceNoteEncodeDirect(benchmark::State& state) {
  av_log_set_level(AV_LOG_QUIET);
  const auto samples = speech_of(size_t(state.range(0)));
  nq::testing::TempDir dir;
  const auto file = (dir.path() / "note.m4a").string();
  for (auto _ : state)
    if (!direct(samples, file)) state.SkipWithError("direct encode failed");
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(samples.size()));
}
BENCHMARK(VoiceNoteEncodeDirect)->Arg(10)->Arg(300)->Unit(benchmark::kMillisecond);

// What "voice_stop" does for a 10 s note once the recording is taken: the private temporary
// file, the encoding and the read back (the send itself is the chat's).
void VoiceStopEncoded10s(benchmark::State& state) {
  const auto samples = speech_of(10);
  for (auto _ : state)
    if (!quindrel_desktop::voice::encoded(samples)) state.SkipWithError("encoded failed");
}
BENCHMARK(VoiceStopEncoded10s)->Unit(benchmark::kMillisecond);

// From letting go to the answer of "voice_stop" for a 10 s note, on loopback: the checks,
// the encoding and the send into a contact's conversation (recorded, carried by the
// carrier through the rendezvous test server). The session's stop is not in it.
void VoiceStopToAnswer10s(benchmark::State& state) {
  using quindrel::conversations::testing::Installation;
  namespace voice = quindrel_desktop::voice;
  // Declared before the installations that are given it, so it is destroyed after them.
  nq::testing::RendezvousServer server;
  Installation ann{"identity_a.nqid", server};
  Installation bob{"identity_b.nqid", server};
  ann.befriend(bob);
  bob.befriend(ann);
  auto protect = quindrel::protect::Protect::with_key(std::vector<uint8_t>(32, 0x11));
  ann.messenger->set_transfer_in(
      quindrel::chat::transfer_in::store::Store::open(ann.dir.path(), protect));
  quindrel::runtime::Runtime rt({2, 4, nullptr});
  auto carrier = quindrel::chat::messenger::carrier::Carrier::install(ann.messenger, rt);
  quindrel_desktop::handle::RecordingHandle app(rt);
  auto* conv = ann.conversations.get();
  // The captures live in this closure and not in the coroutine's frame, so the closure has to
  // outlive every coroutine it starts; waiting inside the loop keeps it in scope.
  voice::SendFile send = [&rt, conv](std::string key, std::string name, std::vector<uint8_t> bytes)
      -> asio::awaitable<std::expected<voice::ChatLine, voice::ChatFailure>> {
    // Starts as a failure, so nothing but the job's own result can turn the answer into a success.
    std::expected<voice::ChatLine, voice::ChatFailure> out = std::unexpected(voice::ChatFailure{});
    auto* op = &out;
    auto* kp = &key;
    auto* np = &name;
    auto* bp = &bytes;
    // The job gets pointers to the coroutine's own parameters and result. They stay valid because
    // the frame is suspended here until the job is over; the answer travels through `op`, not
    // through the returned 0.
    co_await rt.blocking([conv, op, kp, np, bp] {
      *op = conv->send_file(*kp, std::move(*np), std::move(*bp));
      return 0;
    });
    co_return out;
  };
  const auto samples = speech_of(10);
  for (auto _ : state) {
    // The samples are copied for each round, because the note is moved into the call.
    voice::Taken taken{samples, std::chrono::seconds(10)};
    auto out = rt.spawn(voice::send_note(app, std::move(taken), send, bob.key(),
                                         "voice-20250131-142305.m4a", false))
                   .wait();
    // Two results are nested here, and both have to hold for the note to count as sent.
    if (!out || !*out) state.SkipWithError("not sent");
  }
  // The carrier was installed on the runtime, so it is let go before the runtime shuts down.
  carrier.reset();
  rt.shutdown();
}
BENCHMARK(VoiceStopToAnswer10s)->Iterations(5)->Unit(benchmark::kMillisecond);

// "ringtone_set" of a 40 MiB FLAC (noise, so it does not compress) to its answer.
void RingtoneSet40MiBFlac(benchmark::State& state) {
  nq::testing::TempDir dir;
  const auto flac = dir.path() / "big.flac";
  // The -fs option limits the file to about 41,900,000 bytes, a little under 40 MiB (41,943,040).
  const std::string cmd =
      "ffmpeg -v error -y -f lavfi -i anoisesrc=r=48000:a=0.5:d=400 -ac 2 -c:a flac "
      "-fs 41900000 '" + flac.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    state.SkipWithError("no ffmpeg");
    return;
  }
  std::ifstream in(flac, std::ios::binary);
  quindrel_desktop::commands::Bytes body((std::istreambuf_iterator<char>(in)), {});
  quindrel::runtime::Runtime rt({1, 2, nullptr});
  quindrel_desktop::handle::RecordingHandle app(rt, dir.path() / "data");
  // One request serves every round, so its body must still be there after each call; the size
  // counter below reads it once more at the end.
  auto r = std::make_shared<quindrel_desktop::commands::Request>();
  r->body = std::move(body);
  r->headers.add("name", "big.flac");
  for (auto _ : state) {
    auto out = rt.spawn(quindrel_desktop::sounds::ringtone_set(r, app)).wait();
    if (!out) state.SkipWithError(out.error().dump().c_str());
  }
  state.counters["MiB"] = double(std::get<quindrel_desktop::commands::Bytes>(r->body).size()) / 1048576;
}
BENCHMARK(RingtoneSet40MiBFlac)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
