// Request signing for the S3 REST interface.
//
// Two schemes:
//   - Signature Version 4 (AWS4-HMAC-SHA256), the default: every header the
//     request sends is signed, and bodies are sent as UNSIGNED-PAYLOAD.
//   - Signature Version 2 (HMAC-SHA1), for older endpoints: a Date header and
//     "Authorization: AWS <access key id>:<signature>".
//
// Each step of each algorithm is one function below, with its formula, so
// that every step can be checked against the published examples.
#ifndef QRW_PLATFORM_S3_SIGNER_H_
#define QRW_PLATFORM_S3_SIGNER_H_

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qrw::s3 {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using QueryList = std::vector<std::pair<std::string, std::string>>;

// What a signer needs of a request. `path` is the URI-encoded path exactly
// as sent; `query` holds the decoded parameter names and values.
struct SignableRequest {
  std::string method;
  std::string path;
  QueryList query;
  HeaderList headers;  // names in any case, as sent
};

struct Credentials {
  std::string access_key;
  std::string secret_key;
  // Temporary credentials (an assumed role, SSO) come with a session token,
  // sent and signed as "x-amz-security-token" in both versions.
  std::string session_token = {};
};

inline constexpr char kSecurityTokenHeader[] = "x-amz-security-token";

// URI-encodes every byte except the unreserved characters A-Z a-z 0-9 - _ . ~
// (and "/" when `keep_slash`), with upper-case hex digits.
std::string UriEncode(std::string_view text, bool keep_slash);

// Lower-case hex of the bytes.
std::string HexOf(std::string_view bytes);
// SHA-256 of the text, as raw bytes.
std::string Sha256Bytes(std::string_view text);
// HMAC-SHA256(key, data) and HMAC-SHA1(key, data), as raw bytes.
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HmacSha1(std::string_view key, std::string_view data);
std::string Base64(std::string_view bytes);

// ---- Signature Version 2 ----

// The HTTP date of the Date header, "Tue, 27 Mar 2007 19:36:42 GMT".
std::string HttpDate(std::time_t t);

// CanonicalizedAmzHeaders = for each x-amz-* header, sorted by lower-cased
//   name: lowercase(name) + ":" + trimmed value (runs of spaces as one) + "\n";
//   values of a repeated name are joined by ",".
std::string CanonicalAmzHeadersV2(const HeaderList& headers);

// CanonicalizedResource = path + ("?" + sorted sub-resources joined by "&",
//   each "name" or "name=value", when any). Only S3 sub-resources count
//   (uploads, uploadId, partNumber, acl, ...); listing parameters do not.
std::string CanonicalResourceV2(const std::string& path, const QueryList& query);

// StringToSign = Verb + "\n" + Content-MD5 + "\n" + Content-Type + "\n"
//   + Date + "\n" + CanonicalizedAmzHeaders + CanonicalizedResource
std::string StringToSignV2(const std::string& method, const std::string& content_md5,
                           const std::string& content_type, const std::string& date,
                           const std::string& canonical_amz_headers,
                           const std::string& canonical_resource);

// Signature = Base64(HMAC-SHA1(SecretAccessKey, StringToSign))
std::string SignatureV2(const std::string& secret_key, const std::string& string_to_sign);

// Adds "Date", the same time as "x-amz-date", the session token (when there
// is one) and "Authorization: AWS " + AccessKeyId + ":" + Signature. With x-amz-date present, the Date line of
// the string to sign is empty and the time is signed among the x-amz-*
// headers; services that take the time from either header then agree.
void SignV2(SignableRequest& request, const Credentials& credentials, std::time_t now);

// ---- Signature Version 4 ----

inline constexpr char kUnsignedPayload[] = "UNSIGNED-PAYLOAD";

// "20130524T000000Z" and "20130524".
std::string AmzDate(std::time_t t);
std::string AmzDay(std::time_t t);

// CanonicalQueryString = for each parameter, sorted by encoded name then
//   value: UriEncode(name) + "=" + UriEncode(value), joined by "&".
std::string CanonicalQueryStringV4(const QueryList& query);

// CanonicalHeaders = for each header, sorted by lower-cased name:
//   lowercase(name) + ":" + trimmed value (runs of spaces as one) + "\n".
std::string CanonicalHeadersV4(const HeaderList& headers);

// SignedHeaders = the sorted lower-cased names joined by ";".
std::string SignedHeadersV4(const HeaderList& headers);

// CanonicalRequest = Method + "\n" + CanonicalURI + "\n" + CanonicalQueryString
//   + "\n" + CanonicalHeaders + "\n" + SignedHeaders + "\n" + HashedPayload
std::string CanonicalRequestV4(const std::string& method, const std::string& canonical_uri,
                               const std::string& canonical_query,
                               const std::string& canonical_headers,
                               const std::string& signed_headers,
                               const std::string& hashed_payload);

// Scope = Day + "/" + Region + "/" + Service + "/aws4_request"
std::string CredentialScopeV4(const std::string& day, const std::string& region,
                              const std::string& service);

// StringToSign = "AWS4-HMAC-SHA256\n" + AmzDate + "\n" + Scope + "\n"
//   + Hex(SHA256(CanonicalRequest))
std::string StringToSignV4(const std::string& amz_date, const std::string& scope,
                           const std::string& canonical_request);

// SigningKey = HMAC(HMAC(HMAC(HMAC("AWS4" + Secret, Day), Region), Service),
//   "aws4_request")
std::string SigningKeyV4(const std::string& secret_key, const std::string& day,
                         const std::string& region, const std::string& service);

// Signature = Hex(HMAC-SHA256(SigningKey, StringToSign))
std::string SignatureV4(const std::string& signing_key, const std::string& string_to_sign);

// Authorization = "AWS4-HMAC-SHA256 Credential=" + AccessKeyId + "/" + Scope
//   + ",SignedHeaders=" + SignedHeaders + ",Signature=" + Signature
std::string AuthorizationV4(const std::string& access_key, const std::string& scope,
                            const std::string& signed_headers, const std::string& signature);

// Adds "x-amz-date", "x-amz-content-sha256: UNSIGNED-PAYLOAD" (unless the
// request has one), the session token (when there is one) and
// "Authorization". The request must carry "Host".
void SignV4(SignableRequest& request, const Credentials& credentials, const std::string& region,
            std::time_t now);

}  // namespace qrw::s3

#endif  // QRW_PLATFORM_S3_SIGNER_H_
