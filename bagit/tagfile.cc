/*
 * Turns tag files into ordered label/value fields and back. Reading opens the file first, then
 * checks its name, parses it line by line and moves the fields into the resulting tag file.
 * Writing formats each field on its own and ends it with a line feed, the same way for the string
 * form and for the file on disk. Parsing reverses the wrapping by trimming each continuation line
 * and joining it to the value with one space.
 */
#include "bagit/tagfile.h"

#include <string_view>

#include "bagit/bagutil/createfile.h"
#include "bagit/bytepattern.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/re2.h"
#include "platform/strformat.h"

namespace qrw::bagit {
namespace {

// Lines wrap once the counter plus the next word would pass this.
constexpr size_t kWrapColumn = 79;
// A continuation line: a line feed, then three spaces; the word's own space
// follows, so continuation lines start with four spaces.
constexpr std::string_view kContinuationBreak = "\n   ";

// Both groups are optional, so an empty line matches too. "Label:value" does not match, because
// whatever follows the colon must start with whitespace.
const re2::RE2& TagLinePattern() {
  static const re2::RE2 pattern(R"(^(\S*\:)?(\s.*)?$)", BytePatternOptions());
  return pattern;
}

// Used with FullMatch, so the ending must close the name: "a.txt.bak" is refused.
const re2::RE2& TagFileNamePattern() {
  static const re2::RE2 pattern(R"(.*\.txt)", BytePatternOptions());
  return pattern;
}

// Removes leading and trailing U+0020 spaces only; tabs stay.
std::string_view TrimSpaces(std::string_view s) {
  size_t first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) {
    return {};
  }
  // A non-space byte was found above, so this search cannot fail. For "  a b " the positions are 2
  // and 4, which gives the three bytes "a b".
  size_t last = s.find_last_not_of(' ');
  return s.substr(first, last - first + 1);
}

}  // namespace

Error TagFieldList::RemoveField(int i) {
  if (i < 0 || static_cast<size_t>(i) >= fields_.size()) {
    return Error::New("Invalid index for TagField");
  }
  fields_.erase(fields_.begin() + i);
  return {};
}

// The directory is looked up first, but a bad name is reported ahead of a failed lookup.
Error validateTagFileName(const std::string& name, const BagContents& contents) {
  Result<fs::FileInfo> dir = contents.Stat(filepath::Dir(name));
  std::string base = filepath::Base(name);
  if (!re2::RE2::FullMatch(base, TagFileNamePattern())) {
    return Error::New("Tagfiles must end in .txt and contain at least 1 letter.  Provided: " +
                      base);
  }
  return dir.ok() ? Error() : dir.error();
}

Result<TagFile> NewTagFile(const std::string& name, const BagContents& contents) {
  // Callers drop the tag file whenever the check fails, so only the error
  // is handed back then.
  if (Error err = validateTagFileName(name, contents); err.failed()) {
    return err;
  }
  return TagFile(filepath::Clean(name));
}

// The check leaves out the space put before the word, so a line can reach 80 bytes. With the key
// "Label" the counter starts at 7: a first word of 72 bytes gives 79 and stays, one of 73 gives 80
// and moves to a new line. Empty data yields the key, the colon and two spaces.
std::string formatField(const std::string& key, const std::string& data) {
  std::string out = key + ": ";
  size_t counter = out.size();
  std::string_view rest = data;
  for (;;) {
    size_t space = rest.find(' ');
    std::string_view word = rest.substr(0, space);
    if (counter + word.size() > kWrapColumn) {
      out += kContinuationBreak;
      counter = kContinuationBreak.size();
    }
    out += ' ';
    out += word;
    counter += 1 + word.size();
    if (space == std::string_view::npos) {
      break;
    }
    // Drops only the one space found, so a run of spaces gives empty words that each write their
    // space back, and a trailing space brings one last empty word.
    rest.remove_prefix(space + 1);
  }
  return out;
}

std::string TagFile::ToString() const {
  std::string text;
  for (const TagField& field : Data.Fields()) {
    text += formatField(field.Label(), field.Value());
    text += '\n';
  }
  return text;
}

Error TagFile::Create() const {
  return CreateFileWith(name_, [this](io::File& file) -> Error {
    for (const TagField& field : Data.Fields()) {
      std::string line = formatField(field.Label(), field.Value());
      line += '\n';
      if (Error err = file.Write(line.data(), line.size()); err.failed()) {
        return err;
      }
    }
    return {};
  });
}

// A field stays in `current` until the next label or the end of input, since continuation lines
// may still extend it.
ParsedTagFields parseTagFields(io::Reader& file) {
  ParsedTagFields parsed;
  TagField current;
  LineReader lines(file);
  while (lines.Next()) {
    std::string_view line = lines.line();
    re2::StringPiece label_group;
    re2::StringPiece value_group;
    if (!re2::RE2::FullMatch(re2::StringPiece(line.data(), line.size()), TagLinePattern(),
                             &label_group, &value_group)) {
      parsed.errors.push_back(Errorf("Unable to parse tag data from line: %s", line));
      continue;
    }
    std::string label(label_group.data(), label_group.size());
    if (size_t colon = label.find(':'); colon != std::string::npos) {
      label.erase(colon, 1);
    }
    if (!label.empty()) {
      // An empty label means no field has begun; text gathered before the first label is dropped
      // here.
      if (!current.Label().empty()) {
        parsed.fields.push_back(std::move(current));
      }
      current = TagField(std::move(label), std::string(TrimSpaces(std::string_view(value_group.data(), value_group.size()))));
    } else {
      std::string value = current.Value();
      value += ' ';
      value += TrimSpaces(std::string_view(value_group.data(), value_group.size()));
      current.SetValue(std::move(value));
    }
  }
  // No later label follows the last field to push it, so it is stored here, also when reading
  // stopped early.
  if (!current.Label().empty()) {
    parsed.fields.push_back(std::move(current));
  }
  if (lines.error().failed()) {
    parsed.readError = lines.error();
    parsed.errors.push_back(lines.error());
  }
  return parsed;
}

namespace {

ReadTagFileResult readOpenedTagFile(Result<std::unique_ptr<io::Reader>> file,
                                    const std::string& name, const BagContents& contents) {
  ReadTagFileResult result;
  if (!file.ok()) {
    // A missing file is listed in the errors but does not count as unreadable.
    if (!fs::IsNotExist(file.error())) {
      result.unreadable = file.error();
    }
    result.errors.push_back(file.error());
    return result;
  }
  Result<TagFile> tagfile = NewTagFile(name, contents);
  if (!tagfile.ok()) {
    result.errors.push_back(tagfile.error());
    return result;
  }
  ParsedTagFields parsed = parseTagFields(*file.value());
  // The fields must be set before the tag file is moved into the result.
  tagfile->Data.SetFields(std::move(parsed.fields));
  result.tagfile = std::move(tagfile).value();
  result.errors = std::move(parsed.errors);
  result.unreadable = std::move(parsed.readError);
  return result;
}

}  // namespace

ReadTagFileResult ReadTagFile(const std::string& name, const BagContents& contents) {
  return readOpenedTagFile(contents.OpenRegular(name), name, contents);
}

// The joined path serves only for the name check and the stored name; opening gets the directory
// and the name separately.
ReadTagFileResult ReadTagFileIn(const std::string& dir, const std::string& name,
                                const BagContents& contents) {
  return readOpenedTagFile(contents.OpenBeneath(dir, name), filepath::Join(dir, name), contents);
}

}  // namespace qrw::bagit
