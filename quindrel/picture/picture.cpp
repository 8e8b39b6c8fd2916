#include "quindrel/picture/picture.h"

#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

// stb's implementation is compiled here, file-local, for BMP alone; the other formats it
// knows are left out so they can never be guessed. Its JPEG reader writes past a table on
// a crafted Huffman table, and its PNG reader inflates all the data there is, however
// small the picture (a 1 MB file can ask for a gigabyte): JPEG and PNG go to libjpeg-turbo
// and libpng, which decode no more than the header's pixels.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_NO_FAILURE_STRINGS
#include <stb_image.h>

#include "util/byte_reader.h"

namespace quindrel::picture {

namespace {

using nq::util::fail;

bool starts_with(std::span<const uint8_t> b, size_t at, std::string_view s) {
  return b.size() >= at + s.size() && std::memcmp(b.data() + at, s.data(), s.size()) == 0;
}

Result<void> check_size(int64_t width, int64_t height, const Limits& limits) {
  if (width <= 0 || height <= 0) return fail(Failure::TooLarge, "the picture has no pixels");
  if (width > INT32_MAX || height > INT32_MAX)
    return fail(Failure::TooLarge, "the picture is too large to be read");
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (pixels > limits.max_pixels)
    return fail(Failure::TooLarge, "the picture is " + std::to_string(width) + " x " +
                                       std::to_string(height) + " pixels, more than the " +
                                       std::to_string(limits.max_pixels) + " that are read");
  return {};
}

const char* kDamaged = "the picture cannot be decoded";

Picture blank(int w, int h, int channels) {
  return {w, h, channels,
          std::vector<uint8_t>(static_cast<size_t>(w) * static_cast<size_t>(h) *
                               static_cast<size_t>(channels))};
}

Result<Picture> decode_png(std::span<const uint8_t> bytes, const Limits& limits) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    png_image_free(&image);
    return fail(Failure::Damaged, kDamaged);
  }
  if (auto ok = check_size(image.width, image.height, limits); !ok) {
    png_image_free(&image);
    return std::unexpected(ok.error());
  }
  // The alpha flag is set for an alpha channel and for a transparency chunk alike; libpng
  // turns grey, palette and 16-bit samples into 8-bit RGB(A) as it reads.
  const bool alpha = image.format & PNG_FORMAT_FLAG_ALPHA;
  image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  // A 16-bit picture without gamma information is taken as sRGB, as viewers show it;
  // libpng would otherwise take it as linear and brighten it on the way to 8 bits.
  image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  Picture p = blank(static_cast<int>(image.width), static_cast<int>(image.height), alpha ? 4 : 3);
  const bool done = png_image_finish_read(&image, nullptr, p.pixels.data(), 0, nullptr);
  png_image_free(&image);
  if (!done) return fail(Failure::Damaged, kDamaged);
  return p;
}

// An uncompressed BMP must hold every row its header claims: stb would fill the missing
// ones in, at the cost of the whole picture's time and memory for a header alone.
bool bmp_rows_present(std::span<const uint8_t> bytes) {
  nq::util::ByteReader r(bytes);
  uint32_t offset = 0, header = 0;
  if (!r.skip(10) || !r.u32le(offset) || !r.u32le(header)) return false;
  uint64_t width = 0, height = 0;
  uint16_t planes = 0, bits = 0;
  uint32_t compression = 0;
  if (header == 12) {
    uint16_t w = 0, h = 0;
    if (!r.u16le(w) || !r.u16le(h) || !r.u16le(planes) || !r.u16le(bits)) return false;
    width = w;
    height = h;
  } else {
    uint32_t w = 0, h = 0;
    if (!r.u32le(w) || !r.u32le(h) || !r.u16le(planes) || !r.u16le(bits) ||
        !r.u32le(compression))
      return false;
    width = static_cast<uint64_t>(std::abs(static_cast<int64_t>(static_cast<int32_t>(w))));
    height = static_cast<uint64_t>(std::abs(static_cast<int64_t>(static_cast<int32_t>(h))));
  }
  // Run-length and embedded JPEG or PNG pixels have no fixed size; stb bounds those itself.
  const bool uncompressed = compression == 0 || compression == 3 || compression == 6;
  if (!uncompressed) return true;
  const uint64_t stride = (width * bits + 31) / 32 * 4;
  return static_cast<uint64_t>(offset) + height * stride <= bytes.size();
}

Result<Picture> decode_bmp(std::span<const uint8_t> bytes, const Limits& limits) {
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return fail(Failure::Damaged, kDamaged);
  const int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(bytes.data(), len, &w, &h, &channels))
    return fail(Failure::Damaged, kDamaged);
  if (auto ok = check_size(w, h, limits); !ok) return std::unexpected(ok.error());
  if (!bmp_rows_present(bytes)) return fail(Failure::Damaged, kDamaged);
  const int want = channels == 4 ? 4 : 3;
  stbi_uc* px = stbi_load_from_memory(bytes.data(), len, &w, &h, &channels, want);
  if (!px) return fail(Failure::Damaged, kDamaged);
  std::unique_ptr<stbi_uc, void (*)(void*)> owned(px, stbi_image_free);
  if (!check_size(w, h, limits)) return fail(Failure::Damaged, kDamaged);
  Picture p{w, h, want, {}};
  p.pixels.assign(px, px + static_cast<size_t>(w) * static_cast<size_t>(h) * want);
  return p;
}

struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};

Result<Picture> decode_jpeg(std::span<const uint8_t> bytes, const Limits& limits) {
  std::unique_ptr<void, TjFree> tj(tjInitDecompress());
  if (!tj) throw std::bad_alloc();
  int w = 0, h = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), bytes.data(), bytes.size(), &w, &h, &subsampling,
                          &colorspace) != 0)
    return fail(Failure::Damaged, kDamaged);
  if (auto ok = check_size(w, h, limits); !ok) return std::unexpected(ok.error());
  // CMYK (and YCCK) pictures decode only to CMYK; they are turned into RGB below.
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  Picture p = blank(w, h, cmyk ? 4 : 3);
  // A picture with warnings (say, cut short) is still decoded as far as it goes; endless
  // progressive scans are refused.
  if (tjDecompress2(tj.get(), bytes.data(), bytes.size(), p.pixels.data(), w, 0, h,
                    cmyk ? TJPF_CMYK : TJPF_RGB, TJFLAG_LIMITSCANS) != 0 &&
      tjGetErrorCode(tj.get()) != TJERR_WARNING)
    return fail(Failure::Damaged, kDamaged);
  if (cmyk) {
    // Adobe's CMYK JPEGs store the inks inverted (255 is no ink), which is what libjpeg
    // hands back: each colour is its sample scaled by the black sample. In place, forward.
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    uint8_t* px = p.pixels.data();
    for (size_t i = 0; i < n; ++i) {
      const unsigned c = px[4 * i], m = px[4 * i + 1], y = px[4 * i + 2], k = px[4 * i + 3];
      px[3 * i] = static_cast<uint8_t>(c * k / 255);
      px[3 * i + 1] = static_cast<uint8_t>(m * k / 255);
      px[3 * i + 2] = static_cast<uint8_t>(y * k / 255);
    }
    p.pixels.resize(n * 3);
    p.channels = 3;
  }
  return p;
}

Result<Picture> decode_webp(std::span<const uint8_t> bytes, const Limits& limits) {
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK)
    return fail(Failure::Damaged, kDamaged);
  if (auto ok = check_size(features.width, features.height, limits); !ok)
    return std::unexpected(ok.error());
  const int channels = features.has_alpha ? 4 : 3;
  Picture p = blank(features.width, features.height, channels);
  const int stride = features.width * channels;
  const uint8_t* done =
      features.has_alpha
          ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), p.pixels.data(), p.pixels.size(), stride)
          : WebPDecodeRGBInto(bytes.data(), bytes.size(), p.pixels.data(), p.pixels.size(), stride);
  if (!done) return fail(Failure::Damaged, kDamaged);
  return p;
}

}  // namespace

std::optional<Format> format_of(std::span<const uint8_t> b) {
  if (starts_with(b, 0, "\x89PNG\r\n\x1a\n")) return Format::Png;
  if (starts_with(b, 0, "\xff\xd8\xff")) return Format::Jpeg;
  if (starts_with(b, 0, "BM")) return Format::Bmp;
  if (starts_with(b, 0, "RIFF") && starts_with(b, 8, "WEBP")) return Format::WebP;
  return std::nullopt;
}

Result<Picture> decode(std::span<const uint8_t> bytes, const Limits& limits) {
  const auto format = format_of(bytes);
  if (!format) return fail(Failure::NotAPicture, "not a PNG, JPEG, WebP or BMP picture");
  switch (*format) {
    case Format::Jpeg:
      return decode_jpeg(bytes, limits);
    case Format::WebP:
      return decode_webp(bytes, limits);
    case Format::Png:
      return decode_png(bytes, limits);
    case Format::Bmp:
      break;
  }
  return decode_bmp(bytes, limits);
}

}  // namespace quindrel::picture
