#include "bagit/entrycoding.h"

#include <array>
#include <cstdint>

#include "platform/varint.h"

namespace qrw::bagit {
namespace {

enum ChecksumKind : char { kChecksumText = 0, kChecksumHexBytes = 1 };

// The value of each lower-case hex digit, and kNotHex for every other byte
// (upper case too: a checksum must read back exactly as written). A table,
// since on a manifest's random digits the branches of a comparison guess
// wrong a third of the time.
constexpr uint8_t kNotHex = 0x80;
constexpr std::array<uint8_t, 256> kHexValues = [] {
  std::array<uint8_t, 256> values{};
  values.fill(kNotHex);
  for (int c = '0'; c <= '9'; ++c) values[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) values[c] = static_cast<uint8_t>(c - 'a' + 10);
  return values;
}();

// Appends the checksum as its bytes when it is lower-case hex of even
// length, and as its text otherwise. Decoded in one pass, the bytes taken
// back when a digit turns out not to be one.
void PutChecksum(std::string& out, std::string_view checksum) {
  const size_t start = out.size();
  if (!checksum.empty() && checksum.size() % 2 == 0) {
    out += static_cast<char>(kChecksumHexBytes);
    PutVarint(out, checksum.size() / 2);
    const size_t at = out.size();
    out.resize(at + checksum.size() / 2);
    char* bytes = out.data() + at;
    uint8_t seen = 0;
    for (size_t i = 0; i < checksum.size(); i += 2) {
      const uint8_t high = kHexValues[static_cast<unsigned char>(checksum[i])];
      const uint8_t low = kHexValues[static_cast<unsigned char>(checksum[i + 1])];
      seen |= high | low;
      bytes[i / 2] = static_cast<char>((high << 4) | (low & 0x0f));
    }
    if ((seen & kNotHex) == 0) {
      return;
    }
    out.resize(start);
  }
  out += static_cast<char>(kChecksumText);
  PutVarint(out, checksum.size());
  out += checksum;
}

void GetChecksum(std::string_view in, size_t& at, std::string& checksum) {
  const char kind = in[at++];
  const size_t length = GetVarint(in, at);
  checksum.clear();
  if (kind == kChecksumHexBytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    checksum.resize(length * 2);
    char* digits = checksum.data();
    for (size_t i = 0; i < length; ++i) {
      const auto byte = static_cast<unsigned char>(in[at + i]);
      digits[2 * i] = kDigits[byte >> 4];
      digits[2 * i + 1] = kDigits[byte & 0x0f];
    }
  } else {
    checksum.assign(in.substr(at, length));
  }
  at += length;
}

}  // namespace

void PutEntry(std::string& out, std::string_view path, size_t shared,
              std::string_view checksum) {
  PutVarint(out, shared);
  PutVarint(out, path.size() - shared);
  out.append(path.substr(shared));
  PutChecksum(out, checksum);
}

size_t GetEntry(std::string_view in, size_t at, std::string* path, std::string* checksum) {
  const size_t shared = GetVarint(in, at);
  const size_t rest = GetVarint(in, at);
  path->resize(shared);
  path->append(in.substr(at, rest));
  at += rest;
  GetChecksum(in, at, *checksum);
  return at;
}

std::string_view RestartPath(std::string_view in, size_t at) {
  (void)GetVarint(in, at);  // shared: 0 at a restart
  const size_t length = GetVarint(in, at);
  return in.substr(at, length);
}

}  // namespace qrw::bagit
