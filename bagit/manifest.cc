/*
 * Reads, builds and writes manifests. Both reading functions differ just in how they open the
 * file; they share one path that takes the algorithm from the name, parses the lines into entries,
 * makes an empty manifest and moves the entries into it. Reading splits lines by hand and streams
 * them through a callback into a builder, while Create and ToString go through one line formatter,
 * so their texts agree. A manifest keeps a pointer to its BagContents, which must outlive it.
 */
#include "bagit/manifest.h"

#include <functional>
#include <memory>
#include <utility>

#include "bagit/bagutil/createfile.h"
#include "bagit/bytepattern.h"
#include "bagit/linereader.h"
#include "bagit/manifestentriesbuilder.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/re2.h"
#include "platform/strformat.h"
#include "platform/strings.h"

namespace qrw::bagit {
namespace {

// The first group is greedy and so runs to the last hyphen: "manifest-a-md5.txt" gives "md5". The
// middle group may be empty, so "manifest-.txt" matches too and the empty name is left for
// LookupHash to refuse. The pattern is compiled once, on first use.
const re2::RE2& AlgoNamePattern() {
  static const re2::RE2 pattern(R"((^.*\-)(.*)(\.txt$))", BytePatternOptions());
  return pattern;
}

std::string ToString(re2::StringPiece piece) { return std::string(piece.data(), piece.size()); }

// The line of one entry, as Create writes it and ToString shows it.
void AppendLine(std::string& text, const ManifestEntries::Entry& entry) {
  // The key of an entry is its path and the value its checksum, the reverse of their order in the
  // line.
  text += entry.second;
  text += ' ';
  text += entry.first;
  text += '\n';
}

}  // namespace

Result<std::string> parseAlgoName(const std::string& name) {
  const std::string base = filepath::Base(name);
  re2::StringPiece algo;
  if (!re2::RE2::PartialMatch(base, AlgoNamePattern(), nullptr, &algo)) {
    return Error::New("Unable to determine algorithm from filename!");
  }
  // The match points into `base`, which ends with this function, so it is copied.
  return ToString(algo);
}

// By hand rather than with the pattern: a manifest has a line per file, and
// the pattern's matching cost more than the rest of reading a line.
std::string DecodeBagItPath(std::string_view path) {
  // The byte an escape "%<hi><lo>" stands for, or 0 for one not decoded.
  auto escaped = [](char hi, char lo) -> char {
    if (hi == '0' && (lo == 'a' || lo == 'A')) return '\n';
    if (hi == '0' && (lo == 'd' || lo == 'D')) return '\r';
    if (hi == '2' && lo == '5') return '%';
    // 0 can mark "not decoded" because no escape handled here yields a zero byte; "%00" stays as
    // written.
    return 0;
  };
  std::string decoded;
  decoded.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    // Both digits must be there, so a "%" or "%0" that ends the path is kept as it is.
    const char byte = path[i] == '%' && i + 2 < path.size() ? escaped(path[i + 1], path[i + 2]) : 0;
    if (byte != 0) {
      decoded += byte;
      // With the loop's own step this passes the whole escape, so a decoded percent sign is not
      // looked at again: "%250A" becomes "%0A", not a line feed.
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  return decoded;
}

void SplitManifestLine(std::string_view line, std::string_view* path,
                       std::string_view* checksum) {
  // These are the bytes of RE2's \s; a vertical tab is not among them and stays part of a field.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  size_t at = 0;
  while (at < line.size() && !blank(line[at])) ++at;
  *checksum = line.substr(0, at);
  while (at < line.size() && blank(line[at])) ++at;
  // Trailing blanks stay in the path, and a line that starts with a blank has an empty checksum: "
  // a b" gives the path "a b".
  const size_t end = line.find('\n', at);
  *path = line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
}

std::string_view DropByteOrderMark(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) {
    text.remove_prefix(kByteOrderMark.size());
  }
  return text;
}

Error ForEachManifestLine(io::Reader& file,
                          const std::function<void(std::string_view path,
                                                   std::string_view checksum)>& fn) {
  LineReader lines(file);
  bool first = true;
  while (lines.Next()) {
    std::string_view checksum;
    std::string_view path;
    // Editors on some systems put a byte-order mark in front of a UTF-8
    // text; it belongs to no checksum.
    SplitManifestLine(first ? DropByteOrderMark(lines.line()) : lines.line(), &path, &checksum);
    first = false;
    // Both views point into the reader's buffer and last until the next line is read, so `fn` must
    // copy what it keeps.
    fn(path, checksum);
  }
  return lines.error();
}

ManifestEntries parseManifestData(io::Reader& file, Error* readError, size_t sizeHint) {
  ManifestEntriesBuilder data;
  data.Reserve(sizeHint);
  Error err = ForEachManifestLine(
      file, [&](std::string_view path, std::string_view checksum) { data.Set(path, checksum); });
  // Without readError, a caller cannot tell entries cut short by an error from a whole manifest.
  if (readError != nullptr) {
    *readError = std::move(err);
  }
  return std::move(data).Finish();
}

Result<Manifest> NewManifest(const std::string& pth, const std::string& hashName,
                             const BagContents& contents) {
  // The folder is looked up in `contents`, not directly on disk, so a manifest can be made for an
  // image of a bag as well.
  Result<fs::FileInfo> dir = contents.Stat(filepath::Dir(pth));
  if (!dir.ok()) {
    if (fs::IsNotExist(dir.error())) {
      return Errorf("Unable to create manifest. Path does not exist: %s", pth);
    }
    return Errorf("Unexpected error creating manifest: %s", dir.error());
  }
  Result<HashFunc> hash_func = LookupHash(hashName);
  if (!hash_func.ok()) {
    return hash_func.error();
  }
  std::string name = pth;
  // Names such as "bag/tagmanifest-md5.txt" contain the text too and are kept as given; "bag" with
  // "MD5" becomes "bag/manifest-md5.txt".
  if (pth.find("manifest-") == std::string::npos) {
    name = filepath::Join(pth, "manifest-" + AsciiLower(hashName) + ".txt");
  }
  return Manifest(std::move(name), std::move(hash_func).value(), AsciiLower(hashName), contents);
}

namespace {

// The size of a manifest on disk, so that its entries are held at their
// size rather than grown in steps; 0 when unknown.
size_t SizeHint(const io::Reader& file) {
  // A reader of another kind, such as one over an image, has no size to ask for here; the hint
  // then is 0, which is also parseManifestData's default.
  const auto* onDisk = dynamic_cast<const io::File*>(&file);
  if (onDisk == nullptr) return 0;
  Result<int64_t> size = onDisk->Size();
  return size.ok() && size.value() > 0 ? static_cast<size_t>(size.value()) : 0;
}

ReadManifestResult readOpenedManifest(
    const std::string& name, const std::function<Result<std::unique_ptr<io::Reader>>()>& open,
    const BagContents& contents) {
  ReadManifestResult result;
  // The name is settled before the file is opened, so a file whose name gives no algorithm is not
  // read. An algorithm that LookupHash does not know comes to light only after the parsing, in
  // NewManifest.
  Result<std::string> algo = parseAlgoName(name);
  if (!algo.ok()) {
    result.errors.push_back(algo.error());
    return result;
  }
  Result<std::unique_ptr<io::Reader>> file = open();
  if (!file.ok()) {
    result.errors.push_back(file.error());
    return result;
  }
  Error readError;
  ManifestEntries data = parseManifestData(*file.value(), &readError, SizeHint(*file.value()));
  Result<Manifest> manifest = NewManifest(name, algo.value(), contents);
  if (!manifest.ok()) {
    result.errors.push_back(manifest.error());
    return result;
  }
  manifest->Data = std::move(data);
  result.manifest = std::move(manifest).value();
  // Kept apart from `errors`, whose being non-empty means that there is no manifest.
  result.unreadable = std::move(readError);
  return result;
}

}  // namespace

ReadManifestResult ReadManifest(const std::string& name, const BagContents& contents) {
  return readOpenedManifest(name, [&] { return contents.OpenRegular(name); }, contents);
}

ReadManifestResult ReadManifestIn(const std::string& dir, const std::string& name,
                                  const BagContents& contents) {
  // The joined path serves for the manifest's name and algorithm; the opening gets `dir`
  // separately, as the folder that links may not leave.
  return readOpenedManifest(filepath::Join(dir, name),
                            [&] { return contents.OpenBeneath(dir, name); }, contents);
}

std::string Manifest::Name() const { return filepath::Clean(name_); }

void Manifest::SetEntry(std::string_view path, std::string_view checksum) {
  // The entries are moved out and back rather than copied; Data must not be read until Finish has
  // returned them.
  ManifestEntriesBuilder entries(std::move(Data));
  entries.Set(path, checksum);
  Data = std::move(entries).Finish();
}

std::string Manifest::ToString() const {
  std::string text;
  for (const ManifestEntries::Entry& entry : Data) {
    AppendLine(text, entry);
  }
  return text;
}

Error Manifest::Create() const {
  return CreateFileWith(name_, [this](io::File& file) -> Error {
    // Lines are gathered into blocks so that a large manifest takes few writes.
    constexpr size_t kFlushSize = 64 * 1024;
    std::string block;
    auto flush = [&]() -> Error {
      Error err = file.Write(block.data(), block.size());
      // Emptied on failure as well; the error is already held in `err`.
      block.clear();
      if (err.failed()) {
        return Error::New("Error writing line to manifest: " + err.message());
      }
      return {};
    };
    for (const ManifestEntries::Entry& entry : Data) {
      AppendLine(block, entry);
      // Checked after a whole line is added, so a block may pass 64 KiB by part of a line, but no
      // line is split between blocks.
      if (block.size() >= kFlushSize) {
        if (Error err = flush(); err.failed()) {
          return err;
        }
      }
    }
    // Writes the lines gathered since the last full block; for a manifest without entries the
    // block is empty and the file stays empty.
    return flush();
  });
}

}  // namespace qrw::bagit
