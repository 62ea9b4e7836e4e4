// Test support: writes small tar archives with libarchive's writer, so that
// tests of tar reading work on real archives of every dialect.
#ifndef QRW_TESTING_TESTARCHIVE_H_
#define QRW_TESTING_TESTARCHIVE_H_

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace qrw::tar::testing {

// One archive member as a test describes it. WriteTestArchive reads linkname for types '1' and '2'
// only, and content only for types it writes as plain files.
struct TestEntry {
  TestEntry(std::string name_, char type_ = '0', std::string content_ = "",
            std::string linkname_ = "", int64_t mtime_ = 1700000000)
      : name(std::move(name_)), type(type_), content(std::move(content_)),
        linkname(std::move(linkname_)), mtime(mtime_) {}

  std::string name;
  char type = '0';          // '0' file, '1' hard link, '2' symlink, '5' directory, '6' FIFO, '3' char dev
  std::string content;      // of a file
  std::string linkname;     // of a link
  int64_t mtime = 1700000000;
};

enum class Dialect { kUstar, kPax, kGnu };

// Writes the entries to `path`; returns libarchive's error text, or "" on success.
inline std::string WriteTestArchive(const std::string& path, const std::vector<TestEntry>& entries,
                                    Dialect dialect = Dialect::kPax) {
  archive* ar = archive_write_new();
  switch (dialect) {
    case Dialect::kUstar: archive_write_set_format_ustar(ar); break;
    // The restricted form adds pax extended headers just where a plain ustar header cannot hold
    // the values.
    case Dialect::kPax: archive_write_set_format_pax_restricted(ar); break;
    case Dialect::kGnu: archive_write_set_format_gnutar(ar); break;
  }
  std::string error;
  if (archive_write_open_filename(ar, path.c_str()) != ARCHIVE_OK) {
    // The text belongs to ar, so it is copied before ar is freed.
    error = archive_error_string(ar);
    archive_write_free(ar);
    return error;
  }
  for (const TestEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_mtime(entry, static_cast<time_t>(e.mtime), 0);
    archive_entry_set_perm(entry, e.type == '5' ? 0755 : 0644);
    int64_t size = 0;
    switch (e.type) {
      case '1':
        // A hard link is a regular file entry with a link target; its size stays 0, as it carries
        // no data of its own.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.linkname.c_str());
        break;
      case '2':
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.linkname.c_str());
        break;
      case '3': archive_entry_set_filetype(entry, AE_IFCHR); break;
      case '5': archive_entry_set_filetype(entry, AE_IFDIR); break;
      case '6': archive_entry_set_filetype(entry, AE_IFIFO); break;
      // Type '0' and any type not listed above become regular files with content.
      default:
        archive_entry_set_filetype(entry, AE_IFREG);
        size = static_cast<int64_t>(e.content.size());
        break;
    }
    // The header records the size, so it must be set before the header is written and match the
    // data that follows.
    archive_entry_set_size(entry, size);
    // libarchive's codes are negative and fall with severity: a warning (-20) passes, while a
    // failed (-25) or fatal (-30) result stops the loop.
    if (archive_write_header(ar, entry) < ARCHIVE_WARN) error = archive_error_string(ar);
    if (error.empty() && size > 0 && !e.content.empty()) {
      if (archive_write_data(ar, e.content.data(), e.content.size()) < 0) {
        error = archive_error_string(ar);
      }
    }
    archive_entry_free(entry);
    if (!error.empty()) break;
  }
  // Closing writes the end of the archive and can fail itself. It also runs after a failed entry,
  // whose earlier error is then kept.
  if (archive_write_close(ar) != ARCHIVE_OK && error.empty()) error = archive_error_string(ar);
  archive_write_free(ar);
  return error;
}

// Hand-made tars, block by block, for what no writer makes: any type flag
// byte, names and sizes at the rules' edges, pax records and sparse maps
// of any content, bytes after the closing blocks.
//
//   std::string tar = RawEntry({"bag/", '5'}) + RawEntry({"bag/a", 'Z'}, "a") + RawEnd();
struct RawHeader {
  RawHeader(std::string name_, char type_ = '0') : name(std::move(name_)), type(type_) {}
  std::string name;
  char type = '0';
  int64_t size = -1;      // the size field; -1: the content's size
  std::string linkname;
  bool gnuMagic = false;  // "ustar  \0" (GNU) rather than "ustar\0" "00"
  // Bytes put at offsets of the block before its checksum is made.
  std::vector<std::pair<size_t, std::string>> poke;
};

// One header block, its checksum right.
inline std::string RawHeaderBlock(const RawHeader& h, int64_t contentSize) {
  std::string block(512, '\0');
  auto put = [&](size_t at, const std::string& text, size_t most) {
    block.replace(at, std::min(text.size(), most), text.substr(0, most));
  };
  auto octal = [](int64_t value, int width) {
    char field[32];
    std::snprintf(field, sizeof field, "%0*llo", width, static_cast<unsigned long long>(value));
    return std::string(field);
  };
  put(0, h.name, 100);
  put(100, octal(0644, 7), 8);
  put(108, octal(0, 7), 8);
  put(116, octal(0, 7), 8);
  put(124, octal(h.size >= 0 ? h.size : contentSize, 11), 12);
  put(136, octal(1700000000, 11), 12);
  block[156] = h.type;
  put(157, h.linkname, 100);
  if (h.gnuMagic) {
    put(257, std::string("ustar  \0", 8), 8);
  } else {
    put(257, std::string("ustar\0" "00", 8), 8);
  }
  for (const auto& [at, bytes] : h.poke) block.replace(at, bytes.size(), bytes);
  block.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  put(148, octal(sum, 6) + std::string(1, '\0') + " ", 8);
  return block;
}

// `bytes` padded with zeros to whole blocks.
inline std::string RawPadded(std::string bytes) {
  bytes.resize((bytes.size() + 511) / 512 * 512, '\0');
  return bytes;
}

// A header and its content.
inline std::string RawEntry(const RawHeader& h, const std::string& content = "") {
  return RawHeaderBlock(h, static_cast<int64_t>(content.size())) + RawPadded(content);
}

// A pax extended header ('x') of the records given as key, value.
inline std::string RawPax(const std::vector<std::pair<std::string, std::string>>& records) {
  std::string content;
  for (const auto& [key, value] : records) {
    const std::string body = " " + key + "=" + value + "\n";
    size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    content += std::to_string(length) + body;
  }
  return RawEntry({"PaxHeaders/x", 'x'}, content);
}

// The two zero blocks that close an archive.
inline std::string RawEnd() { return std::string(1024, '\0'); }

}  // namespace qrw::tar::testing

#endif  // QRW_TESTING_TESTARCHIVE_H_
