/*
 * Passes each tar header through steps that stop at the first problem: the top folder's name, then
 * the path, then the type flag. State is carried from entry to entry (whether the top folder was
 * checked, the output folder, the hole bytes counted so far), so one judge serves one archive and
 * must see its headers once each, in archive order. Nothing is written here; the caller acts on
 * the verdict and must itself stop at a problem, since a further call would go on judging.
 */
#include "core/validation/tarjudge.h"

#include <limits>
#include <string_view>

#include "core/validation/tarnames.h"
#include "platform/environment.h"
#include "platform/filepath.h"
#include "platform/printable.h"
#include "platform/strformat.h"

namespace qrw {
namespace {

constexpr int64_t kDefaultHoleLimit = int64_t{64} << 30;

// The unpacking folder joined with `name`: most names are clean already,
// and joined as they stand they stay inside.
std::string OutputPath(const std::string& folder, const std::string& name, bool clean) {
  if (!clean) return filepath::Join(folder, name);
  // The root already ends in its separator: "/" and "a" give "/a", not "//a". The offset that
  // place cuts `rel` at counts on this form.
  return (folder == "/" ? folder : folder + "/") + name;
}

}  // namespace

int64_t SparseHoleLimit() {
  const std::string text = Getenv("QRW_MAX_SPARSE_HOLE_BYTES");
  // Eighteen digits make at most 999999999999999999, which fits in 63 bits, so stoll below cannot
  // throw. A sign, a space or a unit as in "64G" gives the default; "0" is taken as it stands and
  // allows no hole bytes.
  if (text.empty() || text.size() > 18 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return kDefaultHoleLimit;
  }
  return std::stoll(text);
}

TarJudge::TarJudge(std::string tarFilePath, std::string folder, int64_t holeLimit)
    : tarFilePath_(std::move(tarFilePath)), folder_(std::move(folder)), holeLimit_(holeLimit) {}

EntryVerdict TarJudge::Judge(const tar::Header& header) {
  EntryVerdict verdict;
  if (header.typeflag == tar::kTypeDirectory && !topFolderChecked_) {
    topFolderChecked_ = true;
    verdict.problem = TopFolderProblem(tarFilePath_, header.name);
    if (!verdict.problem.empty()) return verdict;
  }
  if (!place(header, &verdict)) return verdict;
  judgeType(header, &verdict);
  return verdict;
}

// Rules 2 and 3: where the entry goes, and the bag's folder.
bool TarJudge::place(const tar::Header& header, EntryVerdict* verdict) {
  const bool clean = IsCleanRelative(header.name);
  verdict->outputPath = OutputPath(folder_, header.name, clean);
  // Both checks are needed: under "/bags", the name "../bags/x" ends inside the folder but climbs
  // out on the way, which only StaysInside sees.
  if (!clean &&
      (!StaysInside(header.name) || !filepath::IsWithin(folder_, verdict->outputPath))) {
    verdict->problem = LeadsOutsideMessage(header.name);
    return false;
  }
  if (outputDir_.empty()) {
    const std::string_view name = header.name;
    outputDir_ = filepath::Join(folder_, name.substr(0, name.find('/')));
  }
  // The folder itself must be told apart first: for "/bags" the cut starts at 6, past the end of
  // the path, and substr would throw.
  verdict->rel = verdict->outputPath == folder_
                     ? ""
                     : verdict->outputPath.substr(folder_.size() + (folder_ == "/" ? 0 : 1));
  return true;
}

// Rules 4 and 5: what the entry is, by its own type flag byte.
void TarJudge::judgeType(const tar::Header& header, EntryVerdict* verdict) {
  const char flag = header.typeflag;
  if (flag == tar::kTypeDirectory) {
    verdict->kind = EntryKind::kFolder;
    return;
  }
  if (flag != tar::kTypeRegular && flag != '\0') {
    verdict->kind = EntryKind::kSkipped;
    verdict->warning = IgnoredEntryMessage(header.name, flag);
    return;
  }
  verdict->kind = EntryKind::kFile;
  verdict->payload = header.name.find("/data/") != std::string::npos;
  verdict->sparse = header.sparse;
  if (!header.sparse) return;
  // Each file's holes are at most its size, which fits in 63 bits; the
  // sum is kept below the limit, so it cannot overflow.
  if (header.holeBytes > holeLimit_ - holes_) {
    verdict->problem = Sprintf(
        "Tar entry '%s' is a sparse file of %d bytes, whose holes bring the zeros this tar "
        "expands to past %d bytes; QRW_MAX_SPARSE_HOLE_BYTES raises that limit.",
        header.name, header.size, holeLimit_);
    return;
  }
  holes_ += header.holeBytes;
}

std::string SkippedEntryHint(const std::string& inBag, char typeflag) {
  switch (typeflag) {
    case tar::kTypeHardLink:
      return Sprintf("%s is stored in the tar as a hard link, which the repository does not "
                     "unpack; make the tar with --hard-dereference\n",
                     inBag);
    case tar::kTypeSparse:
      return Sprintf("%s is stored in the tar as a sparse file, which the repository does not "
                     "unpack; make the tar without --sparse\n",
                     inBag);
    case tar::kTypeSymlink:
      return Sprintf("%s is stored in the tar as a symbolic link, which the repository does not "
                     "unpack; make the tar with --dereference\n",
                     inBag);
    default:
      return Sprintf("%s is stored in the tar as an entry of type '%s', which the repository "
                     "does not unpack; only regular files (type '0') are unpacked\n",
                     inBag, PrintableName(std::string(1, typeflag)));
  }
}

}  // namespace qrw
