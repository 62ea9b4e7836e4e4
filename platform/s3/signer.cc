/*
 * Signs S3 requests in place under Signature Version 2 or Version 4. SignV2 and SignV4 each append
 * date headers and an optional session token, reduce the request to a canonical text, run a keyed
 * hash over it and append the result as Authorization. The small public builders in between are
 * pure functions of their arguments, so each intermediate string can be checked alone. The order
 * inside the two entry points matters: a header appended after the canonical text is built is not
 * covered by the signature.
 */
#include "platform/s3/signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "platform/strings.h"

namespace qrw::s3 {
namespace {

// Trims surrounding blanks and turns every run of spaces into one space.
std::string CanonicalValue(std::string_view value) {
  size_t begin = value.find_first_not_of(" \t");
  // A value made only of blanks ends here; otherwise substr would be given npos as its start and
  // throw.
  if (begin == std::string_view::npos) {
    return "";
  }
  size_t end = value.find_last_not_of(" \t");
  std::string out;
  for (char c : value.substr(begin, end - begin + 1)) {
    // Only spaces collapse: "a   b" becomes "a b", while a tab inside the value is kept as it is.
    if (c == ' ' && !out.empty() && out.back() == ' ') {
      continue;
    }
    out += c;
  }
  return out;
}

// Headers by lower-cased name in sorted order, repeated names' values joined
// by ",".
std::map<std::string, std::string> SortedHeaders(const HeaderList& headers) {
  std::map<std::string, std::string> sorted;
  for (const auto& [name, value] : headers) {
    // Lower-casing before the lookup is what lets "X-Amz-Meta-A" and "x-amz-meta-a" share one
    // slot. Values join in request order, so 1 then 2 gives "1,2", and the map's byte order
    // supplies the sorting both signature versions need.
    std::string& slot = sorted[AsciiLower(name)];
    if (!slot.empty()) {
      slot += ",";
    }
    slot += CanonicalValue(value);
  }
  return sorted;
}

// Returns the first match exactly as stored, without the trimming or joining of SortedHeaders.
// Only the stored name is lower-cased, so callers must pass a lower-case name. A missing header
// and an empty one both give "".
std::string HeaderValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (AsciiLower(n) == name) {
      return v;
    }
  }
  return "";
}

bool HasHeader(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return AsciiLower(h.first) == name; });
}

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The buffer fits the largest digest OpenSSL supports; len reports the real size, 20 bytes for
  // SHA-1 and 32 for SHA-256. The result is raw binary and may contain zero bytes, so it must be
  // handled by length and not as a C string.
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::tm Utc(std::time_t t) {
  std::tm tm{};
  // gmtime_r fills a caller-owned struct, so concurrent signers do not share the static buffer
  // that gmtime uses.
  gmtime_r(&t, &tm);
  return tm;
}

// The token goes among the signed headers, so it is added before signing.
void AddSessionToken(SignableRequest& request, const Credentials& credentials) {
  // Temporary credentials carry a token and permanent ones leave it empty. A token header already
  // in the request is kept, since a second one would be joined to it with a comma in the canonical
  // headers.
  if (!credentials.session_token.empty() && !HasHeader(request.headers, kSecurityTokenHeader)) {
    request.headers.emplace_back(kSecurityTokenHeader, credentials.session_token);
  }
}

}  // namespace

// Percent-encodes every byte outside the unreserved set, with upper-case hex digits. "a b/c"
// becomes "a%20b%2Fc", or "a%20b/c" with keep_slash, which suits paths where the slash separates
// segments.
std::string UriEncode(std::string_view text, bool keep_slash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // char may be signed, and a byte such as 0xE9 would then shift to a negative table index; as
    // unsigned it gives "%E9".
    unsigned char c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string HexOf(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Sha256Bytes(std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  return Hmac(EVP_sha256(), key, data);
}

std::string HmacSha1(std::string_view key, std::string_view data) {
  return Hmac(EVP_sha1(), key, data);
}

std::string Base64(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters per started group of three bytes plus a terminating
  // NUL, hence the extra byte. A 20-byte SHA-1 result needs 4 * 7 + 1 = 29, and the resize to n =
  // 28 drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// ---- Signature Version 2 ----

std::string HttpDate(std::time_t t) {
  // Fixed English names keep the date independent of the process locale. Time 0 gives "Thu, 01 Jan
  // 1970 00:00:00 GMT".
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = Utc(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::string CanonicalAmzHeadersV2(const HeaderList& headers) {
  std::string out;
  for (const auto& [name, value] : SortedHeaders(headers)) {
    if (name.rfind("x-amz-", 0) == 0) {
      out += name + ":" + value + "\n";
    }
  }
  return out;
}

std::string CanonicalResourceV2(const std::string& path, const QueryList& query) {
  static const std::set<std::string> kSubResources = {
      "acl",       "cors",         "delete",    "lifecycle",     "location",   "logging",
      "notification", "partNumber", "policy",   "requestPayment", "restore",  "tagging",
      "torrent",   "uploadId",     "uploads",   "versionId",     "versioning", "versions",
      "website"};
  std::vector<std::string> parts;
  for (const auto& [name, value] : query) {
    // Only these parameters take part in a V2 signature, and the match is case-sensitive. For path
    // "/b/k" with uploadId=7, prefix=x and partNumber=2, the result is
    // "/b/k?partNumber=2&uploadId=7". A parameter without a value is written without "=".
    if (kSubResources.count(name) != 0) {
      parts.push_back(value.empty() ? name : name + "=" + value);
    }
  }
  std::sort(parts.begin(), parts.end());
  std::string out = path;
  for (size_t i = 0; i < parts.size(); ++i) {
    out += (i == 0 ? "?" : "&") + parts[i];
  }
  return out;
}

std::string StringToSignV2(const std::string& method, const std::string& content_md5,
                           const std::string& content_type, const std::string& date,
                           const std::string& canonical_amz_headers,
                           const std::string& canonical_resource) {
  // An absent MD5 or content type still leaves its empty line, because fields are recognised by
  // position. No separator follows the amz headers, as each of their lines already ends in a
  // newline.
  return method + "\n" + content_md5 + "\n" + content_type + "\n" + date + "\n" +
         canonical_amz_headers + canonical_resource;
}

std::string SignatureV2(const std::string& secret_key, const std::string& string_to_sign) {
  return Base64(HmacSha1(secret_key, string_to_sign));
}

void SignV2(SignableRequest& request, const Credentials& credentials, std::time_t now) {
  std::string date = HttpDate(now);
  request.headers.emplace_back("Date", date);
  request.headers.emplace_back("x-amz-date", date);
  AddSessionToken(request, credentials);
  // The date slot is passed empty because x-amz-date, added above, already brings the time in
  // through the amz headers. Both that header and the token must therefore be appended before this
  // call.
  std::string to_sign = StringToSignV2(
      request.method, HeaderValue(request.headers, "content-md5"),
      HeaderValue(request.headers, "content-type"), "",
      CanonicalAmzHeadersV2(request.headers), CanonicalResourceV2(request.path, request.query));
  request.headers.emplace_back(
      "Authorization",
      "AWS " + credentials.access_key + ":" + SignatureV2(credentials.secret_key, to_sign));
}

// ---- Signature Version 4 ----

std::string AmzDate(std::time_t t) {
  std::tm tm = Utc(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Cut from AmzDate so that the day in the scope always agrees with the full timestamp:
// "19700101T000000Z" gives "19700101".
std::string AmzDay(std::time_t t) { return AmzDate(t).substr(0, 8); }

std::string CanonicalQueryStringV4(const QueryList& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  for (const auto& [name, value] : query) {
    encoded.emplace_back(UriEncode(name, false), UriEncode(value, false));
  }
  // Sorting follows encoding because the order is defined on the encoded text. Pairs compare by
  // name first, so "a" precedes "a-b"; sorting the joined strings would reverse them, as "-" is
  // below "=". A parameter with no value keeps its "=", as in "uploads=".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) {
      out += "&";
    }
    out += name + "=" + value;
  }
  return out;
}

std::string CanonicalHeadersV4(const HeaderList& headers) {
  std::string out;
  for (const auto& [name, value] : SortedHeaders(headers)) {
    out += name + ":" + value + "\n";
  }
  return out;
}

std::string SignedHeadersV4(const HeaderList& headers) {
  std::string out;
  // Walks the same SortedHeaders result as CanonicalHeadersV4, so the list of names matches the
  // header lines in content and order.
  for (const auto& entry : SortedHeaders(headers)) {
    if (!out.empty()) {
      out += ";";
    }
    out += entry.first;
  }
  return out;
}

std::string CanonicalRequestV4(const std::string& method, const std::string& canonical_uri,
                               const std::string& canonical_query,
                               const std::string& canonical_headers,
                               const std::string& signed_headers,
                               const std::string& hashed_payload) {
  // The canonical headers already end in a newline, so the one added after them produces the blank
  // line the format requires.
  return method + "\n" + canonical_uri + "\n" + canonical_query + "\n" + canonical_headers +
         "\n" + signed_headers + "\n" + hashed_payload;
}

std::string CredentialScopeV4(const std::string& day, const std::string& region,
                              const std::string& service) {
  return day + "/" + region + "/" + service + "/aws4_request";
}

std::string StringToSignV4(const std::string& amz_date, const std::string& scope,
                           const std::string& canonical_request) {
  return "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" +
         HexOf(Sha256Bytes(canonical_request));
}

std::string SigningKeyV4(const std::string& secret_key, const std::string& day,
                         const std::string& region, const std::string& service) {
  // Each step's raw 32-byte output, not its hex form, keys the next one. The final key depends on
  // day, region and service but not on the request.
  std::string date_key = HmacSha256("AWS4" + secret_key, day);
  std::string region_key = HmacSha256(date_key, region);
  std::string service_key = HmacSha256(region_key, service);
  return HmacSha256(service_key, "aws4_request");
}

std::string SignatureV4(const std::string& signing_key, const std::string& string_to_sign) {
  return HexOf(HmacSha256(signing_key, string_to_sign));
}

std::string AuthorizationV4(const std::string& access_key, const std::string& scope,
                            const std::string& signed_headers, const std::string& signature) {
  return "AWS4-HMAC-SHA256 Credential=" + access_key + "/" + scope +
         ",SignedHeaders=" + signed_headers + ",Signature=" + signature;
}

void SignV4(SignableRequest& request, const Credentials& credentials, const std::string& region,
            std::time_t now) {
  const std::string service = "s3";
  std::string amz_date = AmzDate(now);
  std::string day = AmzDay(now);
  request.headers.emplace_back("x-amz-date", amz_date);
  if (!HasHeader(request.headers, "x-amz-content-sha256")) {
    // The body is not hashed here. A caller that wants it covered sets this header to the payload
    // hash beforehand; the same value then ends the canonical request.
    request.headers.emplace_back("x-amz-content-sha256", kUnsignedPayload);
  }
  AddSessionToken(request, credentials);
  // Every header present at this point is signed, so those the service requires, such as Host,
  // must be in the request before the call. The path is used as given and has to be in its encoded
  // form already.
  std::string signed_headers = SignedHeadersV4(request.headers);
  std::string canonical = CanonicalRequestV4(
      request.method, request.path, CanonicalQueryStringV4(request.query),
      CanonicalHeadersV4(request.headers), signed_headers,
      HeaderValue(request.headers, "x-amz-content-sha256"));
  std::string scope = CredentialScopeV4(day, region, service);
  std::string signature = SignatureV4(SigningKeyV4(credentials.secret_key, day, region, service),
                                      StringToSignV4(amz_date, scope, canonical));
  // Appended last, since the signature cannot cover the header that carries it. Signing the same
  // request again would include this header and a doubled x-amz-date, so each request is signed
  // once.
  request.headers.emplace_back("Authorization",
                               AuthorizationV4(credentials.access_key, scope, signed_headers,
                                               signature));
}

}  // namespace qrw::s3
