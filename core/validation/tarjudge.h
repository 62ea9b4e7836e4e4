// What unpacking a tarred bag makes of each entry, decided in one place for
// the library's unpacking (Untar, untar.h) and the one-pass read that the
// programs run (tarstream.h), so that the two cannot drift apart. Each then
// only carries the verdict out: on disk, or into an image of the folder.
//
//   TarJudge judge(tarFilePath, folder);
//   EntryVerdict v = judge.Judge(header);
//   if (!v.problem.empty()) { ...the archive is refused: v.problem... }
//   make v.outputPath's parent folder; then by v.kind
//
// The rules, in order, for every entry:
//   1. The first entry of type '5' names the top folder, which must be named
//      like the tar file (TopFolderProblem); no other entry is checked.
//   2. The output path (the folder joined with the name, cleaned) must lie
//      inside the folder.
//   3. The first entry's first name element gives OutputDir.
//   4. By the entry's own type flag byte alone: '0' and NUL are regular
//      files, whatever the name ends in (a trailing "/" is cleaned away, and
//      the content is the file's, never read as entries); '5' is a folder;
//      every other byte ('D' dumps of directories, links, devices, FIFOs,
//      contiguous and sparse files, vendors' and unknown flags) is skipped
//      with its "Ignoring item" warning.
//   5. A regular file with a pax sparse map is a file of its expanded bytes.
//      The zeros of the holes of all such files of one archive count
//      against a limit (SparseHoleLimit); the entry that passes it refuses
//      the archive:
//        "Tar entry '<name>' is a sparse file of <size> bytes, whose holes
//         bring the zeros this tar expands to past <limit> bytes;
//         QRW_MAX_SPARSE_HOLE_BYTES raises that limit."  (one line)
#ifndef QRW_CORE_VALIDATION_TARJUDGE_H_
#define QRW_CORE_VALIDATION_TARJUDGE_H_

#include <cstdint>
#include <string>

#include "platform/tar/reader.h"

namespace qrw {

// Zeros of sparse files' holes an archive may expand to: 64 GiB, or the
// number of bytes in QRW_MAX_SPARSE_HOLE_BYTES (digits only; anything else
// leaves the default).
int64_t SparseHoleLimit();

enum class EntryKind { kFile, kFolder, kSkipped };

struct EntryVerdict {
  EntryKind kind = EntryKind::kSkipped;
  // The folder joined with the entry's name, cleaned; `rel` is the same
  // relative to the folder ("" for the folder itself).
  std::string outputPath;
  std::string rel;
  // A file whose name holds "/data/": a payload file.
  bool payload = false;
  // A file whose bytes are expanded from a sparse map.
  bool sparse = false;
  // For a skipped entry, the warning of unpacking.
  std::string warning;
  // Set when the archive is refused at this entry (the rest stays unset).
  std::string problem;
};

class TarJudge {
 public:
  // `folder` is the absolute, cleaned unpacking folder; `holeLimit` as
  // SparseHoleLimit gives it.
  TarJudge(std::string tarFilePath, std::string folder, int64_t holeLimit = SparseHoleLimit());

  EntryVerdict Judge(const tar::Header& header);

  // The folder of the unpacked bag, once an entry set it (rule 3).
  const std::string& OutputDir() const { return outputDir_; }

 private:
  bool place(const tar::Header& header, EntryVerdict* verdict);
  void judgeType(const tar::Header& header, EntryVerdict* verdict);

  std::string tarFilePath_;
  std::string folder_;
  int64_t holeLimit_;
  int64_t holes_ = 0;
  bool topFolderChecked_ = false;
  std::string outputDir_;
};

// The line that says why a file the manifest lists is missing from a
// tarred bag, when the tar holds it only as an entry of type `typeflag`
// that unpacking skips (`inBag` is its path in the bag), ending in a line
// feed: for a hard link, to make the tar with --hard-dereference; for a
// GNU sparse file, without --sparse; for a symbolic link, with
// --dereference; for any other type, that only regular files are unpacked.
std::string SkippedEntryHint(const std::string& inBag, char typeflag);

}  // namespace qrw

#endif  // QRW_CORE_VALIDATION_TARJUDGE_H_
