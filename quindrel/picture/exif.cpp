// The EXIF block of a picture found by walking its container (JPEG markers, PNG chunks,
// RIFF chunks) with the bounded reader, then read by libexif for the orientation tag.
#include <libexif/exif-data.h>

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "quindrel/picture/picture.h"
#include "util/byte_reader.h"

namespace quindrel::picture {

namespace {

using nq::util::ByteReader;
using Span = std::span<const uint8_t>;

constexpr std::string_view kExifHeader{"Exif\0\0", 6};
// An APP1 segment holds at most 64 KiB; a chunk of another format claiming more is not a
// picture's orientation block, and libexif is never handed it.
constexpr size_t kMaxExifBytes = 64 * 1024;

bool has_prefix(Span s, std::string_view p) {
  return s.size() >= p.size() && std::memcmp(s.data(), p.data(), p.size()) == 0;
}

std::optional<Span> jpeg_exif(Span bytes) {
  ByteReader r(bytes.data(), bytes.size());
  if (!r.skip(2)) return std::nullopt;  // SOI
  for (;;) {
    uint8_t ff, marker;
    if (!r.u8(ff) || ff != 0xFF || !r.u8(marker)) return std::nullopt;
    while (marker == 0xFF)  // fill bytes
      if (!r.u8(marker)) return std::nullopt;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // the scan: no EXIF before it
    uint16_t length;
    Span data;
    if (!r.u16be(length) || length < 2 || !r.take(length - 2u, data)) return std::nullopt;
    if (marker == 0xE1 && has_prefix(data, kExifHeader)) return data;
  }
}

std::optional<Span> png_exif(Span bytes) {
  ByteReader r(bytes.data(), bytes.size());
  if (!r.skip(8)) return std::nullopt;
  for (;;) {
    uint32_t length;
    Span type, body;
    if (!r.u32be(length) || !r.take(4, type) || !r.take(length, body) || !r.skip(4))
      return std::nullopt;
    if (has_prefix(type, "eXIf")) return body;
    if (has_prefix(type, "IEND")) return std::nullopt;
  }
}

std::optional<Span> webp_exif(Span bytes) {
  ByteReader r(bytes.data(), bytes.size());
  if (!r.skip(12)) return std::nullopt;  // RIFF, size, WEBP
  for (;;) {
    uint32_t length;
    Span fourcc, body;
    if (!r.take(4, fourcc) || !r.u32le(length) || !r.take(length, body)) return std::nullopt;
    if (has_prefix(fourcc, "EXIF")) return body;
    if (length % 2 && !r.skip(1)) return std::nullopt;  // chunks are padded to even
  }
}

struct ExifFree {
  void operator()(ExifData* d) const { exif_data_unref(d); }
};

std::optional<int> orientation_in(Span block) {
  if (block.empty() || block.size() > kMaxExifBytes) return std::nullopt;
  // libexif reads a block that starts with the "Exif" header; PNG and WebP usually store
  // the TIFF structure alone.
  std::vector<uint8_t> framed;
  if (!has_prefix(block, kExifHeader)) {
    framed.assign(kExifHeader.begin(), kExifHeader.end());
    framed.insert(framed.end(), block.begin(), block.end());
    block = framed;
  }
  std::unique_ptr<ExifData, ExifFree> data(exif_data_new());
  if (!data) return std::nullopt;
  // Read as stored: no entries added or fixed up, nothing but the tag is wanted.
  exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(data.get(), block.data(), static_cast<unsigned>(block.size()));
  ExifContent* ifd0 = data->ifd[EXIF_IFD_0];
  if (!ifd0) return std::nullopt;
  ExifEntry* e = exif_content_get_entry(ifd0, EXIF_TAG_ORIENTATION);
  if (!e || e->format != EXIF_FORMAT_SHORT || e->components < 1 || !e->data || e->size < 2)
    return std::nullopt;
  const int v = exif_get_short(e->data, exif_data_get_byte_order(data.get()));
  if (v < 1 || v > 8) return std::nullopt;
  return v;
}

}  // namespace

std::optional<int> exif_orientation(std::span<const uint8_t> bytes) {
  const auto format = format_of(bytes);
  if (!format) return std::nullopt;
  std::optional<Span> block;
  switch (*format) {
    case Format::Jpeg:
      block = jpeg_exif(bytes);
      break;
    case Format::Png:
      block = png_exif(bytes);
      break;
    case Format::WebP:
      block = webp_exif(bytes);
      break;
    case Format::Bmp:
      break;
  }
  if (!block) return std::nullopt;
  return orientation_in(*block);
}

}  // namespace quindrel::picture
