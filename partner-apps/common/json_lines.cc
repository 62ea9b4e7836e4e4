/*
 * Turns the fields of a record into one line of JSON and keeps the item counts that close a run.
 * Values become finished JSON text as they are added to a record; a text added through Lines stays
 * a view and is encoded only while the record is written. The writer joins the fields in the order
 * added and counts items by the status they were created with. The summary takes its counts when
 * it is written, so it must come after the last item.
 */
#include "partner-apps/common/json_lines.h"

#include "core/storage/s3client.h"
#include "platform/s3/signer.h"
#include "platform/utf8.h"

namespace qrw::apps::json {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// `text` with each byte outside a well-formed UTF-8 sequence replaced by
// U+FFFD.
std::string Readable(std::string_view text) {
  std::string out;
  // Each replaced byte grows the text by two, so the spare 8 bytes cover four replacements before
  // the string has to reallocate.
  out.reserve(text.size() + 8);
  while (!text.empty()) {
    const size_t length = Utf8SequenceLength(text);
    // Dropping a single byte lets decoding resume at the very next one: 61 FF 62 becomes "a",
    // U+FFFD, "b".
    if (length == 0) {
      out += kReplacementCharacter;
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return out;
}

// Appends the JSON text of a string that is valid UTF-8: quoted, with
// JSON's escapes for the quote, the backslash and the control characters
// (RFC 8259), and every other character as itself.
void AppendQuoted(std::string* out, std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t run = 0;  // the start of the bytes that need no escape
  for (size_t i = 0; i < utf8.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would compare as negative, fall below 0x20 and be
    // escaped; the cast lets UTF-8 sequences pass through whole.
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') {
      continue;
    }
    // Copies the pending plain bytes in one piece, then starts the next run after the escaped
    // byte. For a"b, i = 1 appends "a" and sets run to 2; the append after the loop adds "b".
    out->append(utf8.substr(run, i - run));
    run = i + 1;
    switch (byte) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\b': *out += "\\b"; break;
      case '\f': *out += "\\f"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      default:
        *out += "\\u00";
        out->push_back(kHex[byte >> 4]);
        out->push_back(kHex[byte & 0xF]);
    }
  }
  out->append(utf8.substr(run));
  out->push_back('"');
}

std::string Quoted(std::string_view utf8) {
  std::string out;
  AppendQuoted(&out, utf8);
  return out;
}

// Appends the JSON text of any byte string: readable, lossless only with
// its companion (CompanionOf).
void AppendText(std::string* out, std::string_view bytes) {
  if (IsValidUtf8(bytes)) {
    AppendQuoted(out, bytes);
  } else {
    AppendQuoted(out, Readable(bytes));
  }
}

std::string TextValue(std::string_view bytes) {
  std::string out;
  AppendText(&out, bytes);
  return out;
}

// The base64 of `bytes` as a JSON text, or null when they are valid UTF-8
// and need no companion.
std::string CompanionOf(std::string_view bytes) {
  return IsValidUtf8(bytes) ? "null" : Quoted(s3::Base64(bytes));
}

// Calls `each` with every line of `text` (see Record::Lines).
template <typename Each>
void ForEachLine(std::string_view text, Each each) {
  // Without a line feed, end is npos and substr takes the whole rest. "a\n\nb" yields "a", "" and
  // "b"; "a\n" yields only "a", because nothing is left to loop on.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    each(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
}

// Writes the list of `text`'s lines, each as TextValue or as CompanionOf,
// through one buffer. The lines of a valid text are valid, since a line
// feed is never part of a longer sequence, so they need no check each.
void WriteLines(std::ostream& out, std::string_view text, bool companion) {
  const bool valid = IsValidUtf8(text);
  std::string buffer = "[";
  bool first = true;
  ForEachLine(text, [&](std::string_view line) {
    if (!first) buffer += ',';
    first = false;
    if (!companion) {
      valid ? AppendQuoted(&buffer, line) : AppendText(&buffer, line);
    } else if (valid || IsValidUtf8(line)) {
      buffer += "null";
    } else {
      AppendQuoted(&buffer, s3::Base64(line));
    }
    // Keeps memory near 64 KiB plus one encoded line, however long the text. The comma depends on
    // `first`, not on the buffer being empty, so clearing it loses no separator.
    if (buffer.size() >= 64 * 1024) {
      out << buffer;
      buffer.clear();
    }
  });
  out << buffer << ']';
}

std::string ErrorObject(const Error& err) {
  std::string object = "{\"kind\":" + Quoted(KindName(err.kind())) +
                       ",\"message\":" + TextValue(err.message());
  if (!IsValidUtf8(err.message())) {
    object += ",\"message_b64\":" + CompanionOf(err.message());
  }
  object += ",\"http_status\":" +
            (err.http_status() == 0 ? std::string("null") : std::to_string(err.http_status()));
  object += ",\"s3_code\":" + (err.s3_code().empty() ? std::string("null") : TextValue(err.s3_code()));
  return object + "}";
}

}  // namespace

std::string_view StatusName(Status status) {
  switch (status) {
    case Status::kOk: return "ok";
    case Status::kFailed: return "failed";
    case Status::kSkipped: return "skipped";
    case Status::kUnproven: return "unproven";
  }
  // Reached only by a value outside the enumerators, which is then never reported as ok. With no
  // default case, compilers can warn when a new status is left out.
  return "failed";
}

std::string_view KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kOther: return "other";
    case ErrorKind::kTransient: return "transient";
    case ErrorKind::kThrottled: return "throttled";
    case ErrorKind::kServerError: return "server_error";
    case ErrorKind::kNotFound: return "not_found";
    case ErrorKind::kRefused: return "refused";
    case ErrorKind::kTls: return "tls";
    case ErrorKind::kInterrupted: return "interrupted";
    case ErrorKind::kMismatch: return "mismatch";
    case ErrorKind::kUnreadable: return "unreadable";
  }
  return "other";
}

std::string_view StoredETag(std::string_view etag) {
  // The size check keeps a lone quote, which is both front and back, from making size() - 2 wrap
  // around. The result points into the caller's bytes and must not outlive them.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    etag = etag.substr(1, etag.size() - 2);
  }
  return etag;
}

std::string_view ProofName(Verification proof) {
  switch (proof) {
    case Verification::kUnproven: return "";
    case Verification::kProvenByMd5: return "md5";
    case Verification::kProvenByMultipartEtag: return "multipart-etag";
    case Verification::kProvenByCrc64: return "crc64nvme";
  }
  return "";
}

// The status is kept twice from one argument: as a field for the reader and in status_ for the
// writer's count, so the two agree.
Record Record::Item(std::string_view type, Status status) {
  Record record;
  record.is_item_ = true;
  record.status_ = status;
  record.Text("type", type);
  record.Text("status", StatusName(status));
  return record;
}

Record Record::Summary() {
  Record record;
  record.Text("type", "summary");
  record.Number("schema", kSchemaVersion);
  return record;
}

// `value` must already be JSON text, since it is written without further escaping; `name` is
// quoted on writing.
Record& Record::add(std::string_view name, std::string value) {
  fields_.push_back(Field{std::string(name), std::move(value), {}, Field::kValue});
  return *this;
}

Record& Record::Text(std::string_view name, std::string_view value) {
  add(name, TextValue(value));
  if (!IsValidUtf8(value)) {
    add(std::string(name) + "_b64", CompanionOf(value));
  }
  return *this;
}

Record& Record::Number(std::string_view name, int64_t value) {
  return add(name, std::to_string(value));
}

Record& Record::Flag(std::string_view name, bool value) {
  return add(name, value ? "true" : "false");
}

Record& Record::Null(std::string_view name) { return add(name, "null"); }

Record& Record::Texts(std::string_view name, const std::vector<std::string>& values) {
  std::string list = "[";
  std::string companions = "[";
  bool anyInvalid = false;
  for (const std::string& value : values) {
    // A size above 1 means a value follows the opening bracket; even an empty text adds two
    // quotes. Both lists share the separator, so {"ok", "\xFF"} gives the companions
    // [null,"/w=="].
    const char* separator = list.size() > 1 ? "," : "";
    list += separator + TextValue(value);
    companions += separator + CompanionOf(value);
    anyInvalid = anyInvalid || !IsValidUtf8(value);
  }
  add(name, list + "]");
  if (anyInvalid) {
    add(std::string(name) + "_b64", companions + "]");
  }
  return *this;
}

Record& Record::Lines(std::string_view name, std::string_view text) {
  fields_.push_back(Field{std::string(name), {}, text, Field::kLines});
  // The companion field holds the same view, not an encoded copy, so a large text costs no memory
  // here but is walked once per field on writing.
  if (!IsValidUtf8(text)) {
    fields_.push_back(Field{std::string(name) + "_b64", {}, text, Field::kLineCompanions});
  }
  return *this;
}

// The error is encoded at once and need not outlive the call. The record's status is left as it
// was.
Record& Record::Failure(const Error& err, std::string_view name) {
  return add(name, ErrorObject(err));
}

Record& Record::TextOrNull(std::string_view name, std::string_view value) {
  return value.empty() ? Null(name) : Text(name, value);
}

void Writer::Item(const Record& item) {
  // The enumerator's value is the index, 0 to 3, so a new status needs a larger counts_ as well as
  // an entry in the list in Summary.
  counts_[static_cast<int>(item.status())]++;
  write(item);
}

// Works on its own copy, so the counts do not reach the caller's record. One ok, one failed and
// one unproven item end it with "ok":1,"failed":1,"skipped":0,"unproven":1.
void Writer::Summary(Record summary) {
  for (Status status : {Status::kOk, Status::kFailed, Status::kSkipped, Status::kUnproven}) {
    summary.Number(StatusName(status), count(status));
  }
  write(summary);
}

void Writer::write(const Record& record) {
  out_ << '{';
  bool first = true;
  for (const Record::Field& field : record.fields_) {
    out_ << (first ? "" : ",") << Quoted(field.name) << ':';
    first = false;
    if (field.form == Record::Field::kValue) {
      out_ << field.value;
    } else {
      WriteLines(out_, field.lines, field.form == Record::Field::kLineCompanions);
    }
  }
  // Line feeds inside texts are escaped, so this is the record's only raw one; the flush hands the
  // finished line on before the next item starts.
  out_ << "}\n" << std::flush;
}

}  // namespace qrw::apps::json
