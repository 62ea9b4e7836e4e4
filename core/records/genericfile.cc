/*
 * Turns the record of a preserved file into two JSON shapes and answers lookups on its identifier,
 * URI and lists. Both shapes pass the checksum list through one helper, which relies on the
 * to_json overload of the element type. The lookups parse or scan the fields afresh on each call,
 * so they follow later changes to them. No method here changes the record.
 */
#include "core/records/genericfile.h"

#include <exception>
#include <string_view>

#include "platform/strformat.h"
#include "platform/strings.h"

namespace qrw {
namespace {

using OrderedJson = nlohmann::ordered_json;

// A list of references as a JSON array, null entries as null; an empty
// (absent) list as null.
template <typename T>
OrderedJson ListToJson(const std::vector<std::shared_ptr<T>>& list) {
  if (list.empty()) return nullptr;
  OrderedJson array = OrderedJson::array();
  for (const auto& entry : list) {
    if (entry) {
      // Dereferenced so that the element's own to_json builds the object.
      array.push_back(*entry);
    } else {
      array.push_back(nullptr);
    }
  }
  return array;
}

Error InvalidIdentifier(const std::string& identifier) {
  return Errorf("GenericFile identifier '%s' is not valid", identifier);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ChecksumAttribute& c) {
  j = nlohmann::ordered_json::object();
  j["algorithm"] = c.Algorithm;
  j["datetime"] = c.DateTime.ToRFC3339();
  j["digest"] = c.Digest;
}

Result<std::string> GenericFile::SerializeForPellam() const {
  // The encoder refuses times whose year RFC 3339 cannot write.
  for (const Timestamp* t : {&Created, &Modified}) {
    if (Error err = t->CheckRFC3339Year(); err.failed()) return err;
  }
  for (const auto& checksum : ChecksumAttributes) {
    // A null entry is written as null and has no time to check.
    if (!checksum) continue;
    if (Error err = checksum->DateTime.CheckRFC3339Year(); err.failed()) return err;
  }
  try {
    // Members in byte-wise sorted order of their keys.
    OrderedJson j = OrderedJson::object();
    j["checksum_attributes"] = ListToJson(ChecksumAttributes);
    j["created"] = Created.ToRFC3339();
    j["file_format"] = Format;
    j["identifier"] = Identifier;
    j["modified"] = Modified.ToRFC3339();
    j["size"] = Size;
    j["uri"] = URI;
    // dump() throws on text that is not UTF-8; the handler below turns that into the returned
    // error.
    return j.dump();
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

std::map<std::string, nlohmann::ordered_json> GenericFile::ToMapForBulkSave() const {
  std::map<std::string, OrderedJson> m;
  m["identifier"] = Identifier;
  m["file_format"] = Format;
  m["uri"] = URI;
  m["size"] = Size;
  m["created"] = Created.ToRFC3339();
  m["modified"] = Modified.ToRFC3339();
  // The same list goes under "checksum_attributes" in SerializeForPellam; the two keys are not
  // interchangeable.
  m["checksum"] = ListToJson(ChecksumAttributes);
  m["premisEvents"] = ListToJson(Events);
  return m;
}

Result<std::string> GenericFile::OriginalPath() const {
  constexpr std::string_view kData = "/data/";
  size_t pos = Identifier.find(kData);
  if (pos == std::string::npos) return InvalidIdentifier(Identifier);
  // With "inst/bag/data/a/data/b.txt" the match is at 8, the rest starts at 14, and the result is
  // "data/a/data/b.txt".
  return Sprintf("data/%s", std::string_view(Identifier).substr(pos + kData.size()));
}

Result<std::string> GenericFile::InstitutionId() const {
  std::vector<std::string_view> pieces = SplitAll(Identifier, '/');
  // An identifier without a bag piece is refused even though only the first piece is wanted.
  if (pieces.size() < 2) return InvalidIdentifier(Identifier);
  return std::string(pieces[0]);
}

Result<std::string> GenericFile::BagName() const {
  std::vector<std::string_view> pieces = SplitAll(Identifier, '/');
  if (pieces.size() < 2) return InvalidIdentifier(Identifier);
  return std::string(pieces[1]);
}

std::shared_ptr<ChecksumAttribute> GenericFile::GetChecksum(const std::string& algorithm) const {
  for (const auto& checksum : ChecksumAttributes) {
    // Hands out the shared entry itself, so a change made through it shows in this record.
    if (checksum && checksum->Algorithm == algorithm) return checksum;
  }
  return nullptr;
}

std::vector<PremisEvent> GenericFile::FindEventsByType(const std::string& eventType) const {
  std::vector<PremisEvent> found;
  for (const auto& event : Events) {
    // Copied by value, so changing a result leaves the record's event alone.
    if (event && event->EventType == eventType) found.push_back(*event);
  }
  return found;
}

Result<std::string> GenericFile::PreservationStorageFileName() const {
  size_t pos = URI.rfind('/');
  if (pos == std::string::npos) {
    return Error::New(
        "Cannot get preservation storage file name because GenericFile has an invalid URI");
  }
  // For a URI ending in "/", pos + 1 equals the length, which substr accepts, giving an empty
  // name.
  return URI.substr(pos + 1);
}

}  // namespace qrw
