// The encoding of one manifest entry, shared by ManifestEntriesBuilder,
// which writes entries, and ManifestEntries, which reads them back:
//   varint  bytes of the path shared with the entry before (0 at a restart)
//   varint  length of the rest of the path, then its bytes
//   byte    checksum kind: its text, or lower-case hex kept as its bytes
//   varint  length of the checksum's bytes, then the bytes
#ifndef QRW_BAGIT_ENTRYCODING_H_
#define QRW_BAGIT_ENTRYCODING_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace qrw::bagit {

// Appends one entry; `shared` bytes of `path` are those of the entry before.
void PutEntry(std::string& out, std::string_view path, size_t shared,
              std::string_view checksum);

// Decodes the entry at in[at] into *path and *checksum; *path holds the
// path of the entry before (at least its shared bytes). Returns where the
// next entry starts.
size_t GetEntry(std::string_view in, size_t at, std::string* path, std::string* checksum);

// The full path of an entry that starts a restart interval (shares nothing).
std::string_view RestartPath(std::string_view in, size_t at);

}  // namespace qrw::bagit

#endif  // QRW_BAGIT_ENTRYCODING_H_
