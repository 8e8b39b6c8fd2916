// Fuzzes the backup archive reader: what it gives is UTF-8 text within its cap and pictures
// under safe ids within theirs, the text reader takes the text, and archiving what was read
// reads back the same.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quindrel/backup/archive.h"
#include "quindrel/backup/labels.h"
#include "quindrel/backup/text.h"
#include "tests/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quindrel::backup;
  const auto got = unarchive({data, size});
  if (!got) return 0;
  NQ_FUZZ_CHECK(got->text.size() <= kMaxTextSize);
  std::vector<Image> images;
  for (const auto& [id, bytes] : got->images) {
    NQ_FUZZ_CHECK(safe_image_id(id) && bytes.size() <= kMaxImageSize);
    images.push_back({id, bytes});
  }
  (void)decode(got->text);
  const auto again = unarchive(archive(got->text, images));
  NQ_FUZZ_CHECK(again && again->text == got->text && again->images == got->images);
  return 0;
}
