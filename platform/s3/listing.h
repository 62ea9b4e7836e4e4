// A page of a bucket listing as the service gives it (ParseListReply in
// xml.h reads one, Bucket::List in session.h asks for one).
#ifndef QRW_PLATFORM_S3_LISTING_H_
#define QRW_PLATFORM_S3_LISTING_H_

#include <cstdint>
#include <string>
#include <vector>

namespace qrw::s3 {

struct Owner {
  std::string id;
  std::string display_name;
};

// One entry of a listing, as the service lists it.
struct Key {
  std::string key;
  std::string last_modified;
  int64_t size = 0;
  std::string etag;  // with its double quotes
  std::string storage_class;
  Owner owner;
};

// One page of a listing.
struct ListResp {
  std::vector<Key> contents;
  std::vector<std::string> common_prefixes;
  bool is_truncated = false;
  std::string next_marker;  // when the service gives one
};

}  // namespace qrw::s3

#endif  // QRW_PLATFORM_S3_LISTING_H_
