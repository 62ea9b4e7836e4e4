// Fuzz target: the message formatter with any format, over arguments of
// every kind at their extremes.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/strformat.h"

// The same format meets a list of nine arguments and then an empty list, so a verb runs both with
// a value to print and with none left. The results are dropped: nothing is compared here.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Text keeps the full size, so the format may hold NUL bytes.
  const std::string format = qrw::fuzz::Text(data, size);
  const std::vector<uint8_t> bytes = {0x00, 0x7f, 0x80, 0xff};
  (void)qrw::SprintfArgs(
      format, {qrw::FormatArg("text \"quoted\"\n"), qrw::FormatArg(std::numeric_limits<int64_t>::min()),
               qrw::FormatArg(std::numeric_limits<uint64_t>::max()), qrw::FormatArg(-1.5e300),
               qrw::FormatArg('\xff'), qrw::FormatArg(true), qrw::FormatArg(bytes),
               qrw::FormatArg(int64_t{-1}), qrw::FormatArg(std::numeric_limits<int64_t>::max())});
  (void)qrw::SprintfArgs(format, {});
  (void)qrw::Quote(format);
  return 0;
}
