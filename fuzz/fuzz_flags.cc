// Fuzz target: the option parser on any command line. The input is the
// argument list, its arguments separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "platform/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  qrw::FlagSet flags("prog");
  flags.Bool("verbose", false, "Verbose");
  flags.String("config", "", "Config file");
  flags.Int("limit", 100, "Limit");
  std::ostringstream err;
  (void)flags.Parse(args, err);
  (void)flags.Args();
  for (const std::string& arg : args) {
    int64_t n = 0;
    bool b = false;
    std::string why;
    (void)qrw::ParseInt(arg, &n, &why);
    (void)qrw::ParseBool(arg, &b);
  }
  return 0;
}
