// The causes a failed transfer may carry (Error::cause), which the Transport
// (transport.h) sets from curl's codes (curl_failure.h) and callers give
// advice on.
#ifndef QRW_PLATFORM_S3_FAILURE_CAUSES_H_
#define QRW_PLATFORM_S3_FAILURE_CAUSES_H_

namespace qrw::s3 {

// The causes (Error::cause) of the transport's failures that a user can do
// something about: a peer certificate that no trusted authority signed, a
// TLS handshake that failed (a plain HTTP peer on an https:// endpoint
// fails so), and a connection closed without a reply (a TLS peer on an
// http:// endpoint may do so).
inline constexpr char kCauseUntrustedCertificate[] = "untrusted certificate";
inline constexpr char kCauseTlsHandshake[] = "TLS handshake failed";
inline constexpr char kCauseEmptyReply[] = "empty reply";

}  // namespace qrw::s3

#endif  // QRW_PLATFORM_S3_FAILURE_CAUSES_H_
