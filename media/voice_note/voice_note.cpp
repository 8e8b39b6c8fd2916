/*
 * Encodes mono 16-bit samples into an AAC file and decodes such a note, from a path or from
 * memory, back to interleaved 16-bit samples. Encoding cuts the input into chunks, sends each to
 * the encoder and moves finished packets to the muxer before sending the next. Both decoding
 * entries wrap their input in a source and share one demux and decode loop. FFmpeg wants a fixed
 * order: set up, header, data, an empty send to flush, then the trailer. Failures come back as a
 * VoiceNoteError, with FFmpeg's codes turned into text.
 */
#include "media/voice_note/voice_note.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "media/tones/input.h"
#include "util/saturate.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

namespace media::voice_note {
namespace {

namespace input = media::tones::input;
using input::av_text;

std::unexpected<VoiceNoteError> failed(int rc) {
  return std::unexpected(VoiceNoteError{Failure::EncodingFailed, av_text(rc)});
}
std::unexpected<VoiceNoteError> not_playable(std::string why) {
  return std::unexpected(VoiceNoteError{Failure::NotPlayable, std::move(why)});
}

// Everything one encoding holds; an unfinished file is closed without its trailer.
struct Writer {
  // Owns the context and, through its pb, the open output file.
  AVFormatContext* fmt = nullptr;
  AVCodecContext* codec = nullptr;
  // Both allocations can give null; encode checks them before anything else uses the Writer.
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  Writer() = default;
  // The members are raw owning pointers, so a copy would free them twice.
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
    // avformat_free_context doesn't close pb, so that comes first. After a successful encode pb is
    // already null and the close does nothing.
    if (fmt) {
      avio_closep(&fmt->pb);
      avformat_free_context(fmt);
    }
  }
};

// Writes what the encoder has ready; 0, or FFmpeg's error code.
int drain(Writer& w, AVStream* st) {
  for (;;) {
    int rc = avcodec_receive_packet(w.codec, w.packet);
    // Both codes are negative, so they must be tested before the general error check. EAGAIN means
    // the encoder wants more input, EOF that a flush is complete.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
    if (rc < 0) return rc;
    // The muxer may replace the stream's time base when the header is written, so packet times are
    // converted from the encoder's clock to whatever the stream now uses.
    av_packet_rescale_ts(w.packet, w.codec->time_base, st->time_base);
    w.packet->stream_index = st->index;
    rc = av_interleaved_write_frame(w.fmt, w.packet);  // takes the packet's data
    if (rc < 0) return rc;
  }
}

// Full scale 1.0 becomes 32768, one above the int16_t maximum, so the conversion has to saturate;
// -1.0 becomes -32768 and fits.
int16_t to_i16(float v) { return nq::util::saturating_round<int16_t>(v * 32768.0f); }

// One sample of each kind as a float of full scale 1.0.
float as_float(uint8_t v) { return (float(v) - 128.0f) / 128.0f; }
// A 16-bit sample comes back unchanged from to_i16: float holds 24 significant bits and both steps
// scale by the same power of two.
float as_float(int16_t v) { return float(v) / 32768.0f; }
float as_float(int32_t v) { return float(v) * 0x1p-31f; }
float as_float(int64_t v) { return float(v) * 0x1p-63f; }
float as_float(float v) { return v; }
float as_float(double v) { return float(v); }

// Appends the frame's samples to `out`, interleaved; `out` has room for them at `at`.
template <class T>
void convert(const AVFrame* f, bool planar, int channels, int16_t* at) {
  const size_t n = size_t(f->nb_samples);
  const size_t c = size_t(channels);
  // Packed formats keep the channels interleaved in the first plane, already in the output's
  // order.
  if (!planar) {
    const auto* p = reinterpret_cast<const T*>(f->extended_data[0]);
    for (size_t i = 0; i < n * c; ++i) at[i] = to_i16(as_float(p[i]));
    return;
  }
  // Planar formats have one plane per channel. Sample i of channel ch goes to i × c + ch, so in
  // stereo sample 5 of channel 1 lands at 11.
  for (size_t ch = 0; ch < c; ++ch) {
    const auto* p = reinterpret_cast<const T*>(f->extended_data[ch]);
    for (size_t i = 0; i < n; ++i) at[i * c + ch] = to_i16(as_float(p[i]));
  }
}

// False for a sample format the decoders we run never give.
bool append(const AVFrame* f, int channels, std::vector<int16_t>& out) {
  const auto fmt = AVSampleFormat(f->format);
  const bool planar = av_sample_fmt_is_planar(fmt);
  const size_t first = out.size();
  // resize grows the capacity geometrically, so a note's frames cost linear time in all.
  out.resize(first + size_t(f->nb_samples) * size_t(channels));
  // Taken after the resize, which may have moved the buffer.
  int16_t* at = out.data() + first;
  // The packed equivalent is switched on, so one case serves both layouts, such as FLT and FLTP;
  // planar tells convert which one it has.
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8:
      convert<uint8_t>(f, planar, channels, at);
      return true;
    case AV_SAMPLE_FMT_S16:
      convert<int16_t>(f, planar, channels, at);
      return true;
    case AV_SAMPLE_FMT_S32:
      convert<int32_t>(f, planar, channels, at);
      return true;
    case AV_SAMPLE_FMT_S64:
      convert<int64_t>(f, planar, channels, at);
      return true;
    case AV_SAMPLE_FMT_FLT:
      convert<float>(f, planar, channels, at);
      return true;
    case AV_SAMPLE_FMT_DBL:
      convert<double>(f, planar, channels, at);
      return true;
    default:
      // Drops the room just added, so a refused frame leaves the earlier samples as they were.
      out.resize(first);
      return false;
  }
}

// Reads the default audio track to its end and returns its samples whole. The first error ends the
// decoding and discards what was gathered, so a caller never gets part of a note.
std::expected<Decoded, VoiceNoteError> decode_from(input::Source& source) {
  input::Demuxer d;
  if (int rc = input::open(d, source, "m4a"); rc < 0) return not_playable(av_text(rc));
  const int track = input::default_audio_track(d.fmt);
  if (track < 0) return not_playable("no audio track");
  const AVCodecParameters* par = d.fmt->streams[track]->codecpar;
  if (par->codec_id == AV_CODEC_ID_NONE || par->ch_layout.nb_channels <= 0 ||
      par->sample_rate <= 0)
    return not_playable("no audio parameters");
  // Checked before open_decoder, so a codec outside the allowed set is never opened.
  if (!input::allowed_codec(par->codec_id))
    return not_playable(std::string("no decoder for ") + avcodec_get_name(par->codec_id));
  if (int rc = input::open_decoder(d, track); rc < 0) return not_playable(av_text(rc));

  Decoded out;
  // Room for the samples the track says it holds, at most the bound: pages not written are
  // never touched, and a note read back is not copied as it grows.
  if (const AVStream* st = d.fmt->streams[track]; st->duration > 0) {
    const double seconds = double(st->duration) * av_q2d(st->time_base);
    // Two seconds of stereo at 48000 Hz give 192000, plus 4096 to spare.
    const double samples = seconds * par->sample_rate * par->ch_layout.nb_channels + 4096.0;
    // The cap is applied while the value is still a double, since converting one too large for
    // size_t is undefined. The duration is only the file's claim; the real limit is enforced for
    // each frame in take.
    if (samples > 0) out.samples.reserve(size_t(std::min(samples, double(kMaxDecoded))));
  }
  // Collects the frames the decoder has ready. Running dry (EAGAIN) and the end after a flush
  // (EOF) both count as success.
  auto take = [&]() -> std::expected<void, VoiceNoteError> {
    for (;;) {
      const int rc = avcodec_receive_frame(d.codec, d.frame);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
      if (rc < 0) return not_playable(av_text(rc));
      const int c = d.frame->ch_layout.nb_channels;
      const size_t n = size_t(d.frame->nb_samples);
      if (c <= 0 || c > 8 || d.frame->sample_rate <= 0) return not_playable("no audio parameters");
      // Tested before append, so the output never grows past the bound. The count covers all
      // channels together.
      if (out.samples.size() + n * size_t(c) > kMaxDecoded)
        return not_playable("longer than a voice note");
      if (!append(d.frame, c, out.samples)) return not_playable("no audio parameters");
      // Taken from the decoded frame, since a decoder may give another layout or rate than the
      // container states.
      out.channels = c;
      out.rate = d.frame->sample_rate;
      av_frame_unref(d.frame);
    }
  };
  for (;;) {
    const int rc = av_read_frame(d.fmt, d.packet);
    if (rc == AVERROR_EOF) break;
    if (rc < 0) return not_playable(av_text(rc));
    // Read before av_packet_unref, which resets the packet's fields.
    const bool ours = d.packet->stream_index == track;
    const int sent = ours ? avcodec_send_packet(d.codec, d.packet) : 0;
    // Released ahead of the error check, so each path out of the loop leaves the packet empty; the
    // decoder keeps its own reference to data it still needs.
    av_packet_unref(d.packet);
    if (sent < 0) return not_playable(av_text(sent));
    // Emptying the decoder after each packet leaves it ready to accept the next one.
    if (ours)
      if (auto t = take(); !t) return std::unexpected(t.error());
  }
  // A null packet marks the end of input and makes the decoder release the frames it still holds
  // back.
  if (int rc = avcodec_send_packet(d.codec, nullptr); rc < 0) return not_playable(av_text(rc));
  if (auto t = take(); !t) return std::unexpected(t.error());
  return out;
}

}  // namespace

std::string VoiceNoteError::text() const {
  switch (kind) {
    case Failure::NothingRecorded:
      return "nothing was recorded";
    case Failure::EncodingFailed:
      return "the AAC encoder failed: " + detail;
    case Failure::NotPlayable:
      return "not a playable voice note: " + detail;
    case Failure::Io:
      return detail;
  }
  // Reached only if kind holds a value outside the four cases.
  return detail;
}

// Cuts a sample count into consecutive pieces of kChunk, the last one possibly shorter; zero
// samples give an empty list. For 2 × kChunk + 10 samples the pieces start at 0, kChunk and 2 ×
// kChunk and hold kChunk, kChunk and 10. Times are computed from the sample index, not summed up,
// and kept in 64 bits.
std::vector<Chunk> chunks(size_t samples) {
  std::vector<Chunk> out;
  out.reserve(samples / kChunk + 1);
  for (size_t first = 0; first < samples; first += kChunk) {
    const size_t n = std::min(kChunk, samples - first);
    out.push_back({int64_t(first) * kTicksPerSample, int64_t(n) * kTicksPerSample, first, n});
  }
  return out;
}

std::expected<void, VoiceNoteError> encode(std::span<const int16_t> samples,
                                           const std::filesystem::path& path) {
  // Refused before the output is opened, so an empty recording leaves no file behind and doesn't
  // disturb an existing one.
  if (samples.empty()) return std::unexpected(VoiceNoteError{Failure::NothingRecorded, {}});
  input::quiet();
  Writer w;
  if (!w.frame || !w.packet) return failed(AVERROR(ENOMEM));
  // The file protocol only: a path is never read as another kind of URL.
  const std::string url = "file:" + path.string();
  // "ipod" is FFmpeg's name for its M4A muxer.
  if (int rc = avformat_alloc_output_context2(&w.fmt, nullptr, "ipod", url.c_str()); rc < 0)
    return failed(rc);
  const AVCodec* aac = avcodec_find_encoder_by_name("aac");
  if (!aac) return failed(AVERROR_ENCODER_NOT_FOUND);
  w.codec = avcodec_alloc_context3(aac);
  if (!w.codec) return failed(AVERROR(ENOMEM));
  w.codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
  w.codec->sample_rate = kRate;
  w.codec->bit_rate = kBitRate;
  w.codec->profile = FF_PROFILE_AAC_LOW;
  w.codec->time_base = AVRational{1, kRate};
  const AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  if (int rc = av_channel_layout_copy(&w.codec->ch_layout, &mono); rc < 0) return failed(rc);
  // The container keeps the codec's configuration in its header, not in the packets. The flag
  // takes effect when the encoder is opened, so it must be set before that.
  if (w.fmt->oformat->flags & AVFMT_GLOBALHEADER) w.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // The default search coder, named: the "fast" one is several times quicker but overshoots
  // the rate of a short note (45 kbit/s for 3 s of speech, against 35).
  AVDictionary* codec_opts = nullptr;
  av_dict_set(&codec_opts, "aac_coder", kCoder, 0);
  const int opened = avcodec_open2(w.codec, aac, &codec_opts);
  // avcodec_open2 leaves unused options in the dictionary, which is freed before the result is
  // tested so that a failure doesn't leak it.
  av_dict_free(&codec_opts);
  if (opened < 0) return failed(opened);
  AVStream* st = avformat_new_stream(w.fmt, nullptr);
  if (!st) return failed(AVERROR(ENOMEM));
  st->time_base = AVRational{1, kRate};
  // Must follow avcodec_open2, which creates the configuration data copied here for the header.
  if (int rc = avcodec_parameters_from_context(st->codecpar, w.codec); rc < 0) return failed(rc);
  AVDictionary* io_opts = nullptr;
  av_dict_set(&io_opts, "protocol_whitelist", "file", 0);
  // Opening for writing creates or truncates the file, so the encoder is set up first and a
  // failure there leaves an existing file untouched.
  int rc = avio_open2(&w.fmt->pb, url.c_str(), AVIO_FLAG_WRITE, nullptr, &io_opts);
  av_dict_free(&io_opts);
  if (rc < 0) return failed(rc);
  if (rc = avformat_write_header(w.fmt, nullptr); rc < 0) return failed(rc);

  // The encoder takes a short frame only as the last one, so kChunk has to match its frame size.
  for (const Chunk& c : chunks(samples.size())) {
    // av_frame_get_buffer sizes the buffer from the count, format and layout. They are set again
    // for each chunk because av_frame_unref clears them.
    w.frame->nb_samples = int(c.count);
    w.frame->format = AV_SAMPLE_FMT_FLTP;
    w.frame->sample_rate = kRate;
    if (rc = av_channel_layout_copy(&w.frame->ch_layout, &mono); rc < 0) return failed(rc);
    if (rc = av_frame_get_buffer(w.frame, 0); rc < 0) return failed(rc);
    auto* out = reinterpret_cast<float*>(w.frame->data[0]);
    for (size_t i = 0; i < c.count; ++i) out[i] = float(samples[c.first + i]) / 32768.0f;
    // The encoder's clock counts samples; the chunk's time is the same instant.
    w.frame->pts = c.time / kTicksPerSample;
    rc = avcodec_send_frame(w.codec, w.frame);
    av_frame_unref(w.frame);
    if (rc < 0) return failed(rc);
    if (rc = drain(w, st); rc < 0) return failed(rc);
  }
  // A null frame ends the input; the encoder holds samples back, and without this flush the end of
  // the note would be missing.
  if (rc = avcodec_send_frame(w.codec, nullptr); rc < 0) return failed(rc);
  if (rc = drain(w, st); rc < 0) return failed(rc);
  // Writes the index of the packets, without which players can't read the file.
  if (rc = av_write_trailer(w.fmt); rc < 0) return failed(rc);
  // Closed here and not left to the destructor, because the last buffered bytes may fail to be
  // written and only this call reports it.
  if (rc = avio_closep(&w.fmt->pb); rc < 0) return failed(rc);
  return {};
}

// Only a failed open gives Failure::Io, with the system's message; read errors after that are
// reported as NotPlayable.
std::expected<Decoded, VoiceNoteError> decode(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(VoiceNoteError{
        Failure::Io, std::error_code(errno, std::generic_category()).message()});
  input::FileSource source(fd);
  return decode_from(source);
}

// The bytes must stay valid only during the call: decoding finishes before it returns, and the
// result owns its samples.
std::expected<Decoded, VoiceNoteError> decode_bytes(std::span<const uint8_t> bytes) {
  input::MemorySource source(bytes);
  return decode_from(source);
}

}  // namespace media::voice_note
