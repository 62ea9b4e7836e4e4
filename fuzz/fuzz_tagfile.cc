// Fuzz target: the tag-file parser on any bytes, and the field formatter on
// every field it returns.
#include <cstddef>
#include <cstdint>

#include "bagit/tagfile.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qrw::io::StringReader reader = qrw::fuzz::ChoppedReader(data, size);
  qrw::bagit::ParsedTagFields parsed = qrw::bagit::parseTagFields(reader);
  for (const qrw::bagit::TagField& field : parsed.fields) {
    (void)qrw::bagit::formatField(field.Label(), field.Value());
  }
  return 0;
}
