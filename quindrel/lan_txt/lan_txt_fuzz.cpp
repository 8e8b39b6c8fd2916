// Fuzzes the TXT reader: any record either yields a valid peer or nothing, and a record
// read back from our own writer keeps its values.
#include <cstddef>
#include <cstdint>
#include <span>

#include "quindrel/lan/code.h"
#include "quindrel/lan_txt/lan_txt.h"
#include "tests/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto props = quindrel::lan_txt::properties_of(std::span<const uint8_t>(data, size));
  if (!props) return 0;
  const nq::identity::Fingerprint own;
  const auto rec = quindrel::lan_txt::read(*props, own);
  if (!rec) return 0;
  NQ_FUZZ_CHECK(rec->data_port != 0);
  NQ_FUZZ_CHECK(!(rec->fingerprint == own));
  const auto again =
      quindrel::lan_txt::read(quindrel::lan_txt::txt(quindrel::lan::code_of(rec->fingerprint),
                                                     rec->data_port, rec->call_port),
                              own);
  NQ_FUZZ_CHECK(again && again->fingerprint == rec->fingerprint &&
                again->data_port == rec->data_port && again->call_port == rec->call_port);
  return 0;
}
