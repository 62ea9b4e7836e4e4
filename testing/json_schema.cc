/*
 * Turns a program's output into a list of problem texts by comparing each line with a table of
 * field names and types. SchemaProblems has JsonLines split and parse the text, then builds a key
 * from the record's type and the program's name to find the expected fields. CheckRecord judges
 * names, types, presence and the tie between status and error, while CheckValues judges the
 * contents of a few fields. Problems are appended to one vector, so a bad line does not hide those
 * after it. The tables are constant, and no state passes from one call to the next.
 */
#include "testing/json_schema.h"

#include <map>
#include <set>
#include <sstream>

namespace qrw::testing {
namespace {

using nlohmann::json;

// The JSON types a field may have.
enum class Type { kText, kNumber, kFlag, kTexts, kNumberOrNull, kTextOrNull, kError };

// Table entries that leave out the third value get optional = false, so a field is required unless
// marked true.
struct Field {
  std::string name;
  Type type;
  bool optional = false;  // only on some items (a dry run's)
};

// The fields of each record type, beyond "type" (and, for items, "status"
// and "error"); each text field may have its "_b64" companion.
const std::map<std::string, std::vector<Field>>& Fields() {
  // Built on the first call and never deleted, so the table stays usable while other static
  // objects are being destroyed.
  static const auto* const fields = new std::map<std::string, std::vector<Field>>{
      {"bag:qrw_validate",
       {{"path", Type::kText},
        {"bag", Type::kText},
        {"verdict", Type::kText},
        {"reasons", Type::kTexts},
        {"warnings", Type::kTexts},
        {"hints", Type::kTexts}}},
      {"object:qrw_list",
       {{"key", Type::kText},
        {"size", Type::kNumber},
        {"etag", Type::kText},
        {"last_modified", Type::kText},
        {"storage_class", Type::kText}}},
      {"file:qrw_upload",
       {{"path", Type::kText},
        {"bucket", Type::kText},
        {"key", Type::kText},
        {"size", Type::kNumberOrNull},
        {"md5", Type::kTextOrNull},
        {"etag", Type::kTextOrNull},
        {"parts", Type::kNumberOrNull},
        {"part_size", Type::kNumberOrNull},
        {"proof", Type::kTextOrNull},
        {"action", Type::kText, true},
        {"stored_parts", Type::kNumber, true}}},
      {"object:qrw_download",
       {{"key", Type::kText},
        {"path", Type::kTextOrNull},
        {"size", Type::kNumberOrNull},
        {"md5", Type::kTextOrNull},
        {"sha256", Type::kTextOrNull},
        {"proof", Type::kTextOrNull},
        {"deleted", Type::kFlag},
        {"delete_error", Type::kError, true},
        {"action", Type::kText, true},
        {"replaces", Type::kFlag, true},
        {"kept_bytes", Type::kNumber, true}}},
      // Every summary also has the counts "ok", "failed", "skipped", "unproven".
      {"summary:qrw_validate",
       {{"schema", Type::kNumber},
        {"valid", Type::kNumber},
        {"invalid", Type::kNumber},
        {"unreadable", Type::kNumber}}},
      {"summary:qrw_list",
       {{"schema", Type::kNumber}, {"bucket", Type::kText}, {"truncated", Type::kFlag}}},
      {"object:qrw_delete",
       {{"key", Type::kText}, {"deleted", Type::kFlag}, {"size", Type::kNumberOrNull}}},
      {"summary:qrw_delete",
       {{"schema", Type::kNumber}, {"bucket", Type::kText}, {"dry_run", Type::kFlag}}},
      {"summary:qrw_upload",
       {{"schema", Type::kNumber}, {"bucket", Type::kText}, {"dry_run", Type::kFlag}}},
      {"summary:qrw_download",
       {{"schema", Type::kNumber}, {"bucket", Type::kText}, {"dry_run", Type::kFlag}}},
  };
  return *fields;
}

const std::map<std::string, std::string>& ItemTypes() {
  // The keys are also the program names SchemaProblems can look up for an item line, so a new
  // program needs an entry here as well as in Fields().
  static const auto* const types =
      new std::map<std::string, std::string>{{"qrw_validate", "bag"},
                                             {"qrw_list", "object"},
                                             {"qrw_upload", "file"},
                                             {"qrw_download", "object"},
                                             {"qrw_delete", "object"}};
  return *types;
}

const std::set<std::string> kStatuses = {"ok", "failed", "skipped", "unproven"};
// IsError accepts an error's "kind" only from this set.
const std::set<std::string> kKinds = {"other",     "transient", "throttled",   "server_error",
                                      "not_found", "refused",   "tls",         "interrupted",
                                      "mismatch",  "unreadable"};
const std::set<std::string> kVerdicts = {"valid", "invalid", "unreadable"};
const std::set<std::string> kProofs = {"md5", "multipart-etag", "crc64nvme"};
const std::set<std::string> kActions = {"put", "multipart", "continue", "restart", "download"};

// The problems of the values a field of a known set holds.
void CheckValues(const json& record, const std::string& what, std::vector<std::string>* problems) {
  // contains() must come first, because operator[] on a const json object may not be given a
  // missing key. A null or wrongly typed value is passed over here, since CheckRecord judges types
  // and "proof" may be null.
  if (record.contains("proof") && record["proof"].is_string() &&
      kProofs.count(record["proof"].get<std::string>()) == 0) {
    problems->push_back(what + ": proof " + record["proof"].dump());
  }
  if (record.contains("action") && record["action"].is_string() &&
      kActions.count(record["action"].get<std::string>()) == 0) {
    problems->push_back(what + ": action " + record["action"].dump());
  }
  // Only the length is checked, 32 characters for an MD5 in hex and 64 below for a SHA-256, not
  // that the characters are hex digits.
  if (record.contains("md5") && record["md5"].is_string() &&
      record["md5"].get<std::string>().size() != 32) {
    problems->push_back(what + ": md5 " + record["md5"].dump());
  }
  if (record.contains("sha256") && record["sha256"].is_string() &&
      record["sha256"].get<std::string>().size() != 64) {
    problems->push_back(what + ": sha256 " + record["sha256"].dump());
  }
}

// Declared ahead because IsError and Is call each other. The recursion ends at once, as IsError
// asks only for kNumberOrNull and kTextOrNull.
bool Is(const json& value, Type type);

bool IsError(const json& value) {
  // Four members are required and "message_b64" is the only possible fifth. The count together
  // with the name checks below rules out unknown members: five members without "message_b64" fail.
  if (!value.is_object() || value.size() < 4 || value.size() > 5) return false;
  const bool companion = value.size() == 5;
  return value.contains("kind") && value["kind"].is_string() &&
         kKinds.count(value["kind"].get<std::string>()) == 1 && value.contains("message") &&
         value["message"].is_string() && value.contains("http_status") &&
         Is(value["http_status"], Type::kNumberOrNull) && value.contains("s3_code") &&
         Is(value["s3_code"], Type::kTextOrNull) &&
         (!companion || (value.contains("message_b64") && value["message_b64"].is_string()));
}

bool Is(const json& value, Type type) {
  switch (type) {
    case Type::kText: return value.is_string();
    // 3 passes but 3.0 does not, since the JSON library holds it as a floating-point number.
    // Negative integers pass.
    case Type::kNumber: return value.is_number_integer();
    case Type::kFlag: return value.is_boolean();
    case Type::kNumberOrNull: return value.is_null() || value.is_number_integer();
    case Type::kTextOrNull: return value.is_null() || value.is_string();
    case Type::kError: return IsError(value);
    case Type::kTexts:
      // An empty list passes.
      if (!value.is_array()) return false;
      for (const json& text : value) {
        if (!text.is_string()) return false;
      }
      return true;
  }
  return false;
}

// A "_b64" companion of a text (a text) or of a list of texts (a list as
// long, of texts and nulls).
bool IsCompanion(const json& value, const json& of) {
  if (of.is_string()) return value.is_string();
  // A text or list that is null has no valid companion, as it is neither a string nor an array.
  // For two reasons, ["eA==", null] passes and ["eA=="] fails on its length.
  if (!of.is_array() || !value.is_array() || value.size() != of.size()) return false;
  for (const json& each : value) {
    if (!each.is_string() && !each.is_null()) return false;
  }
  return true;
}

// The problems of one record, `what` naming it in the messages.
void CheckRecord(const json& record, const std::vector<Field>& fields, bool item,
                 const std::string& what, std::vector<std::string>* problems) {
  std::map<std::string, Type> allowed;
  for (const Field& field : fields) allowed[field.name] = field.type;
  // These names are common to the records and so are left out of Fields(). "error" is allowed but
  // not required here, and a "status" on a summary is reported as an unknown field.
  allowed["type"] = Type::kText;
  allowed["error"] = Type::kError;
  if (item) allowed["status"] = Type::kText;
  for (const auto& [name, value] : record.items()) {
    // The suffix is tested before the table lookup, so companions need no entries of their own.
    // "path_b64" is cut by 4 characters to "path", which must be in the same record; if that base
    // is not in the schema, it is reported on its own turn.
    if (name.ends_with("_b64")) {
      const std::string of = name.substr(0, name.size() - 4);
      if (!record.contains(of) || !IsCompanion(value, record[of])) {
        problems->push_back(what + ": " + name + " is no companion of " + of);
      }
    } else if (allowed.count(name) == 0) {
      problems->push_back(what + ": no field " + name + " in the schema");
    } else if (!Is(value, allowed[name])) {
      problems->push_back(what + ": " + name + " has the wrong type: " + value.dump());
    }
  }
  // The loop above sees only fields that are present, so absent ones need this second pass over
  // the schema.
  for (const Field& field : fields) {
    if (!field.optional && !record.contains(field.name)) {
      problems->push_back(what + ": " + field.name + " missing");
    }
  }
  if (item) {
    // A missing status reads as "", which is not in kStatuses and so is reported.
    const std::string status = record.value("status", "");
    if (kStatuses.count(status) == 0) problems->push_back(what + ": status " + status);
    // Equal truth values are the problem: "ok" with an error gives true == true, and "failed"
    // without one gives false == false.
    if ((status == "ok") == record.contains("error")) {
      problems->push_back(what + ": \"error\" must come exactly unless the status is ok");
    }
  }
}

}  // namespace

std::vector<json> JsonLines(const std::string& out) {
  std::vector<json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a malformed or blank line yields a discarded value that keeps its place
    // in the vector, so line numbers in the messages stay right.
    lines.push_back(json::parse(line, nullptr, /*allow_exceptions=*/false));
  }
  return lines;
}

std::vector<std::string> SchemaProblems(const std::string& program, const std::string& out) {
  std::vector<std::string> problems;
  // getline gives the same lines with or without a final newline, so its absence has to be caught
  // on the raw text. empty() is tested first because back() needs a character. Empty output gets
  // this problem and the next.
  if (out.empty() || out.back() != '\n') problems.push_back("the output does not end a line");
  const std::vector<json> lines = JsonLines(out);
  if (lines.empty()) problems.push_back("no line at all");
  for (size_t i = 0; i < lines.size(); ++i) {
    const json& record = lines[i];
    const std::string what = "line " + std::to_string(i + 1);
    if (!record.is_object()) {
      problems.push_back(what + " is not a JSON object");
      continue;
    }
    const bool last = i + 1 == lines.size();
    const std::string type = record.value("type", "");
    const bool item = type != "summary";
    // An item must not be last and a summary must be: in three lines, a summary at i = 1 is
    // reported, and so is an item at i = 2.
    if (item != !last) problems.push_back(what + ": the summary must be the last line, alone");
    const std::string key = (item ? type : "summary") + ":" + program;
    // A record without a type counts as an item with type "" and ends here. The program must be a
    // key of ItemTypes(), as at() throws for an item line otherwise. With no matching field list
    // there is nothing to compare, so the remaining checks are skipped.
    if ((item && type != ItemTypes().at(program)) || Fields().count(key) == 0) {
      problems.push_back(what + ": type " + type);
      continue;
    }
    // A copy, so that the summary counts can be added without touching the shared table.
    std::vector<Field> fields = Fields().at(key);
    if (!item) {
      for (const char* count : {"ok", "failed", "skipped", "unproven"}) {
        fields.push_back({count, Type::kNumber});
      }
    }
    CheckRecord(record, fields, item, what, &problems);
    CheckValues(record, what, &problems);
    // "bag" gets past the type check only for qrw_validate. A missing verdict reads as "" and is
    // reported here as well as by CheckRecord.
    if (type == "bag" && kVerdicts.count(record.value("verdict", "")) == 0) {
      problems.push_back(what + ": verdict " + record.value("verdict", ""));
    }
    // A missing schema number reads as 0 and so fails too. A change of version must be made here.
    if (!item && record.value("schema", 0) != 1) problems.push_back(what + ": schema version");
  }
  return problems;
}

}  // namespace qrw::testing
