/*
 * Turns the XML of S3 replies into plain structs and strings. A reader loads the body through Load
 * into a pugi document of its own, looks up the root element by name and copies the texts it wants
 * out, so a result does not depend on the document, which is gone when the reader returns. An
 * absent element reads as "" and not as a failure, so a field is required only where a reader
 * tests it. The readers share no state and can be called in any order.
 */
#include "platform/s3/xml.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <pugixml.hpp>

namespace qrw::s3 {
namespace {

// Texts are taken byte for byte: a carriage return in a key stays one (the
// XML rule would make it a line feed), and a key that is all blanks keeps
// them.
bool Load(pugi::xml_document& doc, std::string_view body) {
  // By default the parser drops texts that are all blanks. parse_ws_pcdata_single keeps such a
  // text where it is the only child of its element, so a blank key survives while the indentation
  // between elements is still dropped.
  constexpr unsigned kOptions =
      (pugi::parse_default | pugi::parse_ws_pcdata_single) & ~pugi::parse_eol;
  // The parse result converts to true only when the whole body parsed, so a body cut off inside an
  // element counts as unreadable.
  return !body.empty() && doc.load_buffer(body.data(), body.size(), kOptions);
}

// Gives 0 to 15, or -1 for any other character; 'b' gives 'b' - 'a' + 10 = 11.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A name of a listing sent with encoding-type=url: "%XX" is the byte XX and
// "+" a blank (Amazon S3 writes blanks so; a "+" itself comes as "%2B").
// Nothing for a "%" that no two hexadecimal digits follow.
std::optional<std::string> UrlDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else if (i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, the byte '/'. Two characters are skipped here and the third
      // by the loop's own step. The bound i + 2 < size lets a "%XX" end the text but turns a final
      // "%2" away.
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// A whole decimal number of at least `min`, or nothing.
std::optional<int64_t> Number(const char* text, int64_t min) {
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an old ERANGE would make a good number
  // look bad.
  errno = 0;
  long long n = std::strtoll(text, &end, 10);
  // The first test catches "", which is what an absent element reads as; the second catches
  // trailing characters, as in "12x".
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
  const Error unreadable = Error::New("unreadable bucket listing");
  pugi::xml_document doc;
  pugi::xml_node result;
  if (!Load(doc, body) || !(result = doc.child("ListBucketResult"))) {
    return unreadable;
  }
  // A service that took encoding-type=url says so; one that did not sends
  // the names as they are.
  const bool encoded = std::string_view(result.child_value("EncodingType")) == "url";
  // Cleared by the first name that cannot be decoded and never set again. The lambda returns ""
  // for such a name so that the loops need no error path; the single test after them then discards
  // the whole page.
  bool readable = true;
  auto name = [&](const char* text) {
    std::optional<std::string> decoded = encoded ? UrlDecoded(text) : std::string(text);
    readable = readable && decoded.has_value();
    return decoded.value_or("");
  };
  ListResp page;
  page.is_truncated = std::string_view(result.child_value("IsTruncated")) == "true";
  page.next_marker = name(result.child_value("NextMarker"));
  for (pugi::xml_node c : result.children("Contents")) {
    Key k;
    k.key = name(c.child_value("Key"));
    k.last_modified = c.child_value("LastModified");
    k.size = std::strtoll(c.child_value("Size"), nullptr, 10);
    k.etag = c.child_value("ETag");
    k.storage_class = c.child_value("StorageClass");
    // Without an <Owner> the lookup gives a null node, whose child values are "", so no test is
    // needed.
    k.owner.id = c.child("Owner").child_value("ID");
    k.owner.display_name = c.child("Owner").child_value("DisplayName");
    page.contents.push_back(std::move(k));
  }
  for (pugi::xml_node p : result.children("CommonPrefixes")) {
    page.common_prefixes.push_back(name(p.child_value("Prefix")));
  }
  if (!readable) {
    return unreadable;
  }
  return page;
}

Result<std::string> ParseUploadId(std::string_view body) {
  pugi::xml_document doc;
  std::string upload_id;
  // A body that does not parse, another root element and an absent or empty UploadId all leave the
  // string empty, and so end in the same error.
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
  // Keys and markers are taken here as the XML gives them, without the url decoding of
  // ParseListReply.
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
  // The marker is needed only to ask for the next page: a truncated page without a usable one is
  // refused, while on a last page it is not looked at and stays 0.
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
    // S3 part numbers run from 1 to 10000, which also makes the cast to int lossless. A size of 0
    // is accepted.
    if (!number || *number > 10000 || !size) {
      return unreadable;
    }
    page.parts.push_back(Part{static_cast<int>(*number), p.child_value("ETag"), *size});
  }
  return page;
}

}  // namespace qrw::s3
