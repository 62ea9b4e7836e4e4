// Fuzz target: the manifest line parser on any bytes, and the algorithm
// lookup from a manifest file name.
#include <cstddef>
#include <cstdint>

#include "bagit/manifest.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qrw::io::StringReader reader = qrw::fuzz::ChoppedReader(data, size);
  (void)qrw::bagit::parseManifestData(reader);
  qrw::Result<std::string> algo = qrw::bagit::parseAlgoName(qrw::fuzz::Text(data, size));
  if (algo.ok()) {
    (void)qrw::bagit::LookupHash(algo.value());
  }
  return 0;
}
