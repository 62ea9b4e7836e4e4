// An ETag's two written forms.
#include "platform/s3/etag.h"

#include <string>

namespace qrw::s3 {

std::string BareEtag(const std::string& etag) {
  std::string bare = etag;
  std::erase(bare, '"');
  return bare;
}

std::string QuotedEtag(const std::string& etag) { return "\"" + BareEtag(etag) + "\""; }

}  // namespace qrw::s3
