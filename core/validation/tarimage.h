// The folder a tarred bag would unpack into, held in memory instead of
// written: which folders and regular files the unpacking would make, each
// file's size and digests, and the bytes of the files a bag reader reads as
// text (tag files and manifests at the top of a bag), or where those bytes
// lie in the tar file, to be read from there again. Read by the BagIt
// library as its BagContents, so that a tar file is checked exactly as the
// folder it unpacks into would be, with the same messages.
//
// Paths inside are relative to the root folder, cleaned ("miami.bag/data/a").
// Errors name full paths (the root joined with them) and carry the error
// numbers that the same calls on the unpacked folder would give.
//
// Built by one thread (tarstream.h); digests may be filled by workers until
// the builder waits for them. Read from several threads once built.
#ifndef QRW_CORE_VALIDATION_TARIMAGE_H_
#define QRW_CORE_VALIDATION_TARIMAGE_H_

#include <array>
#include <climits>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bagit/bagcontents.h"
#include "platform/digest.h"
#include "platform/io.h"

namespace qrw {

// The algorithms a manifest may name, as DigestAlgorithm; false for others
// (bagit::AlgorithmNamed).
bool DigestAlgorithmNamed(std::string_view name, DigestAlgorithm* algorithm);

// The bit of `algorithm` in a set of algorithms, such as FileEntry::have.
constexpr int DigestBit(DigestAlgorithm algorithm) { return 1 << static_cast<int>(algorithm); }

class TarImage : public bagit::BagContents {
 public:
  // One regular file of the image. A bag can hold millions of files, so
  // this stays small: the digests of a file that holds any bytes live in a
  // table of their own, and those of an empty file are not stored at all.
  struct FileEntry {
    int64_t size = 0;
    const char* path = nullptr;  // its relative path, held by the image
    uint32_t order = 0;     // the tar entry that made it, counted from 1
    int32_t text = -1;      // index of its bytes or their place, when kept
    uint32_t digests = kNoDigests;  // index of its MD5 and SHA-256, when stored
    uint16_t pathSize = 0;  // below PATH_MAX, which PutFile holds to
    uint8_t have = 0;       // bit per DigestAlgorithm computed
    std::string_view Path() const { return std::string_view(path, pathSize); }
  };
  static constexpr uint32_t kNoDigests = UINT32_MAX;
  static_assert(PATH_MAX <= UINT16_MAX);

  // `root` is the absolute, cleaned folder the entries are placed in.
  explicit TarImage(std::string root);

  const std::string& Root() const { return root_; }
  // The full path of `rel`.
  std::string Full(std::string_view rel) const;

  // --- Building ---

  // Whether `rel` is a folder of the image (the root is "").
  bool IsDir(std::string_view rel) const;
  // Makes `rel` and its missing parents, failing as fs::MkdirAll would
  // over the unpacked folder (a file in the way, a name too long).
  Error MakeFolders(const std::string& rel);
  // A new regular file at `rel`, in place of any earlier one; the pointer
  // stays valid for the image's life. Fails as creating it would.
  Result<FileEntry*> PutFile(const std::string& rel, uint32_t order, int64_t size);
  // Has files read as text read again from the tar file at `tarPath`
  // wherever their bytes lie whole in it (TextInTar), instead of held, so
  // that a manifest of millions of lines takes no memory beside its
  // entries. Bytes that differ from those hashed as the tar was read give
  // a read error.
  void ReadTextsFrom(std::string tarPath) { tarPath_ = std::move(tarPath); }
  // Opens that tar file, once the image is built and before anything reads
  // from it: on the building thread, since the manifest check's workers may
  // have descriptor tables of their own (UsePrivateFileTable), where a
  // descriptor one of them opened would be unknown to the others. A tar
  // that cannot be opened, or that is gone from its path by the time a text
  // is read, gives the open error there.
  void OpenTextSource();
  // Notes that the bytes of `file` lie whole at `dataOffset` in the tar
  // file (-1: they do not), to be read from there whenever it is opened.
  // False when they cannot be, and must be held instead.
  bool TextInTar(FileEntry* file, int64_t dataOffset);
  // Holds `bytes` as the content of `file`; `cut` when they are only its
  // start, which a reader then gets followed by an error.
  void HoldText(FileEntry* file, std::string bytes, bool cut = false);
  // Stores a digest (lower-case hex) of `file`; safe from workers.
  void SetDigest(FileEntry* file, DigestAlgorithm algorithm, const std::string& hex);
  // An entry the unpacking skips, by its type flag, at `rel`.
  void NoteSkipped(const std::string& rel, char typeflag);
  // Done building: sorts the entries for walks.
  void Finish();

  // The file at `rel`, or null.
  const FileEntry* FindFile(std::string_view rel) const;
  // Every current file, for a second pass over the tar.
  std::vector<FileEntry*> Files();
  // Skipped entries: relative path -> type flag, in path order; a later
  // entry may have put a file at the same path (FindFile).
  const std::map<std::string, char>& Skipped() const { return skipped_; }

  // --- bagit::BagContents ---
  Result<fs::FileInfo> Stat(const std::string& path) const override;
  Result<std::unique_ptr<io::Reader>> OpenBeneath(const std::string& dir,
                                                  const std::string& rel) const override;
  Result<std::unique_ptr<io::Reader>> OpenRegular(const std::string& path) const override;
  Error WalkTypes(const std::string& root, const fs::WalkTypeFunc& fn) const override;
  Result<std::string> Checksum(const std::string& dir, const std::string& rel,
                               std::string_view algorithm, Digest& engine) const override;

 private:
  // What a path names; `errnum` says why not, when nothing.
  struct Lookup {
    const FileEntry* file = nullptr;
    bool dir = false;
    int errnum = 0;
  };
  Lookup find(std::string_view rel) const;
  // find() of a full path; one outside the root is not there. With `rel`,
  // the path relative to the root is left there.
  Lookup findPath(const std::string& path, std::string* rel = nullptr) const;
  // The length of Full(rel).
  size_t fullSize(std::string_view rel) const;
  // `path` relative to the root; false when it lies outside.
  bool relative(const std::string& path, std::string* rel) const;
  Result<std::unique_ptr<io::Reader>> open(const std::string& full) const;
  // The kept bytes of `file` (text >= 0), whose full path is `full`.
  Result<std::unique_ptr<io::Reader>> textReader(const FileEntry& file,
                                                 const std::string& full) const;
  // The tar file, opened on the first call.
  Result<const io::File*> tarFile() const;
  // The stored digest of `file` by `algorithm`, or "" when there is none.
  std::string digestHex(const FileEntry& file, DigestAlgorithm algorithm) const;
  std::string_view keep(std::string_view text);

  // The index of the file at `rel` in entries_, or -1.
  int64_t findIndex(std::string_view rel) const;
  // Puts entries_[index] into the path table, growing it when needed.
  void index(uint32_t entry);


  std::string root_;
  std::deque<FileEntry> entries_;  // every file made, the replaced ones too
  // Open-addressed table of the current files: entry index + 1, 0 when free.
  std::vector<uint32_t> slots_;
  size_t fileCount_ = 0;
  std::set<std::string, std::less<>> dirs_;
  std::map<std::string, char> skipped_;
  // The bytes of a file read as text, or their place in tar_.
  struct Text {
    std::string bytes;
    int64_t offset = -1;
    bool cut = false;
  };
  std::deque<Text> texts_;  // never moved once kept
  std::string tarPath_;
  std::optional<io::File> tar_;
  Error tarError_;
  // Path bytes, in blocks that never move.
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t blockUsed_ = 0;
  size_t blockSize_ = 0;
  // Digests, set by workers: the bytes of MD5 and SHA-256 in md5s_ and
  // sha256s_ at the file's index, others in extra_ ((file, algorithm) ->
  // hex). sha256s_ grows only as far as a SHA-256 was set, so that a bag
  // hashed by MD5 alone keeps 16 bytes a file.
  mutable std::mutex extraMu_;
  std::deque<std::array<uint8_t, 16>> md5s_;
  std::deque<std::array<uint8_t, 32>> sha256s_;
  std::map<std::pair<const FileEntry*, int>, std::string> extra_;
  // Folders and files in walk order, once finished: a folder as kDirBit
  // and its index in dirViews_, a file as its index in entries_.
  static constexpr uint32_t kDirBit = 1u << 31;
  std::vector<std::string_view> dirViews_;
  std::vector<uint32_t> walk_;
  std::string_view walkPath(uint32_t w) const {
    return (w & kDirBit) != 0 ? dirViews_[w & ~kDirBit] : entries_[w].Path();
  }
};

}  // namespace qrw

#endif  // QRW_CORE_VALIDATION_TARIMAGE_H_
