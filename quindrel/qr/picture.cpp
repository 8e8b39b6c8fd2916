#include "quindrel/qr/picture.h"

#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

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

#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb_image_resize.h>

#include "util/byte_reader.h"

namespace quindrel::qr {

namespace {

using quindrel::error::fail;

bool starts_with(std::span<const uint8_t> b, size_t at, std::string_view s) {
  return b.size() >= at + s.size() && std::memcmp(b.data() + at, s.data(), s.size()) == 0;
}

Result<void> check_size(int width, int height, const Limits& limits) {
  if (width <= 0 || height <= 0) return fail(Failure::NotAPicture, "the picture has no pixels");
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (pixels > limits.max_pixels)
    return fail(Failure::NotAPicture, "the picture is " + std::to_string(width) + " x " +
                                          std::to_string(height) + " pixels, more than the " +
                                          std::to_string(limits.max_pixels) + " that are read");
  return {};
}

const char* kDamaged = "the picture cannot be decoded";

Result<Grey> decode_png(std::span<const uint8_t> bytes, const Limits& limits) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    png_image_free(&image);
    return fail(Failure::NotAPicture, kDamaged);
  }
  if (image.width > INT32_MAX || image.height > INT32_MAX) {
    png_image_free(&image);
    return fail(Failure::NotAPicture, "the picture is too large to be read");
  }
  const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
  if (auto ok = check_size(w, h, limits); !ok) {
    png_image_free(&image);
    return std::unexpected(ok.error());
  }
  image.format = PNG_FORMAT_GRAY;
  Grey g{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * static_cast<size_t>(h))};
  // Transparent parts show as white, the paper a code is printed on.
  const png_color white{255, 255, 255};
  const bool done = png_image_finish_read(&image, &white, g.pixels.data(), w, nullptr);
  png_image_free(&image);
  if (!done) return fail(Failure::NotAPicture, kDamaged);
  return g;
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

Result<Grey> decode_bmp(std::span<const uint8_t> bytes, const Limits& limits) {
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return fail(Failure::NotAPicture, kDamaged);
  const int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(bytes.data(), len, &w, &h, &channels))
    return fail(Failure::NotAPicture, kDamaged);
  if (auto ok = check_size(w, h, limits); !ok) return std::unexpected(ok.error());
  if (!bmp_rows_present(bytes)) return fail(Failure::NotAPicture, kDamaged);
  // One channel asked for: stb converts to grey as it decodes.
  stbi_uc* px = stbi_load_from_memory(bytes.data(), len, &w, &h, &channels, 1);
  if (!px) return fail(Failure::NotAPicture, kDamaged);
  Grey g;
  if (check_size(w, h, limits)) {
    g.width = w;
    g.height = h;
    g.pixels.assign(px, px + static_cast<size_t>(w) * static_cast<size_t>(h));
  }
  stbi_image_free(px);
  if (g.pixels.empty()) return fail(Failure::NotAPicture, kDamaged);
  return g;
}

struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};

Result<Grey> decode_jpeg(std::span<const uint8_t> bytes, const Limits& limits) {
  std::unique_ptr<void, TjFree> tj(tjInitDecompress());
  if (!tj) throw std::bad_alloc();
  int w = 0, h = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), bytes.data(), bytes.size(), &w, &h, &subsampling,
                          &colorspace) != 0)
    return fail(Failure::NotAPicture, kDamaged);
  if (auto ok = check_size(w, h, limits); !ok) return std::unexpected(ok.error());
  Grey g{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * static_cast<size_t>(h))};
  // A picture with warnings (say, cut short) is still decoded as far as it goes; endless
  // progressive scans are refused.
  if (tjDecompress2(tj.get(), bytes.data(), bytes.size(), g.pixels.data(), w, w, h, TJPF_GRAY,
                    TJFLAG_LIMITSCANS) != 0 &&
      tjGetErrorCode(tj.get()) != TJERR_WARNING)
    return fail(Failure::NotAPicture, kDamaged);
  return g;
}

Result<Grey> decode_webp(std::span<const uint8_t> bytes, const Limits& limits) {
  int w = 0, h = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h)) return fail(Failure::NotAPicture, kDamaged);
  if (auto ok = check_size(w, h, limits); !ok) return std::unexpected(ok.error());
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  std::vector<uint8_t> rgb(n * 3);
  if (!WebPDecodeRGBInto(bytes.data(), bytes.size(), rgb.data(), rgb.size(), w * 3))
    return fail(Failure::NotAPicture, kDamaged);
  Grey g{w, h, std::vector<uint8_t>(n)};
  // The luma weights stb uses for BMP.
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = &rgb[i * 3];
    g.pixels[i] = static_cast<uint8_t>((p[0] * 77 + p[1] * 150 + p[2] * 29) >> 8);
  }
  return g;
}

}  // namespace

std::optional<Format> format_of(std::span<const uint8_t> b) {
  if (starts_with(b, 0, "\x89PNG\r\n\x1a\n")) return Format::Png;
  if (starts_with(b, 0, "\xff\xd8\xff")) return Format::Jpeg;
  if (starts_with(b, 0, "BM")) return Format::Bmp;
  if (starts_with(b, 0, "RIFF") && starts_with(b, 8, "WEBP")) return Format::WebP;
  return std::nullopt;
}

Result<Grey> decode_grey(std::span<const uint8_t> bytes, const Limits& limits) {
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

Grey fit_within(Grey picture, int side) {
  const int longer = std::max(picture.width, picture.height);
  if (longer <= side) return picture;
  auto scaled = [&](int n) {
    const uint64_t v = (static_cast<uint64_t>(n) * static_cast<uint64_t>(side) + longer / 2) /
                       static_cast<uint64_t>(longer);
    return std::max(1, static_cast<int>(v));
  };
  Grey out{scaled(picture.width), scaled(picture.height), {}};
  out.pixels.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height));
  if (!stbir_resize_uint8_generic(picture.pixels.data(), picture.width, picture.height, 0,
                                  out.pixels.data(), out.width, out.height, 0, 1,
                                  STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                  STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr))
    throw std::bad_alloc();  // its only failure is running out of memory
  return out;
}

}  // namespace quindrel::qr
