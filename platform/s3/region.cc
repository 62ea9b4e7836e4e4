/*
 * Decides which region a bucket's requests go to and which host serves that region. The starting
 * value comes from the environment; after that, BucketRegions corrects it per bucket from the
 * service's replies. Learn passes a reply to BucketRegionFromReply, which looks in a header first
 * and then in the error body, and stores a result that differs from what For gives. An empty
 * string means "no region found" throughout the parsing helpers.
 */
#include "platform/environment.h"
#include "platform/s3/region.h"

#include <optional>
#include <string_view>
#include <vector>

#include "platform/s3/xml.h"

namespace qrw::s3 {
namespace {

constexpr std::string_view kServiceDomain = ".amazonaws.com";

// The region in a redirect's endpoint host: "bucket.s3.eu-west-1.amazonaws.com",
// "s3.eu-west-1.amazonaws.com", the older "s3-eu-west-1.amazonaws.com", or
// the global "bucket.s3.amazonaws.com" (us-east-1).
std::string RegionOfHost(std::string_view host) {
  if (!host.ends_with(kServiceDomain)) {
    return "";
  }
  host.remove_suffix(kServiceDomain.size());
  std::vector<std::string_view> labels;
  // Splits the rest at its dots: "bucket.s3.eu-west-1" gives "bucket", "s3" and "eu-west-1". The
  // last label has no dot after it, and substr with npos takes all that remains.
  for (size_t start = 0;;) {
    size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  for (size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] == "s3") {
      // The region is the label after "s3"; when "s3" comes last, as in "bucket.s3", the host is
      // the global one.
      return i + 1 < labels.size() ? std::string(labels[i + 1]) : kDefaultRegion;
    }
    if (labels[i].starts_with("s3-")) {
      return std::string(labels[i].substr(3));
    }
  }
  return "";
}

// "... the region 'us-east-1' is wrong; expecting 'eu-west-1'".
std::string RegionOfMessage(std::string_view message) {
  constexpr std::string_view kExpecting = "expecting '";
  size_t at = message.find(kExpecting);
  if (at == std::string_view::npos) {
    return "";
  }
  at += kExpecting.size();
  size_t end = message.find('\'', at);
  // Without a closing quote the message may have been cut, so a partial name is not returned.
  return end == std::string_view::npos ? "" : std::string(message.substr(at, end - at));
}

std::string RegionOfBody(const std::string& body) {
  std::optional<ErrorReply> error = ParseErrorReply(body);
  if (!error) {
    return "";
  }
  // Each error code has its own fallback when the reply names no region outright: the message text
  // for a malformed authorization header, the endpoint host for a redirect.
  if (error->code == "AuthorizationHeaderMalformed") {
    return error->region.empty() ? RegionOfMessage(error->message) : error->region;
  }
  if (error->code == "PermanentRedirect" || error->code == "TemporaryRedirect") {
    return error->region.empty() ? RegionOfHost(error->endpoint) : error->region;
  }
  return "";
}

}  // namespace

std::string RegionFromEnvironment() {
  FirstSetting region = FirstSetInEnvironment({"AWS_REGION", "AWS_DEFAULT_REGION"});
  return region.name != nullptr ? region.value : kDefaultRegion;
}

bool IsRegionName(const std::string& text) {
  // RegionalHost puts the region into a host name, so a dot, slash or space has to be refused
  // here: it would change which host is meant.
  if (text.empty() || text.size() > 64 || text.front() == '-' || text.back() == '-') {
    return false;
  }
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return false;
    }
  }
  return true;
}

std::string RegionalHost(const std::string& region) {
  if (region == kDefaultRegion) {
    return "s3.amazonaws.com";
  }
  return "s3." + region + ".amazonaws.com";
}

std::string BucketRegionFromReply(const Response& reply) {
  if (reply.status != 301 && reply.status != 307 && reply.status != 400) {
    return "";
  }
  std::string region = reply.Header("X-Amz-Bucket-Region");
  if (region.empty()) {
    region = RegionOfBody(reply.body);
  }
  // Header and body both end up in this check, so text that is no region name counts as none
  // found.
  return IsRegionName(region) ? region : "";
}

// The result refers to stored state: a later Learn for the same bucket can change the string
// behind it.
const std::string& BucketRegions::For(const std::string& bucket) const {
  auto it = learnt_.find(bucket);
  return it == learnt_.end() ? configured_ : it->second;
}

bool BucketRegions::Learn(const std::string& bucket, const Response& reply) {
  std::string region = BucketRegionFromReply(reply);
  // True means that For now answers differently. With "us-east-1" configured, a reply naming
  // "eu-west-1" gives true once; the same reply again gives false.
  if (region.empty() || region == For(bucket)) {
    return false;
  }
  learnt_[bucket] = region;
  return true;
}

}  // namespace qrw::s3
