/*
 * Times round trips of recorded speech through four codecs, each benchmark encoding one frame and
 * decoding it again per iteration. The samples are loaded before the timed loop and handed out by
 * a cursor that wraps at the end, so a run may last any number of iterations. Codec states are
 * created once per run and kept across frames, as in a continuous call. A benchmark must see that
 * its fixture was loaded before it takes the first frame; otherwise it is skipped with an error.
 */
#include <benchmark/benchmark.h>
#include <gsm.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// After the standard headers, which it would otherwise disturb; telephony.h before g722.h,
// which relies on its declarations.
// clang-format off
#include <spandsp/telephony.h>
#include <spandsp/g722.h>
// clang-format on
// telephony.h may define these as truncating macros.
#undef lrint
#undef lrintf

#include "native/codec/narrowband.h"
#include "native/codec/wideband.h"

// Encode and decode of one 20 ms frame of speech, our codecs beside the reference libraries
// in the same run: the narrowband codec beside GSM full rate, G.722 beside spandsp's.
namespace {

// Reads raw 16-bit samples in the machine's own byte order and drops an incomplete last frame:
// 1,001 samples with a frame of 160 give 960. A file that can't be opened, or holds less than one
// frame, gives an empty vector.
std::vector<int16_t> speech(const char* name, size_t frame) {
  std::ifstream in(std::string(NQ_SOURCE_DIR) + "/native/codec/testdata/" + name, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<int16_t> pcm(bytes.size() / 2 / frame * frame);
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
  return pcm;
}

// Walks the fixture frame by frame, round and round.
class Frames {
 public:
  Frames(const char* name, size_t frame) : pcm_(speech(name, frame)), frame_(frame) {}
  bool ok() const { return !pcm_.empty(); }
  // The buffer is a whole number of frames, so the cursor lands on exactly 0 after the last one
  // and no frame straddles the end: with 960 samples it goes 0, 160 and so on to 800, then 0. Call
  // it only when ok() is true, as an empty buffer would make the modulus zero. The pointer is good
  // for as long as this object lives.
  const int16_t* next() {
    const int16_t* p = pcm_.data() + at_;
    at_ = (at_ + frame_) % pcm_.size();
    return p;
  }

 private:
  std::vector<int16_t> pcm_;
  size_t frame_;
  size_t at_ = 0;
};

void BM_NarrowbandEncodeDecode(benchmark::State& state) {
  Frames frames("speech8k.raw", nq::codec::kNarrowSamples);
  if (!frames.ok()) return state.SkipWithError("no speech fixture");
  nq::codec::Encoder enc;
  nq::codec::Decoder dec;
  uint8_t frame[nq::codec::kNarrowFrameBytes];
  int16_t out[nq::codec::kNarrowSamples];
  for (auto _ : state) {
    enc.encode(frames.next(), frame);
    dec.decode(frame, out);
    benchmark::DoNotOptimize(out);
  }
  // One item is one frame there and back, so items per second divided by 50 is the number of
  // real-time streams a core could carry.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NarrowbandEncodeDecode);

void BM_GsmFullRateEncodeDecode(benchmark::State& state) {
  Frames frames("speech8k.raw", 160);
  if (!frames.ok()) return state.SkipWithError("no speech fixture");
  gsm enc = gsm_create();
  gsm dec = gsm_create();
  gsm_frame frame;
  gsm_signal in[160];
  gsm_signal out[160];
  for (auto _ : state) {
    // gsm_encode takes its samples through a non-const pointer, while the fixture is handed out
    // const, so each frame is copied first. The copy of 320 bytes is part of the measured time.
    std::memcpy(in, frames.next(), sizeof in);
    gsm_encode(enc, in, frame);
    gsm_decode(dec, frame, out);
    benchmark::DoNotOptimize(out);
  }
  gsm_destroy(enc);
  gsm_destroy(dec);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GsmFullRateEncodeDecode);

void BM_WidebandEncodeDecode(benchmark::State& state) {
  Frames frames("speech16k.raw", nq::codec::kWideSamples);
  if (!frames.ok()) return state.SkipWithError("no speech fixture");
  nq::codec::WideEncoder enc;
  nq::codec::WideDecoder dec;
  uint8_t frame[nq::codec::kWideFrameBytes];
  int16_t out[nq::codec::kWideSamples];
  for (auto _ : state) {
    enc.encode(frames.next(), frame);
    dec.decode(frame, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WidebandEncodeDecode);

void BM_SpandspG722EncodeDecode(benchmark::State& state) {
  Frames frames("speech16k.raw", 320);
  if (!frames.ok()) return state.SkipWithError("no speech fixture");
  // Passing nullptr has the library allocate the state, which is why both are freed below. At
  // 64000 bit/s, 20 ms come to 160 bytes, and at 16 kHz to 320 samples, hence the two buffer
  // sizes.
  g722_encode_state_t* enc = g722_encode_init(nullptr, 64000, 0);
  g722_decode_state_t* dec = g722_decode_init(nullptr, 64000, 0);
  uint8_t frame[160];
  int16_t out[320];
  for (auto _ : state) {
    g722_encode(enc, frame, frames.next(), 320);
    g722_decode(dec, out, frame, 160);
    benchmark::DoNotOptimize(out);
  }
  g722_encode_free(enc);
  g722_decode_free(dec);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpandspG722EncodeDecode);

}  // namespace
