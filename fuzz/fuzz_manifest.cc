// Fuzz target: the manifest line parser on any bytes (the line split must
// agree with its pattern, "^(\S*)\s*(.*)" on bytes), and the algorithm
// lookup from a manifest file name.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bagit/bytepattern.h"
#include "bagit/manifest.h"
#include "fuzz/fuzz_input.h"
#include "platform/re2.h"

namespace {

void SplitAgreesWithPattern(std::string_view line) {
  static const re2::RE2 pattern(R"(^(\S*)\s*(.*))", qrw::bagit::BytePatternOptions());
  re2::StringPiece wantChecksum;
  re2::StringPiece wantPath;
  if (!re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), pattern, &wantChecksum,
                              &wantPath)) {
    std::abort();
  }
  std::string_view checksum;
  std::string_view path;
  qrw::bagit::SplitManifestLine(line, &path, &checksum);
  if (checksum != std::string_view(wantChecksum.data(), wantChecksum.size()) ||
      path != std::string_view(wantPath.data(), wantPath.size())) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qrw::io::StringReader reader = qrw::fuzz::ChoppedReader(data, size);
  (void)qrw::bagit::parseManifestData(reader);
  SplitAgreesWithPattern(std::string_view(reinterpret_cast<const char*>(data), size));
  qrw::Result<std::string> algo = qrw::bagit::parseAlgoName(qrw::fuzz::Text(data, size));
  if (algo.ok()) {
    (void)qrw::bagit::LookupHash(algo.value());
  }
  return 0;
}
