// JSON Lines output of the programs (--json): one JSON object per line on
// standard output, one for each item of the run and then one summary, each
// line written whole and flushed. docs/json-output.md is the schema.
//
//   json::Writer out(std::cout);
//   out.Item(json::Record::Item("object", json::Status::kOk).Text("key", key).Number("size", n));
//   out.Summary(json::Record::Summary().Flag("truncated", false));
//
// Texts are written as UTF-8 with no escaping beyond JSON's own. A text
// that is not valid UTF-8 (a key or a file name may hold any byte) is
// carried without loss: the field holds it with each byte outside a
// well-formed sequence replaced by U+FFFD, and a companion field named
// "<name>_b64" holds its exact bytes in base64. A list of texts gets a
// companion list, present when any of them needs one, holding null for each
// text that is valid and the base64 of each that is not.
//
// Every item has "type" and "status" and, unless its status is ok, "error":
// {"kind", "message", "http_status", "s3_code"} (the last two null when the
// failure is no refusal of the S3 service). The summary has "type"
// "summary", "schema" (kSchemaVersion) and the counts of the items by
// status, which the writer keeps; it has "error" only when the run as a
// whole failed (a listing that did not come back). Failure adds "error";
// the caller adds it where the schema has it.
//
// A program's --json: a Writer on std::cout, a Record::Item per item, a
// Summary at the end; in a storage program, StorageProgram::json_output and
// StorageMain's jsonOutput send the frame's own lines to standard error.
#ifndef QRW_PARTNER_APPS_COMMON_JSON_LINES_H_
#define QRW_PARTNER_APPS_COMMON_JSON_LINES_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qrw {
enum class Verification;  // core/storage/s3client.h
}  // namespace qrw

namespace qrw::apps::json {

// The version of the schema, in every summary. It grows when a field
// changes its meaning or type or goes away; new fields keep it.
inline constexpr int kSchemaVersion = 1;

// An item's outcome, its "status".
enum class Status { kOk, kFailed, kSkipped, kUnproven };

// "ok", "failed", "skipped", "unproven".
std::string_view StatusName(Status status);

// The name of an error kind in the "error" object: "other", "transient",
// "throttled", "server_error", "not_found", "refused", "tls",
// "interrupted", "mismatch", "unreadable".
std::string_view KindName(ErrorKind kind);

// An ETag as stored: without the double quotes around it.
std::string_view StoredETag(std::string_view etag);

// How a transfer's bytes were proven, a "proof": "md5", "multipart-etag",
// "crc64nvme"; "" for kUnproven (written as null).
std::string_view ProofName(Verification proof);

// One object, its fields in the order they are added. A field added twice
// appears twice: each name is added once.
class Record {
 public:
  // An item of `type` ("bag", "file", "object") with its "status".
  static Record Item(std::string_view type, Status status);
  // A summary; the writer adds "schema" and the counts.
  static Record Summary();

  Record& Text(std::string_view name, std::string_view value);
  Record& Number(std::string_view name, int64_t value);
  Record& Flag(std::string_view name, bool value);
  Record& Null(std::string_view name);
  // The text, or null when it is empty (a digest or an ETag not known).
  Record& TextOrNull(std::string_view name, std::string_view value);
  Record& Texts(std::string_view name, const std::vector<std::string>& values);
  // The lines of `text` as a list of texts: split at each line feed, a
  // final line feed ending the last line rather than starting an empty one
  // ("" gives an empty list). `text` is not copied: it must outlive the
  // writing of the record (a bag's report may run to hundreds of
  // megabytes, and is written from where it lies).
  Record& Lines(std::string_view name, std::string_view text);
  // "error" (or the field `name`): {"kind", "message", "http_status",
  // "s3_code"} of `err`.
  Record& Failure(const Error& err, std::string_view name = "error");

  Status status() const { return status_; }
  bool is_item() const { return is_item_; }

 private:
  friend class Writer;
  struct Field {
    // kValue: `value` is the JSON text; otherwise the list is written from
    // `lines`, of the lines themselves or of their base64 companions.
    enum Form { kValue, kLines, kLineCompanions };
    std::string name;
    std::string value;
    std::string_view lines;
    Form form = kValue;
  };
  Record& add(std::string_view name, std::string value);

  std::vector<Field> fields_;
  Status status_ = Status::kOk;
  bool is_item_ = false;
};

// Writes records to `out`, one line each, flushed; counts the items by
// status for the summary.
class Writer {
 public:
  explicit Writer(std::ostream& out) : out_(out) {}

  // Writes an item and counts it.
  void Item(const Record& item);
  // Writes the summary: its own fields, then "schema" and the counts
  // "ok", "failed", "skipped" and "unproven".
  void Summary(Record summary);

  int64_t count(Status status) const { return counts_[static_cast<int>(status)]; }

 private:
  void write(const Record& record);

  std::ostream& out_;
  int64_t counts_[4] = {0, 0, 0, 0};
};

}  // namespace qrw::apps::json

#endif  // QRW_PARTNER_APPS_COMMON_JSON_LINES_H_
