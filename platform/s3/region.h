// Regions of Amazon S3: which region a request is signed for and, on the
// service's own endpoint, which host it goes to.
//
//   - The signing region is AWS_REGION, else AWS_DEFAULT_REGION, else
//     "us-east-1" (the conventions of the AWS tools).
//   - On the default endpoint a region has its own host,
//     https://s3.REGION.amazonaws.com (us-east-1 keeps the global one).
//   - A bucket may live in another region than the one configured. The
//     service then refuses the request and names the bucket's region: a 301
//     PermanentRedirect, a 400 AuthorizationHeaderMalformed ("expecting
//     'eu-west-1'"), or an x-amz-bucket-region header. BucketRegions learns
//     that region, so the request can be signed again for it, and remembers
//     it for the rest of the run.
//
// A region taken from a reply must be a plain region name (lower-case
// letters, digits and "-"): it goes into a host name, and a reply must not be
// able to send requests (and their credentials) to any other host.
#ifndef QRW_PLATFORM_S3_REGION_H_
#define QRW_PLATFORM_S3_REGION_H_

#include <map>
#include <string>

#include "platform/s3/transport.h"

namespace qrw::s3 {

inline constexpr char kDefaultRegion[] = "us-east-1";

// AWS_REGION, else AWS_DEFAULT_REGION, else "us-east-1" (empty values count
// as unset).
std::string RegionFromEnvironment();

// True for a plain region name such as "eu-west-1".
bool IsRegionName(const std::string& text);

// The host of the region on the default endpoint: "s3.REGION.amazonaws.com",
// or "s3.amazonaws.com" for us-east-1.
std::string RegionalHost(const std::string& region);

// The bucket's own region as a refused reply names it, or "" when the reply
// is no wrong-region refusal (or names no plain region).
std::string BucketRegionFromReply(const Response& reply);

// The region of each bucket this run has met, for signing its requests.
class BucketRegions {
 public:
  explicit BucketRegions(std::string configured) : configured_(std::move(configured)) {}

  // The region to sign the bucket's requests for: the one learnt, else the
  // configured one.
  const std::string& For(const std::string& bucket) const;

  // Learns the bucket's region from a refused reply. True when the reply
  // names a region other than the one the request was signed for, so that
  // one repeat signed for the new region may succeed.
  bool Learn(const std::string& bucket, const Response& reply);

 private:
  std::string configured_;
  std::map<std::string, std::string> learnt_;
};

}  // namespace qrw::s3

#endif  // QRW_PLATFORM_S3_REGION_H_
