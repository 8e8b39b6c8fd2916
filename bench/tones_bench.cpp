// Call sounds: synthesis of each built-in sound, song decoding beside a plain FFmpeg loop
// doing the same work (first minute, mono, 48 kHz), and the time from a Play command to the
// first sound on a private PulseAudio daemon's null sink.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/handle/recording_handle.h"
#include "app/sounds/sounds.h"
#include "media/audio/host.h"
#include "media/tones/music.h"
#include "media/tones/tones.h"
#include "quindrel/runtime/runtime.h"
#include "tests/fixtures/pulse_server.h"
#include "tests/support/temp_dir.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

namespace {

namespace tones = media::tones;
using Clock = std::chrono::steady_clock;

// Times one built-in sound per argument at 48 kHz: 0 to 4 are the ringtones, 5 ringback, 6 busy
// and 7 ended. The label chain below repeats this mapping, so a new ringtone means changing both
// chains and the registered range.
void ToneSynthesis(benchmark::State& state) {
  const int which = int(state.range(0));
  for (auto _ : state) {
    tones::Clip c = which < 5    ? tones::ringtone(tones::Tone(which), 48000)
                    : which == 5 ? tones::ringback(48000)
                    : which == 6 ? tones::busy(48000)
                                 : tones::ended(48000);
    benchmark::DoNotOptimize(c.samples.data());
  }
  state.SetLabel(which < 5    ? std::string(tones::id_of(tones::Tone(which)))
                 : which == 5 ? "ringback"
                 : which == 6 ? "busy"
                              : "ended");
}
BENCHMARK(ToneSynthesis)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);

// Ten minutes of 44.1 kHz stereo music, made once per run with the ffmpeg program.
const std::filesystem::path& song(const std::string& ext) {
  // Both statics last until the process ends, so a song made for one benchmark is reused by the
  // next, with one entry per extension.
  static nq::testing::TempDir dir;
  static std::map<std::string, std::filesystem::path> made;
  auto& p = made[ext];
  // An empty path means not made yet or failed, so a failed attempt is repeated on the next call.
  if (p.empty()) {
    p = dir / ("song." + ext);
    const std::string cmd =
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
        "'sine=frequency=440:sample_rate=44100:duration=600' -f lavfi -i "
        "'sine=frequency=660:sample_rate=44100:duration=600' -filter_complex amerge -ac 2 " +
        std::string(ext == "mp3" ? "-c:a libmp3lame -b:a 128k " : "-c:a flac ") + p.string();
    // A non-zero exit from ffmpeg clears the cached entry too, since p is a reference into the
    // map. Callers test for an empty path.
    if (std::system(cmd.c_str()) != 0) p.clear();
  }
  return p;
}

// The same work with FFmpeg alone: open, decode, convert to 48 kHz mono floats, stop after
// one minute of source.
size_t plain_ffmpeg(const std::filesystem::path& path) {
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return 0;
  int track = -1;  // the first audio track, as ours takes it (no stream-info pass either)
  // The track < 0 condition ends the search at the first audio stream, so later ones are ignored.
  for (unsigned i = 0; i < fmt->nb_streams && track < 0; ++i)
    if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) track = int(i);
  if (track < 0) {
    avformat_close_input(&fmt);
    return 0;
  }
  const AVCodecParameters* par = fmt->streams[track]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(ctx, par);
  avcodec_open2(ctx, codec, nullptr);
  SwrContext* swr = nullptr;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  std::vector<float> out;
  // Room for 61 seconds of output: the wanted minute plus slack for the overshoot of the last
  // frame and the resampler's upper estimates, so the vector need not grow during decoding.
  out.reserve(48000 * 61);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  size_t source = 0;
  // The real limit depends on the source rate, known once a frame has been decoded. Until then
  // this value keeps the loop going; at 44.1 kHz it becomes 44100 * 60 = 2,646,000 samples.
  size_t limit = SIZE_MAX;
  while (source < limit && av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == track && avcodec_send_packet(ctx, pkt) == 0) {
      // One packet may yield no frame or several, so the decoder is drained before the next packet
      // is sent.
      while (avcodec_receive_frame(ctx, frame) == 0) {
        if (!swr) {  // the first frame tells the source's layout
          swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLT, 48000, &frame->ch_layout,
                              AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr);
          swr_init(swr);
          limit = size_t(frame->sample_rate) * 60;
        }
        // Counts samples per channel at the source rate, the unit limit is in. The outer loop
        // tests it between packets, so decoding can run slightly past the minute.
        source += size_t(frame->nb_samples);
        // swr_get_out_samples gives an upper bound. The vector is grown by that much, then cut
        // back to what swr_convert wrote; a negative error result counts as zero samples.
        const int room = swr_get_out_samples(swr, frame->nb_samples);
        const size_t at = out.size();
        out.resize(at + size_t(room));
        uint8_t* dst = reinterpret_cast<uint8_t*>(out.data() + at);
        const int n = swr_convert(
            swr, &dst, room, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
        out.resize(at + size_t(std::max(n, 0)));
      }
    }
    // Done for packets of other tracks as well, because av_read_frame hands over a new reference
    // on each call.
    av_packet_unref(pkt);
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  swr_free(&swr);
  avcodec_free_context(&ctx);
  avformat_close_input(&fmt);
  return out.size();
}

// Decodes the same file both ways in each iteration. The benchmark's own time is therefore the sum
// of the two, and the separate figures are in the counters.
void DecodeMusic(benchmark::State& state) {
  const std::string ext = state.range(0) == 0 ? "mp3" : "flac";
  const auto& path = song(ext);
  if (path.empty()) return state.SkipWithError("ffmpeg could not make the song");
  double ours = 0, plain = 0;
  size_t samples = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto clip = tones::decode_music(path, 48000);
    auto t1 = Clock::now();
    const size_t direct = plain_ffmpeg(path);
    auto t2 = Clock::now();
    if (!clip) return state.SkipWithError(clip.error().text().c_str());
    samples = clip->samples.size();
    // A full minute at 48 kHz is 2,880,000 samples. Accepting 2,800,000 allows about 1.7 seconds
    // less, yet catches a plain loop that stopped early and would make the comparison meaningless.
    if (direct < 2'800'000) return state.SkipWithError("the plain loop decoded too little");
    ours += std::chrono::duration<double>(t1 - t0).count();
    plain += std::chrono::duration<double>(t2 - t1).count();
  }
  // The share of the fixed-ratio resampler alone, over one minute at 44.1 kHz.
  const std::vector<float> minute(44100 * 60, 0.25f);
  // Measured once, after the loop, so it adds nothing to the iteration time and is a single
  // reading rather than a mean.
  const auto r0 = Clock::now();
  benchmark::DoNotOptimize(tones::resample(minute, 44100, 48000));
  state.counters["ms_resample_alone"] =
      std::chrono::duration<double>(Clock::now() - r0).count() * 1e3;
  state.SetLabel(ext);
  state.counters["ms_ours"] = ours * 1e3 / double(state.iterations());
  state.counters["ms_plain_ffmpeg"] = plain * 1e3 / double(state.iterations());
  // Above 1 means our decoder took longer than the plain loop: 300 ms against 200 ms gives 1.5.
  state.counters["time_ratio"] = ours / plain;
  state.counters["samples"] = double(samples);
}
BENCHMARK(DecodeMusic)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

// From Command::Play(Ring) to the first sound the speaker's monitor hears (Echo-Mic is
// the null sink's monitor, remapped as the default microphone).
void RingToFirstSound(benchmark::State& state) {
  const bool custom = state.range(0) == 1;
  // Declared first and so destroyed last, after the stream and the sounds that use the daemon.
  nq::testing::PulseServer server;
  nq::testing::TempDir dir;
  if (custom) {
    const auto& mp3 = song("mp3");
    if (mp3.empty()) return state.SkipWithError("ffmpeg could not make the song");
    // The settings carry just the file name, so the song is copied into the ringtone folder under
    // the app's data directory before playback starts.
    std::filesystem::create_directories(dir / "ringtone");
    std::filesystem::copy_file(mp3, dir / "ringtone" / "song.mp3");
  }
  quindrel::runtime::Runtime rt;
  quindrel_desktop::handle::RecordingHandle app(rt, dir.path());
  quindrel::settings::Settings s;
  s.ringtone = custom ? "custom" : "classic";
  if (custom) s.ringtone_file = "song.mp3";
  s.stored_ring_volume = 100;
  (void)app.settings().update(s);

  auto host = media::audio::host::default_host();
  auto mic = host->default_input_device();
  if (!mic) return state.SkipWithError("no monitor");
  // Shared with the recording callback, hence atomic. Both are declared before the stream, which
  // captures them by reference, so they outlive it.
  std::atomic<int64_t> heard_at{0};
  std::atomic<bool> listening{false};
  auto stream = mic->build_input_stream(
      48000, 1, std::function<void(std::span<const float>)>([&](std::span<const float> b) {
        if (!listening) return;
        // Samples up to 0.001 of full scale count as silence. The first louder one stores the
        // time, and the exchange succeeds just while heard_at is still 0, so later buffers cannot
        // overwrite it.
        for (float x : b)
          if (std::fabs(x) > 1e-3f) {
            int64_t zero = 0;
            heard_at.compare_exchange_strong(zero, Clock::now().time_since_epoch().count());
            return;
          }
      }),
      [](const std::string&) {});
  if (!stream || !(*stream)->play()) return state.SkipWithError("cannot record");
  auto sounds = quindrel_desktop::sounds::CallSounds::start(app).value();
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // the idle sink's 2 s block
  std::vector<double> delays;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // silence again
    // Cleared before listening is turned on; the other way round, a time recorded in between could
    // be wiped.
    heard_at = 0;
    listening = true;
    state.ResumeTiming();
    const auto t0 = Clock::now();
    sounds->send(quindrel_desktop::sounds::Command::play(quindrel_desktop::sounds::Sound::Ring));
    // Gives up after 5 seconds. The 200 µs polling step affects the benchmark's own time but not
    // the delays, which use the moment noted in the callback.
    while (heard_at == 0 && Clock::now() - t0 < std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.PauseTiming();
    listening = false;
    // Clock ticks are taken as nanoseconds, so dividing by 1e6 gives milliseconds. A round that
    // timed out adds no entry.
    if (heard_at != 0) delays.push_back(double(heard_at - t0.time_since_epoch().count()) / 1e6);
    sounds->send(quindrel_desktop::sounds::Command::stop());
    state.ResumeTiming();
  }
  std::sort(delays.begin(), delays.end());
  state.SetLabel(custom ? "custom mp3" : "classic");
  // With 8 delays this picks index 4, the fifth smallest, so an even count takes the upper of the
  // two middle values. If nothing was heard, both counters show -1.
  state.counters["ms_median"] = delays.empty() ? -1 : delays[delays.size() / 2];
  state.counters["ms_max"] = delays.empty() ? -1 : delays.back();
}
BENCHMARK(RingToFirstSound)->Arg(0)->Arg(1)->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace
