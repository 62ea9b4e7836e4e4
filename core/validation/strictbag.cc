#include "core/validation/strictbag.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bagit/fetchfile.h"
#include "bagit/linereader.h"
#include "bagit/manifest.h"
#include "bagit/tagfile.h"
#include "core/validation/normalformhint.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/io.h"
#include "platform/strformat.h"
#include "platform/strings.h"
#include "platform/utf8.h"

namespace qrw {
namespace {

constexpr std::string_view kPayloadPrefix = "data/";
constexpr std::string_view kPayloadManifestPrefix = "manifest-";
constexpr std::string_view kTagManifestPrefix = "tagmanifest-";

bool IsTopLevelManifest(const std::string& file, std::string_view prefix) {
  return file.starts_with(prefix) && file.ends_with(".txt") &&
         file.find('/') == std::string::npos;
}

// The top-level file `name` of the bag, up to `most` bytes of it, when it
// can be read.
std::optional<std::string> ReadBagFile(const std::string& bagDir, const std::string& name,
                                       const bagit::BagContents& contents,
                                       size_t most = SIZE_MAX) {
  Result<std::unique_ptr<io::Reader>> file = contents.OpenBeneath(bagDir, name);
  if (!file.ok()) {
    return std::nullopt;
  }
  std::string text;
  char buf[64 * 1024];
  while (text.size() < most) {
    Result<size_t> n = file.value()->Read(buf, std::min(sizeof buf, most - text.size()));
    if (!n.ok()) {
      return std::nullopt;
    }
    if (n.value() == 0) {
      break;
    }
    text.append(buf, n.value());
  }
  return text;
}

// The payload's octet and file counts, as Payload-Oxum states them.
struct Oxum {
  uint64_t octets = 0;
  uint64_t files = 0;
};

std::optional<Oxum> ParseOxum(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) {
    return std::nullopt;
  }
  auto number = [](std::string_view digits, uint64_t* value) {
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') {
      return false;
    }
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *value);
    return ec == std::errc() && end == digits.data() + digits.size();
  };
  Oxum oxum;
  if (!number(text.substr(0, dot), &oxum.octets) || !number(text.substr(dot + 1), &oxum.files)) {
    return std::nullopt;
  }
  return oxum;
}

// Digits, a period, digits, with blanks around them.
bool IsMajorDotMinor(std::string_view text) {
  std::optional<Oxum> parts = ParseOxum(text);  // the same form as two counts
  return parts.has_value();
}

Oxum MeasurePayload(const std::string& bagDir, const std::vector<std::string>& files,
                    const bagit::BagContents& contents) {
  Oxum payload;
  for (const std::string& file : files) {
    if (!file.starts_with(kPayloadPrefix)) {
      continue;
    }
    ++payload.files;
    // A link on disk counts as itself; an image holds none.
    const std::string path = filepath::Join(bagDir, file);
    Result<fs::FileInfo> info = contents.OnDisk() ? fs::Lstat(path) : contents.Stat(path);
    if (info.ok() && info->is_regular()) {
      payload.octets += static_cast<uint64_t>(info->size);
    }
  }
  return payload;
}

std::string CheckOxum(const std::string& bagDir, const std::vector<std::string>& files,
                      const bagit::BagContents& contents) {
  bagit::ReadTagFileResult info =
      bagit::ReadTagFile(filepath::Join(bagDir, "bag-info.txt"), contents);
  if (!info.tagfile) {
    return "";
  }
  for (const bagit::TagField& field : info.tagfile->Data.Fields()) {
    if (field.Label() != "Payload-Oxum") {
      continue;
    }
    std::optional<Oxum> stated = ParseOxum(field.Value());
    if (!stated) {
      return Sprintf(" Payload-Oxum '%s' in bag-info.txt is not of the form <octets>.<files>.\n",
                     field.Value());
    }
    Oxum actual = MeasurePayload(bagDir, files, contents);
    if (stated->octets != actual.octets || stated->files != actual.files) {
      return Sprintf(" Payload-Oxum %d.%d does not match the payload: %d octets in %d files.\n",
                     stated->octets, stated->files, actual.octets, actual.files);
    }
    return "";  // the first Payload-Oxum is the one that counts
  }
  return "";
}

// Whether `files` holds the entry `name`.
bool Lists(const std::vector<std::string>& files, std::string_view name) {
  return std::find(files.begin(), files.end(), name) != files.end();
}

// The BagIt declaration: bagit.txt, when the bag has one (its absence is
// the profile's to report), names the BagIt version as <major>.<minor> and
// the character encoding of the tag files. `read` is bagit.txt as read.
std::string CheckDeclaration(const std::string& bagDir, const std::vector<std::string>& files,
                             const bagit::ReadTagFileResult& read,
                             const bagit::BagContents& contents) {
  if (!Lists(files, "bagit.txt")) {
    return "";
  }
  if (!read.tagfile) {
    return "";  // unreadable: the profile's report says so
  }
  std::optional<std::string> version;
  bool encoding = false;
  for (const bagit::TagField& field : read.tagfile->Data.Fields()) {
    if (field.Label() == "BagIt-Version" && !version) {
      version = field.Value();
    } else if (field.Label() == "Tag-File-Character-Encoding") {
      encoding = true;
    }
  }
  std::string problems;
  // The mark would stand in front of the first label, hiding it.
  std::optional<std::string> head =
      ReadBagFile(bagDir, "bagit.txt", contents, bagit::kByteOrderMark.size());
  if (head && head->starts_with(bagit::kByteOrderMark)) {
    problems += " bagit.txt begins with a byte-order mark, which BagIt does not allow there.\n";
  }
  if (!version) {
    problems += " bagit.txt does not declare BagIt-Version.\n";
  } else if (!IsMajorDotMinor(*version)) {
    problems += Sprintf(" BagIt-Version '%s' in bagit.txt is not of the form <major>.<minor>.\n",
                        *version);
  }
  if (!encoding) {
    problems += " bagit.txt does not declare Tag-File-Character-Encoding.\n";
  }
  return problems;
}

// A payload manifest lists every payload file and nothing else. A payload
// file is listed when an entry's path, decoded (bagit::DecodeBagItPath) and
// cleaned, is the file's path. The
// manifest is read a line at a time, so that one of millions of lines is
// not held beside a report that may be as large; what is kept is the bag's
// payload files not yet seen, and the entries outside data/ (each path once,
// in byte order, as the manifest's entries are).
std::string CheckCompleteness(const std::string& name, const std::string& manifestPath,
                              const std::vector<std::string>& files,
                              const bagit::BagContents& contents) {
  Result<std::unique_ptr<io::Reader>> file = contents.OpenRegular(manifestPath);
  if (!file.ok()) {
    return Sprintf(" Manifest %s cannot be read: %v.\n", name, file.error());
  }
  std::unordered_set<std::string_view> unlisted;
  for (const std::string& payloadFile : files) {
    if (payloadFile.starts_with(kPayloadPrefix)) {
      unlisted.insert(payloadFile);
    }
  }
  std::set<std::string> outside;
  (void)bagit::ForEachManifestLine(*file.value(), [&](std::string_view path, std::string_view) {
    const std::string clean = filepath::Clean(bagit::DecodeBagItPath(path));
    if (!clean.starts_with(kPayloadPrefix)) {
      outside.emplace(path);
    }
    unlisted.erase(clean);
  });
  std::string problems;
  for (const std::string& path : outside) {
    problems += Sprintf(
        " Payload manifest %s lists %s, which is not in the data directory.\n", name, path);
  }
  for (const std::string& payloadFile : files) {
    if (unlisted.count(payloadFile) > 0) {
      problems += Sprintf(" Payload file %s is not listed in %s.\n", payloadFile, name);
    }
  }
  return problems;
}

std::string VerifyChecksums(const std::string& name, const bagit::Manifest& manifest,
                            BagReadResult& result, bagit::ManifestDigests* kept) {
  ErrorList problems = kept != nullptr ? manifest.RunChecksums(*kept) : manifest.RunChecksums();
  if (problems.empty()) {
    return "";
  }
  std::string text = Sprintf("The following checksums of %s could not be verified:\n", name);
  for (Error& err : problems) {
    text += Sprintf("  %v.\n", err);
    result.ChecksumErrors.push_back(std::move(err));
  }
  return text;
}

// The problems of one manifest file `name` at `path`, read as `read`.
// `verified` says that the profile read verified its checksums already.
std::string CheckManifest(const std::string& name, const std::string& path,
                          bagit::ReadManifestResult& read, bool payload, bool verified,
                          BagReadResult& result, const bagit::BagContents& contents,
                          bagit::ManifestDigests* kept) {
  std::string problems;
  if (!read.errors.empty()) {
    for (const Error& err : read.errors) {
      problems += Sprintf(" Manifest %s cannot be read: %v.\n", name, err);
    }
    return problems;
  }
  problems += ConflictingLineProblems(name, read.manifest->Data);
  if (payload) {
    problems += CheckCompleteness(name, path, result.Files, contents);
  }
  if (!verified) {
    problems += VerifyChecksums(name, *read.manifest, result, kept);
    if (payload) {
      problems += result.NoteHints(NormalFormHints(name, read.manifest->Data, result.Files));
    }
  }
  return problems;
}

std::string CheckFetchFile(const std::string& bagDir, const std::vector<std::string>& files,
                           const bagit::BagContents& contents) {
  if (!Lists(files, "fetch.txt")) {
    return "";
  }
  std::optional<std::string> text = ReadBagFile(bagDir, "fetch.txt", contents);
  return text ? FetchFileProblems(*text, files) : "";
}

// Whether the tag files other than bagit.txt are to be UTF-8: bagit.txt
// (as `read`) declares so, or declares no encoding (which is a problem of
// its own).
bool TagFilesDeclaredUtf8(const bagit::ReadTagFileResult& read) {
  if (!read.tagfile) {
    return true;
  }
  for (const bagit::TagField& field : read.tagfile->Data.Fields()) {
    if (field.Label() == "Tag-File-Character-Encoding") {
      return AsciiLower(std::string(field.Value())) == "utf-8";
    }
  }
  return true;
}

// The tag files whose text is checked: the bag's top-level files named
// "*.txt" (bagit.txt, the profile's and other tag files, the manifests,
// fetch.txt). Files in tag directories may be of any kind and are not.
std::string CheckTagFileEncodings(const std::string& bagDir, const std::vector<std::string>& files,
                                  bool othersUtf8, const bagit::BagContents& contents) {
  std::string problems;
  for (const std::string& file : files) {
    if (file.find('/') != std::string::npos || !file.ends_with(".txt") ||
        (file != "bagit.txt" && !othersUtf8)) {
      continue;
    }
    Result<std::unique_ptr<io::Reader>> opened = contents.OpenBeneath(bagDir, file);
    if (opened.ok()) {
      problems += TagFileEncodingProblem(file, *opened.value());
    }
  }
  return problems;
}

// A line shown in a report: its bad bytes escaped, and no more than about
// kShownBytes of it.
constexpr size_t kShownBytes = 120;
std::string ShownLine(std::string_view line) {
  std::string shown = EscapeInvalidUtf8(line);
  if (shown.size() <= kShownBytes) {
    return shown;
  }
  size_t cut = kShownBytes;
  while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) {
    --cut;  // not inside a character
  }
  shown.resize(cut);
  return shown + "...";
}

}  // namespace

std::string FetchFileProblems(std::string_view fetchText, const std::vector<std::string>& files) {
  bagit::FetchFile fetch = bagit::ParseFetchFile(fetchText);
  std::string problems;
  for (const Error& err : fetch.Problems) {
    problems += Sprintf(" fetch.txt %s.\n", EscapeInvalidUtf8(err.message()));
  }
  const std::unordered_set<std::string_view> inBag(files.begin(), files.end());
  for (const bagit::FetchEntry& entry : fetch.Entries) {
    if (inBag.count(filepath::Clean(bagit::DecodeBagItPath(entry.Path))) == 0) {
      problems += Sprintf(" fetch.txt lists %s, which is not in the bag: the bag is incomplete.\n",
                          EscapeInvalidUtf8(entry.Path));
    }
  }
  return problems;
}

std::string ConflictingLineProblems(const std::string& name,
                                    const bagit::ManifestEntries& entries) {
  std::string problems;
  for (const bagit::ManifestEntries::Conflict& conflict : entries.Conflicts()) {
    std::string sums;
    for (const std::string& sum : conflict.checksums) {
      sums += (sums.empty() ? "" : ", ") + EscapeInvalidUtf8(sum);
    }
    problems += Sprintf(" Manifest %s lists %s %d times with different checksums (%s).\n", name,
                        EscapeInvalidUtf8(conflict.path), conflict.checksums.size(), sums);
  }
  return problems;
}

std::string FileNameEncodingProblems(const std::vector<std::string>& files) {
  std::string problems;
  for (const std::string& file : files) {
    if (!IsValidUtf8(file)) {
      problems += Sprintf(" File name %s is not valid UTF-8.\n", EscapeInvalidUtf8(file));
    }
  }
  return problems;
}

std::string TagFileEncodingProblem(const std::string& name, io::Reader& text) {
  bagit::LineReader lines(text);
  for (int64_t number = 1; lines.Next(); ++number) {
    if (!IsValidUtf8(lines.line())) {
      return Sprintf(" Tag file %s is not valid UTF-8, first at line %d: %s.\n",
                     EscapeInvalidUtf8(name), number, ShownLine(lines.line()));
    }
  }
  return "";  // a file read only in part is the profile's to report
}

std::string TagFileEncodingProblem(const std::string& name, std::string_view text) {
  io::ViewReader reader(text);
  return TagFileEncodingProblem(name, reader);
}

std::vector<std::string> PayloadManifestAlgorithms(const std::string& bagDir) {
  std::vector<std::string> algorithms;
  Result<std::vector<std::string>> names = fs::ReadDirNames(bagDir);
  if (!names.ok()) return algorithms;
  for (const std::string& name : names.value()) {
    if (!IsTopLevelManifest(name, kPayloadManifestPrefix)) continue;
    Result<std::string> algorithm = bagit::parseAlgoName(name);
    if (algorithm.ok() && bagit::AlgorithmNamed(algorithm.value())) {
      algorithms.push_back(AsciiLower(algorithm.value()));
    }
  }
  return algorithms;
}

void AddStrictBagProblems(const std::string& bagDir, BagReadResult& result,
                          const bagit::BagContents& contents, bagit::ManifestDigests* kept) {
  if (result.Files.empty()) {
    return;
  }
  // The profile read verified the first entry starting with "manifest-" that
  // parses (the one the BagIt library picks); every other manifest is
  // verified here.
  std::string verifiedByProfile;
  std::string problems;
  for (const std::string& file : result.Files) {
    const bool payload = IsTopLevelManifest(file, kPayloadManifestPrefix);
    const bool tag = IsTopLevelManifest(file, kTagManifestPrefix);
    const bool candidate = verifiedByProfile.empty() && file.starts_with(kPayloadManifestPrefix);
    if (!payload && !tag && !candidate) {
      continue;
    }
    // The profile's own manifest is read again for its repeated lines only:
    // its checksums are verified already.
    const std::string path = filepath::Join(bagDir, file);
    bagit::ReadManifestResult read = bagit::ReadManifest(path, contents);
    const bool verified = candidate && read.errors.empty();
    if (verified) {
      verifiedByProfile = file;
    }
    if (payload || tag) {
      problems += CheckManifest(file, path, read, payload, verified, result, contents, kept);
    }
  }
  // bagit.txt is parsed once, for its declaration and for the encoding
  // it gives the other tag files.
  const bagit::ReadTagFileResult declaration =
      bagit::ReadTagFile(filepath::Join(bagDir, "bagit.txt"), contents);
  problems += CheckDeclaration(bagDir, result.Files, declaration, contents);
  problems += CheckOxum(bagDir, result.Files, contents);
  problems += CheckFetchFile(bagDir, result.Files, contents);
  // File names are written in the manifests, so in their encoding too.
  const bool utf8 = TagFilesDeclaredUtf8(declaration);
  if (utf8) {
    problems += FileNameEncodingProblems(result.Files);
  }
  problems += CheckTagFileEncodings(bagDir, result.Files, utf8, contents);
  result.ErrorMessage += problems;
}

}  // namespace qrw
