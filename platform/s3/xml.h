// Reading the XML bodies of S3 replies: error documents, bucket listings, the
// start of a multipart upload and the listings of unfinished uploads and of
// their parts. Every reader takes any bytes at all (the
// service's or a hostile peer's) and never fails other than by its result.
#ifndef QRW_PLATFORM_S3_XML_H_
#define QRW_PLATFORM_S3_XML_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/s3/session.h"

namespace qrw::s3 {

// The fields of an <Error> document that the client acts on; any may be
// empty.
struct ErrorReply {
  std::string code;      // "NoSuchKey", "SlowDown", "AuthorizationHeaderMalformed", ...
  std::string message;   // what the service says, for the user
  std::string region;    // the bucket's region, when the service names it
  std::string endpoint;  // where to send instead (a PermanentRedirect)
};

// The error document of a reply, or nothing when the body is not one.
std::optional<ErrorReply> ParseErrorReply(std::string_view body);

// One page of a ListBucketResult; "unreadable bucket listing" otherwise.
// Names (keys, common prefixes, the next marker) come back as the service
// meant them: decoded when the reply says <EncodingType>url</EncodingType>
// (a "%" without two hexadecimal digits after it makes the page
// unreadable), and byte for byte otherwise, carriage returns included.
Result<ListResp> ParseListReply(std::string_view body);

// The UploadId of an InitiateMultipartUploadResult; an error when it has none.
Result<std::string> ParseUploadId(std::string_view body);

// The ETag (with its quotes) of a CompleteMultipartUploadResult, or "".
std::string ParseCompleteEtag(std::string_view body);

// One page of a ListMultipartUploadsResult.
struct UploadsPage {
  std::vector<Upload> uploads;
  bool is_truncated = false;
  std::string next_key_marker;
  std::string next_upload_id_marker;
};
// "unreadable listing of multipart uploads" when it is not one.
Result<UploadsPage> ParseUploadsReply(std::string_view body);

// One page of a ListPartsResult: each part's number, ETag and size, and
// the upload and key it names ("" when it names none).
struct PartsPage {
  std::vector<Part> parts;
  bool is_truncated = false;
  int next_part_number_marker = 0;
  std::string upload_id;
  std::string key;
};
// "unreadable listing of stored parts" when it is not one, or when a part
// has no number or size that can be read.
Result<PartsPage> ParsePartsReply(std::string_view body);

}  // namespace qrw::s3

#endif  // QRW_PLATFORM_S3_XML_H_
