// A page of a bucket listing as the service gives it (ParseListReply in
// xml.h reads one, Bucket::List in session.h asks for one).
//
// An entry's fields bear the names of the elements of a listing's
// <Contents> (<Key>, <LastModified>, ...): the storage layer hands entries
// on to its callers as they are (qrw::S3Key in core/storage/s3client.h).
#ifndef QRW_PLATFORM_S3_LISTING_H_
#define QRW_PLATFORM_S3_LISTING_H_

#include <cstdint>
#include <string>
#include <vector>

namespace qrw::s3 {

struct Owner {
  std::string ID;
  std::string DisplayName;
};

// One entry of a listing, as the service lists it.
struct ListEntry {
  std::string Key;
  std::string LastModified;  // the service's timestamp as listed
  int64_t Size = 0;
  std::string ETag;  // exactly as listed, double quotes included
  std::string StorageClass;
  s3::Owner Owner;
};

// One page of a listing.
struct ListResp {
  std::vector<ListEntry> contents;
  std::vector<std::string> common_prefixes;
  bool is_truncated = false;
  std::string next_marker;  // when the service gives one
};

}  // namespace qrw::s3

#endif  // QRW_PLATFORM_S3_LISTING_H_
