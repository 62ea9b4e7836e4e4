#include "platform/s3/xml.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <pugixml.hpp>

namespace qrw::s3 {
namespace {

bool Load(pugi::xml_document& doc, std::string_view body) {
  return !body.empty() && doc.load_buffer(body.data(), body.size());
}

// A whole decimal number of at least `min`, or nothing.
std::optional<int64_t> Number(const char* text, int64_t min) {
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || n < min) {
    return std::nullopt;
  }
  return n;
}

}  // namespace

std::optional<ErrorReply> ParseErrorReply(std::string_view body) {
  pugi::xml_document doc;
  pugi::xml_node error;
  if (!Load(doc, body) || !(error = doc.child("Error"))) {
    return std::nullopt;
  }
  return ErrorReply{error.child_value("Code"), error.child_value("Message"),
                    error.child_value("Region"), error.child_value("Endpoint")};
}

Result<ListResp> ParseListReply(std::string_view body) {
  pugi::xml_document doc;
  pugi::xml_node result;
  if (!Load(doc, body) || !(result = doc.child("ListBucketResult"))) {
    return Error::New("unreadable bucket listing");
  }
  ListResp page;
  page.is_truncated = std::string_view(result.child_value("IsTruncated")) == "true";
  page.next_marker = result.child_value("NextMarker");
  for (pugi::xml_node c : result.children("Contents")) {
    Key k;
    k.key = c.child_value("Key");
    k.last_modified = c.child_value("LastModified");
    k.size = std::strtoll(c.child_value("Size"), nullptr, 10);
    k.etag = c.child_value("ETag");
    k.storage_class = c.child_value("StorageClass");
    k.owner.id = c.child("Owner").child_value("ID");
    k.owner.display_name = c.child("Owner").child_value("DisplayName");
    page.contents.push_back(std::move(k));
  }
  for (pugi::xml_node p : result.children("CommonPrefixes")) {
    page.common_prefixes.emplace_back(p.child_value("Prefix"));
  }
  return page;
}

Result<std::string> ParseUploadId(std::string_view body) {
  pugi::xml_document doc;
  std::string upload_id;
  if (Load(doc, body)) {
    upload_id = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
  }
  if (upload_id.empty()) {
    return Error::New("the service returned no multipart upload id");
  }
  return upload_id;
}

std::string ParseCompleteEtag(std::string_view body) {
  pugi::xml_document doc;
  if (!Load(doc, body)) {
    return "";
  }
  return doc.child("CompleteMultipartUploadResult").child_value("ETag");
}

Result<UploadsPage> ParseUploadsReply(std::string_view body) {
  pugi::xml_document doc;
  pugi::xml_node result;
  if (!Load(doc, body) || !(result = doc.child("ListMultipartUploadsResult"))) {
    return Error::New("unreadable listing of multipart uploads");
  }
  UploadsPage page;
  page.is_truncated = std::string_view(result.child_value("IsTruncated")) == "true";
  page.next_key_marker = result.child_value("NextKeyMarker");
  page.next_upload_id_marker = result.child_value("NextUploadIdMarker");
  for (pugi::xml_node u : result.children("Upload")) {
    page.uploads.push_back(
        Upload{u.child_value("Key"), u.child_value("UploadId"), u.child_value("Initiated")});
  }
  return page;
}

Result<PartsPage> ParsePartsReply(std::string_view body) {
  const Error unreadable = Error::New("unreadable listing of stored parts");
  pugi::xml_document doc;
  pugi::xml_node result;
  // Some S3 emulations name the document ListPartsResponse.
  if (!Load(doc, body) ||
      !((result = doc.child("ListPartsResult")) || (result = doc.child("ListPartsResponse")))) {
    return unreadable;
  }
  PartsPage page;
  page.is_truncated = std::string_view(result.child_value("IsTruncated")) == "true";
  page.upload_id = result.child_value("UploadId");
  page.key = result.child_value("Key");
  if (page.is_truncated) {
    std::optional<int64_t> next = Number(result.child_value("NextPartNumberMarker"), 1);
    if (!next || *next > 10000) {
      return unreadable;
    }
    page.next_part_number_marker = static_cast<int>(*next);
  }
  for (pugi::xml_node p : result.children("Part")) {
    std::optional<int64_t> number = Number(p.child_value("PartNumber"), 1);
    std::optional<int64_t> size = Number(p.child_value("Size"), 0);
    if (!number || *number > 10000 || !size) {
      return unreadable;
    }
    page.parts.push_back(Part{static_cast<int>(*number), p.child_value("ETag"), *size});
  }
  return page;
}

}  // namespace qrw::s3
