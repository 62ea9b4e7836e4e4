/*
 * Sorts a curl code in two independent ways: CauseOf gives the text a caller may advise on, KindOf
 * tells whether repeating the transfer may help. A code may be known to one switch only:
 * CURLE_HTTP2 has a kind but no cause. Neither function keeps state.
 */
#include "platform/s3/curl_failure.h"

#include "platform/s3/transport.h"

namespace qrw::s3 {

std::string CauseOf(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
      return kCauseUntrustedCertificate;
    case CURLE_SSL_CONNECT_ERROR:
      return kCauseTlsHandshake;
    case CURLE_GOT_NOTHING:
      return kCauseEmptyReply;
    default:
      return "";
  }
}

ErrorKind KindOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    // Transient and yet given a cause by CauseOf, so one failure may be both repeated and advised
    // on.
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return ErrorKind::kTransient;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
    case CURLE_BAD_CONTENT_ENCODING:
      return ErrorKind::kTls;
    // CURLE_OK lands here as well, so call this only for a transfer that failed.
    default:
      return ErrorKind::kOther;
  }
}

}  // namespace qrw::s3
