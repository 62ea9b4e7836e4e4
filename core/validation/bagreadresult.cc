#include "core/validation/bagreadresult.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/validation/normalformhint.h"
#include "core/validation/tarimage.h"
#include "core/validation/tarjudge.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/strformat.h"
#include "platform/strings.h"

namespace qrw {
namespace {

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string Trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsAsciiSpace(text[begin])) {
    ++begin;
  }
  while (end > begin && IsAsciiSpace(text[end - 1])) {
    --end;
  }
  return std::string(text.substr(begin, end - begin));
}

bool IsAllowedAccess(std::string_view access) {
  return std::find(AccessRights.begin(), AccessRights.end(), access) != AccessRights.end();
}

}  // namespace

std::string BagReadResult::TagValue(std::string_view tagLabel) const {
  const std::string wanted = AsciiLower(tagLabel);
  for (const Tag& tag : Tags) {
    if (AsciiLower(tag.Label) == wanted) {
      return tag.Value;
    }
  }
  return "";
}

void extractTags(const bagit::Bag& bag, BagReadResult& result) {
  std::string access;
  std::string title;
  for (std::string_view name : kProfileTagFiles) {
    Result<const bagit::TagFile*> tagfile = bag.TagFile(std::string(name));
    if (!tagfile.ok()) {
      result.ErrorMessage = Sprintf("Error reading tags from bag: %v", tagfile.error());
      return;
    }
    for (const bagit::TagField& field : tagfile.value()->Data.Fields()) {
      Tag tag{field.Label(), Trim(field.Value())};
      const std::string label = AsciiLower(tag.Label);
      // An Access tag always wins over an earlier one; a Rights tag only
      // stands in while no access value has been seen.
      if (label == "access") {
        access = Trim(AsciiLower(tag.Value));
      } else if (label == "rights" && access.empty()) {
        access = Trim(AsciiLower(tag.Value));
      } else if (label == "title") {
        title = tag.Value;
      }
      result.Tags.push_back(std::move(tag));
    }
  }
  if (!IsAllowedAccess(access)) {
    result.ErrorMessage +=
        Sprintf("In tag file, access (rights) value '%s' is not valid.\n", access);
  }
  if (title.empty()) {
    result.ErrorMessage +=
        "Required field Title is missing from tag files bag-info.txt and quarrow-info.txt.\n";
  }
}

namespace {

constexpr char kNoBagit[] = " Bag is missing bagit.txt file.\n";
constexpr char kNoQuarrowInfo[] = " Bag is missing quarrow-info.txt file.\n";
constexpr char kNoMd5Manifest[] = " Bag is missing manifest-md5.txt file.\n";
constexpr char kNoPayload[] = " Bag's data directory is missing or empty.\n";
constexpr size_t kMissingFileLinesRoom =
    sizeof kNoBagit + sizeof kNoQuarrowInfo + sizeof kNoMd5Manifest + sizeof kNoPayload;

// The report's lines about required files the listing lacks.
std::string MissingFileLines(const std::vector<std::string>& files) {
  bool hasBagit = false;
  bool hasQuarrowInfo = false;
  bool hasMd5Manifest = false;
  bool hasPayloadFile = false;
  const std::string payloadPrefix = std::string("data") + filepath::kSeparator;
  for (const std::string& file : files) {
    if (file == "bagit.txt") {
      hasBagit = true;
    } else if (file == "quarrow-info.txt") {
      hasQuarrowInfo = true;
    } else if (file == "manifest-md5.txt") {
      hasMd5Manifest = true;
    } else if (file.starts_with(payloadPrefix)) {
      hasPayloadFile = true;
    }
  }
  std::string lines;
  if (!hasBagit) {
    lines += kNoBagit;
  }
  if (!hasQuarrowInfo) {
    lines += kNoQuarrowInfo;
  }
  if (!hasMd5Manifest) {
    lines += kNoMd5Manifest;
  }
  if (!hasPayloadFile) {
    lines += kNoPayload;
  }
  return lines;
}

// Lines that say why a file the manifest lists is missing from a tarred
// bag: the tar holds it only in a form that unpacking skips.
std::string StorageHints(const bagit::Bag& bag, const TarImage& image, const std::string& path) {
  std::string hints;
  const std::string bagDir = filepath::Clean(path);
  const std::string prefix = (bagDir == image.Root() ? std::string() : bagDir.substr(
      image.Root().size() + (image.Root() == "/" ? 0 : 1)) + "/");
  for (const auto& [rel, flag] : image.Skipped()) {
    // A later entry may have put a file there after all.
    if (!rel.starts_with(prefix) || image.FindFile(rel) != nullptr) continue;
    const std::string inBag = rel.substr(prefix.size());
    if (!bag.Manifest->Data.Find(inBag)) continue;
    hints += SkippedEntryHint(inBag, flag);
  }
  return hints;
}

// The manifest the library found; it need not be the MD5 one, and it is
// verified all the same. Its lines come straight from the manifest check,
// under their header when there is any.
void appendChecksumLines(const bagit::Bag& bag, ErrorList* checksumErrors,
                         bagit::ManifestDigests* keepForOthers, std::string* report) {
  constexpr std::string_view kChecksumHeader = "The following checksums could not be verified:\n";
  const size_t before = report->size();
  *report += kChecksumHeader;
  if (bag.Manifest->AppendChecksumProblems(report, checksumErrors, nullptr, keepForOthers) ==
      0) {
    report->resize(before);
  }
}

// A tag file or manifest read only in part may hide any problem behind
// the point where the reading stopped, so it fails the bag.
void appendReadProblems(const bagit::Bag& bag, std::string* report) {
  if (bag.ReadProblems().empty()) return;
  *report += "The following tag files or manifests could not be read whole:\n";
  for (const Error& err : bag.ReadProblems()) {
    *report += Sprintf("  %v.\n", err);
  }
}

// The profile read of the bag at `path` in `contents`; `image` is the same
// contents when they are a tarred bag's image, else null.
BagReadResult readBag(const std::string& path, const bagit::BagContents& contents,
                      const TarImage* image, bool keepChecksumErrors,
                      bagit::ManifestDigests* keepForOthers) {
  BagReadResult result;
  result.Path = path;

  Result<bagit::Bag> bag = bagit::ReadBag(
      path, std::vector<std::string>(kProfileTagFiles.begin(), kProfileTagFiles.end()), "",
      contents);
  if (!bag.ok()) {
    result.ErrorMessage = Sprintf("Error unpacking bag: %v", bag.error());
    return result;
  }
  // The report is built in place: the tag part, the lines about missing
  // files, then the checksum lines straight from the manifest check, so
  // that a report of millions of lines is held once.
  extractTags(bag.value(), result);
  std::string& report = result.ErrorMessage;
  // The payload is walked while the manifest is checked (bagit::Bag does
  // that), so the lines that need the listing go into room kept for them.
  const size_t problemsAt = report.size();
  report.append(kMissingFileLinesRoom, ' ');

  if (bag->Manifest) {
    appendChecksumLines(bag.value(), keepChecksumErrors ? &result.ChecksumErrors : nullptr,
                        keepForOthers, &report);
    // The tar's storage hints come right after the checksum lines they explain.
    if (image != nullptr) report += result.NoteHints(StorageHints(bag.value(), *image, path));
  }

  Result<std::vector<std::string>> files = bag->ListFiles();
  if (!files.ok()) {
    BagReadResult unlisted;
    unlisted.Path = path;
    unlisted.ErrorMessage = Sprintf("Could not list bag files: %v ", files.error());
    return unlisted;
  }
  result.Files = std::move(files).value();
  report.replace(problemsAt, kMissingFileLinesRoom, MissingFileLines(result.Files));
  // A listed file missing beside an unlisted one of the same name in
  // another Unicode form: said after the checksum lines that show it.
  if (bag->Manifest) {
    report += result.NoteHints(
        NormalFormHints(filepath::Base(bag->Manifest->Name()), bag->Manifest->Data, result.Files));
  }

  appendReadProblems(bag.value(), &report);
  return result;
}

}  // namespace

std::string BagReadResult::NoteHints(std::string lines) {
  for (size_t start = 0; start < lines.size();) {
    const size_t end = std::min(lines.find('\n', start), lines.size());
    Hints.push_back(lines.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

BagReadResult ReadBag(const std::string& path) { return ReadBag(path, true); }

BagReadResult ReadBag(const std::string& path, const TarImage& image, bool keepChecksumErrors) {
  return readBag(path, image, &image, keepChecksumErrors, nullptr);
}

BagReadResult ReadBag(const std::string& path, bool keepChecksumErrors,
                      bagit::ManifestDigests* keepForOthers) {
  return readBag(path, bagit::DiskContents(), nullptr, keepChecksumErrors, keepForOthers);
}

}  // namespace qrw
