/*
 * Decodes the metadata of a tar archive from raw bytes: the number and text fields of header
 * blocks, the header checksum, pax extended headers and the maps of sparse files. ParsePaxRecords
 * cuts a pax header into records and passes them to ApplyRecord, which stores the values it knows
 * in the caller's PaxAttributes. The map parsers check only the form of the numbers; order, bounds
 * and totals are left to CheckSparseMap, which has to run on a finished map before its extents are
 * relied on. No state is kept between calls.
 */
#include "platform/tar/fields.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "platform/strformat.h"

namespace qrw::tar {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A decimal number of a pax record or a sparse map: digits only, fitting
// in 63 bits.
std::optional<int64_t> Decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying, since signed overflow is undefined. kMax ends in ...807: after
    // the digits ...80 a 7 still passes, as (kMax - 7) / 10 equals the value, and an 8 does not.
    if (value > (kMax - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// "<seconds>[.<fraction>]", seconds possibly negative; the fraction is
// kept to nanoseconds.
bool ParseTime(std::string_view text, PaxAttributes* attrs) {
  // The sign is taken off first because Decimal accepts digits only, and is put on both parts at
  // the end. This keeps "-0.5" negative although its seconds are 0.
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  const size_t dot = text.find('.');
  std::optional<int64_t> seconds = Decimal(text.substr(0, dot));
  if (!seconds) return false;
  int32_t nanos = 0;
  if (dot != std::string_view::npos) {
    std::string_view fraction = text.substr(dot + 1);
    // Digits after the ninth are still checked but dropped, so nanos stays below 1,000,000,000 and
    // fits in 32 bits.
    for (size_t i = 0; i < fraction.size(); ++i) {
      if (fraction[i] < '0' || fraction[i] > '9') return false;
      if (i < 9) nanos = nanos * 10 + (fraction[i] - '0');
    }
    // Scales a short fraction up to nanoseconds: "-1.25" reads 25, gains seven zeros and is stored
    // as -1 seconds and -250000000 nanoseconds.
    for (size_t i = fraction.size(); i < 9; ++i) nanos *= 10;
  }
  attrs->mtimeSeconds = negative ? -*seconds : *seconds;
  attrs->mtimeNanos = negative ? -nanos : nanos;
  return true;
}

// "offset,size,offset,size,..." of format 0.1.
bool ParseMap01(std::string_view text, std::vector<Extent>* map) {
  map->clear();
  if (text.empty()) return true;
  std::vector<int64_t> numbers;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    // After the last comma the count is still huge, and substr cuts it to the end of the text. A
    // trailing comma leaves an empty piece, which Decimal refuses.
    std::optional<int64_t> n = Decimal(text.substr(start, comma - start));
    if (!n) return false;
    numbers.push_back(*n);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (numbers.size() % 2 != 0) return false;
  for (size_t i = 0; i < numbers.size(); i += 2) map->push_back({numbers[i], numbers[i + 1]});
  return true;
}

// One record's key and value into `attrs`; false when its value is not
// what the key needs.
bool ApplyRecord(std::string_view key, std::string_view value, PaxAttributes* attrs) {
  auto number = [&](std::optional<int64_t>* into) {
    *into = Decimal(value);
    return into->has_value();
  };
  // A name holds no NUL: no system call could take it whole.
  if (key == "path" || key == "linkpath" || key == "GNU.sparse.name") {
    if (value.find('\0') != std::string_view::npos) return false;
  }
  if (key == "path") {
    // A later record with the same key replaces the value of an earlier one.
    attrs->path = std::string(value);
  } else if (key == "linkpath") {
    attrs->linkpath = std::string(value);
  } else if (key == "size") {
    return number(&attrs->size);
  } else if (key == "mtime") {
    return ParseTime(value, attrs);
  } else if (key == "GNU.sparse.major" || key == "GNU.sparse.minor") {
    std::optional<int64_t> n = Decimal(value);
    if (!n) return false;
    // Major and minor come as separate records in either order. The first to arrive creates the
    // pair with 0 for the other half, and the second fills in its own half.
    auto version = attrs->sparseVersion.value_or(std::pair<int64_t, int64_t>{0, 0});
    (key == "GNU.sparse.major" ? version.first : version.second) = *n;
    attrs->sparseVersion = version;
  } else if (key == "GNU.sparse.realsize" || key == "GNU.sparse.size") {
    return number(&attrs->sparseRealSize);
  } else if (key == "GNU.sparse.name") {
    attrs->sparseName = std::string(value);
  } else if (key == "GNU.sparse.map") {
    attrs->sparseMapGiven = true;
    return ParseMap01(value, &attrs->sparseMap);
  } else if (key == "GNU.sparse.offset" || key == "GNU.sparse.numbytes") {
    // Format 0.0: the pairs come as repeated records, in order.
    std::optional<int64_t> n = Decimal(value);
    if (!n) return false;
    attrs->sparseMapGiven = true;
    if (key == "GNU.sparse.offset") {
      // The size -1 marks an extent still waiting for its numbytes record. A numbytes without such
      // an extent is refused below; an offset that never gets its size stays -1 and is refused by
      // CheckSparseMap.
      attrs->sparseMap.push_back({*n, -1});
    } else if (attrs->sparseMap.empty() || attrs->sparseMap.back().size >= 0) {
      return false;
    } else {
      attrs->sparseMap.back().size = *n;
    }
  }
  // Every other key (owners, other times, character sets, vendors' keys
  // such as SCHILY.realsize) says nothing that is read here.
  return true;
}

}  // namespace

std::optional<int64_t> NumericField(const unsigned char* field, size_t size, bool needDigits) {
  if (size == 0) return std::nullopt;
  if ((field[0] & 0x80) != 0) {
    // Base-256: two's complement, big-endian; the first byte's top bit
    // only marks the form, its next bit is the sign.
    if ((field[0] & 0x40) != 0) return std::nullopt;
    // Six value bits are left in the first byte. A field ending in the bytes 02 00 00 00 00, with
    // zeros between the marker and them, gives 2 << 32 = 8589934592, one more than eleven octal
    // digits can hold.
    int64_t value = field[0] & 0x3f;
    for (size_t i = 1; i < size; ++i) {
      // A larger value would lose bits beyond the 63rd in the shift by 8.
      if (value > (kMax >> 8)) return std::nullopt;
      value = value << 8 | field[i];
    }
    return value;
  }
  size_t i = 0;
  while (i < size && (field[i] == ' ' || field[i] == '\0')) ++i;
  int64_t value = 0;
  const size_t first = i;
  for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value > (kMax >> 3)) return std::nullopt;
    value = value << 3 | (field[i] - '0');
  }
  // A field of blanks and NULs alone reads as 0 unless the caller insists on digits.
  if (needDigits && i == first) return std::nullopt;
  // What follows the digits must end the field.
  if (i < size && field[i] != ' ' && field[i] != '\0') return std::nullopt;
  return value;
}

// The sum covers the whole header block with the eight checksum bytes counted as blanks, since
// they cannot include themselves. Both sums are tried because some tar writers added up signed
// chars; the two differ only when a byte is 0x80 or above. Needing digits means that a block of
// zeros does not match.
bool ChecksumMatches(const unsigned char* block) {
  const std::optional<int64_t> stored = NumericField(block + 148, 8, true);
  if (!stored) return false;
  int64_t unsignedSum = 0;
  int64_t signedSum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const unsigned char c = (i >= 148 && i < 156) ? ' ' : block[i];
    unsignedSum += c;
    signedSum += static_cast<signed char>(c);
  }
  return *stored == unsignedSum || *stored == signedSum;
}

// A text that fills its field has no NUL at the end, so the field's size is the limit.
std::string TextField(const unsigned char* field, size_t size) {
  const void* nul = std::memchr(field, 0, size);
  const size_t n = nul != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(nul) -
                                                        field)
                                  : size;
  return std::string(reinterpret_cast<const char*>(field), n);
}

// Adds to what `attrs` already holds, without resetting it. On an error the values of the records
// before the bad one remain there.
Error ParsePaxRecords(std::string_view content, PaxAttributes* attrs) {
  while (!content.empty()) {
    // A record: "<length> <key>=<value>\n", the length counting it all.
    const size_t space = content.find(' ');
    std::optional<int64_t> length =
        space == std::string_view::npos ? std::nullopt : Decimal(content.substr(0, space));
    // The order matters: the first two bounds keep the index of the last byte inside the content
    // and the subtraction below from wrapping under zero.
    if (!length || *length <= static_cast<int64_t>(space) + 1 ||
        *length > static_cast<int64_t>(content.size()) ||
        content[static_cast<size_t>(*length) - 1] != '\n') {
      // Trailing NULs pad some writers' headers.
      if (content.find_first_not_of('\0') == std::string_view::npos) return {};
      return Error::New("Damaged tar archive: malformed pax extended header");
    }
    // In "12 path=abc\n" the space is at 2, so the record is the 12 - 2 - 2 = 8 bytes "path=abc",
    // without the line feed.
    const std::string_view record =
        content.substr(space + 1, static_cast<size_t>(*length) - space - 2);
    content.remove_prefix(static_cast<size_t>(*length));
    // Split at the first '=', so a value may itself contain more of them.
    const size_t equals = record.find('=');
    if (equals == std::string_view::npos || equals == 0) {
      return Error::New("Damaged tar archive: malformed pax extended header");
    }
    const std::string_view key = record.substr(0, equals);
    if (!ApplyRecord(key, record.substr(equals + 1), attrs)) {
      return Error::New(Sprintf("Damaged tar archive: pax extended header has a bad %s value",
                                std::string(key)));
    }
  }
  return {};
}

Error CheckSparseMap(const std::vector<Extent>& map, int64_t realSize, int64_t stored,
                     const std::string& entryName) {
  auto refused = [&](const char* why) {
    return Error::New(Sprintf("Damaged tar archive: the sparse map of %s cannot be right (%s)",
                              entryName, why));
  };
  int64_t end = 0;  // of the extent before
  int64_t sum = 0;
  for (const Extent& e : map) {
    if (e.offset < 0 || e.size < 0) return refused("an extent without its size");
    if (e.offset < end) return refused("extents out of order or overlapping");
    // Written as a subtraction because offset + size could overflow. With a realSize of 1000, an
    // extent of 100 bytes may start at 900 but not at 950. The size is tested first so that the
    // difference is not negative.
    if (e.size > realSize || e.offset > realSize - e.size) {
      return refused("an extent beyond the file's size");
    }
    end = e.offset + e.size;
    sum += e.size;  // each at most realSize, and in order: no overflow
  }
  if (sum != stored) return refused("its data sizes do not add up to the bytes stored");
  return {};
}

// Reads a count and then that many pairs of offset and size, one number to a line. The result is
// true when the map is complete, false when `data` ends before it does, and an error when it is
// malformed. Nothing is remembered after false: the next call needs longer data from the same
// beginning. `mapBytes` is set only on true and is rounded up to whole blocks, so with blocks of
// 512 bytes a map text of 30 bytes takes up 512.
Result<bool> ParseSparseMap10(std::string_view data, std::vector<Extent>* map,
                              size_t* mapBytes) {
  map->clear();
  size_t at = 0;
  auto line = [&](int64_t* value) -> Result<bool> {
    const size_t nl = data.find('\n', at);
    if (nl == std::string_view::npos) {
      // Twenty digits are more than any number can have.
      if (data.size() - at > 20) return Error::New("Damaged tar archive: malformed sparse map");
      return false;
    }
    std::optional<int64_t> n = Decimal(data.substr(at, nl - at));
    if (!n) return Error::New("Damaged tar archive: malformed sparse map");
    *value = *n;
    at = nl + 1;
    return true;
  };
  int64_t count = 0;
  Result<bool> got = line(&count);
  if (!got.ok() || !got.value()) return got;
  // No space is reserved for `count`, which is an unchecked number from the archive; the map grows
  // only as lines are really read.
  for (int64_t i = 0; i < count; ++i) {
    Extent e;
    got = line(&e.offset);
    if (got.ok() && got.value()) got = line(&e.size);
    if (!got.ok() || !got.value()) {
      // A half-read map is not left for the caller to mistake for a whole one.
      map->clear();
      return got;
    }
    map->push_back(e);
  }
  *mapBytes = (at + kBlock - 1) / kBlock * kBlock;
  return true;
}

}  // namespace qrw::tar
