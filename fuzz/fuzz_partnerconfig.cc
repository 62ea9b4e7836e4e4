// Fuzz target: the partner configuration file reader on any bytes.
#include <cstddef>
#include <cstdint>

#include "core/partner/partnerconfig.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qrw::io::StringReader reader = qrw::fuzz::ChoppedReader(data, size);
  qrw::Result<qrw::PartnerConfig> config = qrw::parsePartnerConfig(reader);
  if (config.ok()) {
    (void)config->Warnings();
    (void)config->ReadingWarnings();
  }
  (void)qrw::CleanString(qrw::fuzz::Text(data, size));
  return 0;
}
