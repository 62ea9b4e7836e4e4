// The fields of tar header blocks and of their extensions, as the reader
// (reader.h) decodes them: numbers in octal or base-256, the header
// checksum, the records of pax extended headers, and the sparse maps of
// pax sparse files (GNU formats 0.0, 0.1 and 1.0), which are checked
// before any of their bytes is trusted.
#ifndef QRW_PLATFORM_TAR_FIELDS_H_
#define QRW_PLATFORM_TAR_FIELDS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qrw::tar {

inline constexpr size_t kBlock = 512;

// A numeric field: octal digits (after leading spaces or NULs, up to a
// space or NUL), or a base-256 number when the first byte's high bit is
// set. No value when it is negative, does not fit in 63 bits, or holds no
// digit where one is required (`needDigits`).
std::optional<int64_t> NumericField(const unsigned char* field, size_t size,
                                    bool needDigits = false);

// Whether `block` is a tar header whose checksum (unsigned or, as some old
// writers made it, signed) matches.
bool ChecksumMatches(const unsigned char* block);

// A text field: the bytes up to the first NUL.
std::string TextField(const unsigned char* field, size_t size);

// One stretch of a sparse file's data: `size` bytes at `offset` of the
// expanded file, stored one after the other in the archive.
struct Extent {
  int64_t offset = 0;
  int64_t size = 0;
};

// What the pax extended headers before an entry say about it.
struct PaxAttributes {
  std::optional<std::string> path;
  std::optional<std::string> linkpath;
  std::optional<int64_t> size;
  std::optional<int64_t> mtimeSeconds;
  int32_t mtimeNanos = 0;
  // GNU sparse: the format (major, minor) when one is declared, the
  // expanded size, the real name, and the map of formats 0.0 and 0.1.
  std::optional<std::pair<int64_t, int64_t>> sparseVersion;
  std::optional<int64_t> sparseRealSize;
  std::optional<std::string> sparseName;
  std::vector<Extent> sparseMap;
  bool sparseMapGiven = false;  // 0.0 or 0.1 records were there
};

// Adds the records of one extended header's content to `attrs`; an error
// (naming what is wrong) when a record is malformed.
Error ParsePaxRecords(std::string_view content, PaxAttributes* attrs);

// Checks a sparse map against the expanded size and the bytes stored: in
// order, not overlapping, inside the expanded size, their sizes adding up
// to `stored`. The error says which, for `entryName`.
Error CheckSparseMap(const std::vector<Extent>& map, int64_t realSize, int64_t stored,
                     const std::string& entryName);

// The map of a format 1.0 sparse file, which leads its data as decimal
// lines (the count, then offset and size of each extent), padded to whole
// blocks. `data` is the start of the stored data, as much as has been read;
// true with *map and *mapBytes (the blocks the map takes) once it holds the
// whole map, false when it ends before, an error when the map is malformed.
Result<bool> ParseSparseMap10(std::string_view data, std::vector<Extent>* map,
                              size_t* mapBytes);

}  // namespace qrw::tar

#endif  // QRW_PLATFORM_TAR_FIELDS_H_
