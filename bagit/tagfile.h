// BagIt tag files: small text files of labelled values such as "bagit.txt"
// and "bag-info.txt". A tag file is an ordered list of label/value fields
// with a reader and a writer for the text form
//
//   Label:  value words that wrap at about 79 bytes
//      continued on lines that start with four spaces
//
// Text is handled as bytes; all lengths are byte counts. Line ends are a
// single line feed when written; a carriage return before a line feed is
// dropped when read.
#ifndef QRW_BAGIT_TAGFILE_H_
#define QRW_BAGIT_TAGFILE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bagit/bagcontents.h"
#include "bagit/linereader.h"
#include "platform/error.h"
#include "platform/io.h"

namespace qrw::bagit {

// One metadata element: the label without its colon, and the value with any
// continuation lines joined into it.
class TagField {
 public:
  TagField() = default;
  TagField(std::string label, std::string value)
      : label_(std::move(label)), value_(std::move(value)) {}

  const std::string& Label() const { return label_; }
  void SetLabel(std::string label) { label_ = std::move(label); }
  const std::string& Value() const { return value_; }
  void SetValue(std::string value) { value_ = std::move(value); }

  friend bool operator==(const TagField&, const TagField&) = default;

 private:
  std::string label_;
  std::string value_;
};

// The fields of a tag file in file (or insertion) order. Labels may repeat
// and are kept exactly as written; there is no lookup by label.
class TagFieldList {
 public:
  const std::vector<TagField>& Fields() const { return fields_; }
  void SetFields(std::vector<TagField> fields) { fields_ = std::move(fields); }
  void AddField(const TagField& field) { fields_.push_back(field); }
  // Removes the field at 0-based position `i`; an index out of range changes
  // nothing and fails with "Invalid index for TagField".
  Error RemoveField(int i);

 private:
  std::vector<TagField> fields_;
};

class TagFile {
 public:
  // The path given to NewTagFile, lexically cleaned.
  const std::string& Name() const { return name_; }

  // Writes the file: creates its directory with missing parents (0777 less
  // the umask), truncates the file and writes every field followed by a line
  // feed. On a failure whatever was written stays.
  Error Create() const;

  // Exactly the text Create writes.
  std::string ToString() const;

  // The fields, owned by the tag file.
  TagFieldList Data;

 private:
  friend Result<TagFile> NewTagFile(const std::string& name, const BagContents& contents);
  explicit TagFile(std::string name) : name_(std::move(name)) {}

  std::string name_;
};

// Makes an empty tag file for `name` after checking the name: the base name
// must end in ".txt" and the directory must exist (see validateTagFileName),
// on disk or in `contents`.
Result<TagFile> NewTagFile(const std::string& name,
                           const BagContents& contents = DiskContents());

// A tag file read from disk with the problems met while reading it. The tag
// file is absent when the file could not be opened or its name was refused;
// otherwise it carries every field that parsed, also when `errors` is not
// empty.
//
// `unreadable` is set when the file is there but could not be read whole:
// it is not a regular file (never opened then, so a FIFO cannot block), a
// link leads out of its directory, or the reading stopped at a read error
// or an over-long line (that error is also the last of `errors`).
struct ReadTagFileResult {
  std::optional<TagFile> tagfile;
  ErrorList errors;
  Error unreadable;
};
ReadTagFileResult ReadTagFile(const std::string& name,
                              const BagContents& contents = DiskContents());
// ReadTagFile of `name` below the directory `dir`, opened so that no link
// leads out of `dir` (io::File::OpenBeneath).
ReadTagFileResult ReadTagFileIn(const std::string& dir, const std::string& name,
                                const BagContents& contents = DiskContents());

// --- Building blocks of the format, used by the above and by the tests. ---

// The name rule of tag files. A base name that does not end in ".txt" fails
// with "Tagfiles must end in .txt and contain at least 1 letter.  Provided: "
// followed by the base name; otherwise the error of looking up the
// directory part, if any.
Error validateTagFileName(const std::string& name,
                          const BagContents& contents = DiskContents());

// The text of one field, without a final line feed: the key, ": ", then each
// space-separated word of `data` after one space, breaking to a new line of
// three spaces (before that word's own space) when the line counter plus the
// word's length would pass 79. The counter counts the label line's bytes, and
// on continuation lines the line feed as well. Words are never split.
std::string formatField(const std::string& key, const std::string& data);

// Parses tag-file text line by line with the pattern "^(\S*\:)?(\s.*)?$".
// Lines that do not match are reported and skipped; a read error or a line
// longer than kMaxLineLength stops the reading and is reported last.
struct ParsedTagFields {
  std::vector<TagField> fields;
  ErrorList errors;
  Error readError;  // the reading stopped early (also last of `errors`)
};
ParsedTagFields parseTagFields(io::Reader& file);

}  // namespace qrw::bagit

#endif  // QRW_BAGIT_TAGFILE_H_
