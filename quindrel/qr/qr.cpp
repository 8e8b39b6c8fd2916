/*
 * Turns the bytes of a picture into the text of a QR code. The picture is decoded to grey, scaled
 * down to at most kMaxSide a side, and handed to zbar, whose first QR symbol is the answer.
 * Failures travel as values; running out of memory at any of these steps is caught in read_qr and
 * becomes one too.
 */
#include "quindrel/qr/qr.h"

#include <zbar.h>

#include <memory>
#include <new>

#include "quindrel/qr/picture.h"

namespace quindrel::qr {

namespace {

using nq::util::fail;
// zbar's header puts its C interface in namespace zbar when read as C++.
using namespace zbar;

struct ScannerFree {
  void operator()(zbar_image_scanner_t* s) const { zbar_image_scanner_destroy(s); }
};
struct ImageFree {
  void operator()(zbar_image_t* i) const { zbar_image_destroy(i); }
};

Result<std::string> detect(const Grey& g) {
  std::unique_ptr<zbar_image_scanner_t, ScannerFree> scanner(zbar_image_scanner_create());
  std::unique_ptr<zbar_image_t, ImageFree> image(zbar_image_create());
  if (!scanner || !image) throw std::bad_alloc();
  // QR codes only: no other symbology is looked for.
  zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  // This must follow the line that disables everything: ZBAR_NONE addresses all symbologies, so
  // the other order would switch QR off again.
  zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  // Y800 is one brightness byte per pixel, the layout Grey already has.
  zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(image.get(), static_cast<unsigned>(g.width), static_cast<unsigned>(g.height));
  // zbar only reads the pixels; they stay ours (no cleanup handler).
  zbar_image_set_data(image.get(), g.pixels.data(), g.pixels.size(), nullptr);
  // A negative result is an error and 0 means no symbol; both end as NoCode.
  if (zbar_scan_image(scanner.get(), image.get()) > 0) {
    for (const zbar_symbol_t* s = zbar_image_first_symbol(image.get()); s;
         s = zbar_symbol_next(s)) {
      if (zbar_symbol_get_type(s) != ZBAR_QRCODE) continue;
      // The length is passed because the text may contain zero bytes. The string is a copy, as the
      // symbol's data goes away with the image.
      return std::string(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
    }
  }
  return fail(Failure::NoCode, "no QR code could be read in the picture");
}

}  // namespace

Result<std::string> read_qr(std::span<const uint8_t> picture, const Limits& limits) {
  try {
    auto grey = decode_grey(picture, limits);
    if (!grey) return std::unexpected(grey.error());
    // A photo of 8160 x 6120, for example, reaches the detector as 1600 x 1200.
    return detect(fit_within(std::move(*grey), kMaxSide));
  } catch (const std::bad_alloc&) {
    return fail(Failure::NotAPicture, "not enough memory to read the picture");
  }
}

}  // namespace quindrel::qr
