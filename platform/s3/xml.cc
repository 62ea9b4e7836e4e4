#include "platform/s3/xml.h"

#include <cstdlib>
#include <pugixml.hpp>

namespace qrw::s3 {
namespace {

bool Load(pugi::xml_document& doc, std::string_view body) {
  return !body.empty() && doc.load_buffer(body.data(), body.size());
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

}  // namespace qrw::s3
