/*
 * Maps a failed Error to at most one hint for the user, or to nothing when no rule fits.
 * ServiceAdvice tries three groups of rules in a fixed order, credentials, then the request, then
 * the connection, and the first match ends the search. The first two groups go by the S3 code and
 * the HTTP status, the last by the transport's cause and the endpoint's scheme. The context is
 * only read and no state is kept between calls.
 */
#include "core/partner/serviceadvice.h"

#include "platform/s3/transport.h"
#include "platform/strformat.h"

namespace qrw {
namespace {

// Where the key pair came from, and what hid the other source.
std::string KeySource(const AdviceContext& context) {
  // Returns early, so the notes on the example key and on an unused environment key, which concern
  // a key from the file, are added only below.
  if (context.keyFromEnvironment) {
    return context.secretFromEnvironment
               ? Sprintf("the environment (AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY), "
                         "since the config file %s sets no AwsAccessKeyId",
                         context.configFile)
               : Sprintf("AWS_ACCESS_KEY_ID, and the secret key from the config file %s "
                         "(AwsSecretAccessKey)",
                         context.configFile);
  }
  // Key and secret can come from different places, so each mix has its own wording. The text has
  // no final period: notes may follow, and the caller's format ends the sentence.
  std::string source =
      context.secretFromEnvironment
          ? Sprintf("the config file %s (AwsAccessKeyId), and the secret key from "
                    "AWS_SECRET_ACCESS_KEY",
                    context.configFile)
          : Sprintf("the config file %s (AwsAccessKeyId, AwsSecretAccessKey)", context.configFile);
  if (context.exampleKey) {
    source += ", and it is the example key of the sample config file";
  }
  // Starts with a semicolon so that it reads on after either wording above, with or without the
  // example key's note.
  if (context.environmentKeyUnused) {
    source += "; AWS_ACCESS_KEY_ID is set too, but a key in the config file wins: remove "
              "AwsAccessKeyId and AwsSecretAccessKey from the file to use the environment's";
  }
  return source;
}

// Temporary credentials: a refusal that concerns the token, or that a HEAD
// (no body, no code) cannot explain.
bool AboutTheToken(const Error& err) {
  const std::string& code = err.s3_code();
  // A 403 with an empty code matches, as does a 400 with ExpiredToken; a 403 with AccessDenied
  // does not, nor does a 404 without a code.
  return (err.http_status() == 400 || err.http_status() == 403) &&
         (code.empty() || code == "ExpiredToken" || code == "InvalidToken" ||
          code == "TokenRefreshRequired" || code == "InvalidAccessKeyId" ||
          code == "SignatureDoesNotMatch");
}

std::optional<std::string> CredentialAdvice(const Error& err, const AdviceContext& context) {
  const std::string& code = err.s3_code();
  // Must come before the code checks below: with a session token, InvalidAccessKeyId and
  // SignatureDoesNotMatch can also mean expired credentials, and the hints below would blame the
  // key's source instead.
  if (context.sessionToken && AboutTheToken(err)) {
    return std::string(
        "Hint: the requests carry the session token of AWS_SESSION_TOKEN, so these are "
        "temporary credentials, which may have expired: get new ones and set "
        "AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN again.");
  }
  if (code == "InvalidAccessKeyId") {
    return Sprintf("Hint: the service knows no such access key. It came from %s.",
                   KeySource(context));
  }
  if (code == "SignatureDoesNotMatch") {
    return Sprintf("Hint: the secret key does not belong to the access key. The access key came "
                   "from %s.",
                   KeySource(context));
  }
  return std::nullopt;
}

std::optional<std::string> RequestAdvice(const Error& err) {
  const std::string& code = err.s3_code();
  // The signature covers the time of signing, so trying again without setting the clock fails the
  // same way.
  if (code == "RequestTimeTooSkewed") {
    return std::string(
        "Hint: this computer's clock is more than 15 minutes away from the service's: set "
        "it right (for example: timedatectl set-ntp true) and try again.");
  }
  if (code == "InvalidObjectState") {
    return std::string(
        "Hint: the object is stored in an archive class (GLACIER or DEEP_ARCHIVE) and must be "
        "restored first: ask for its restoration (for example: aws s3api restore-object), "
        "and download it once the restoration is done.");
  }
  // The status is tested by itself because a redirect answering a HEAD has no body and so no code
  // to compare.
  if (err.http_status() == 301 || code == "AuthorizationHeaderMalformed" ||
      code == "PermanentRedirect" || code == "IllegalLocationConstraintException") {
    return std::string(
        "Hint: the bucket is in another region than the one the requests were signed for: "
        "set AWS_REGION to the bucket's region.");
  }
  return std::nullopt;
}

std::optional<std::string> ConnectionAdvice(const Error& err, const AdviceContext& context) {
  const std::string& cause = err.transport_cause();
  const bool https = context.endpoint.starts_with("https://");
  // Amazon's own endpoints speak HTTPS: no scheme to mix up there.
  const bool amazon = context.endpoint.ends_with(".amazonaws.com");
  if (cause == s3::kCauseUntrustedCertificate) {
    // With a bundle already named, advising to set one would not help: that bundle is the one
    // lacking the CA.
    if (!context.caBundleVariable.empty()) {
      return Sprintf("Hint: the service's certificate is signed by no authority of the CA "
                     "bundle that %s names: name the bundle that holds its CA.",
                     context.caBundleVariable);
    }
    return std::string(
        "Hint: the service's certificate is signed by no authority this computer trusts. If "
        "the service uses a private or campus CA, name a PEM file of it in AWS_CA_BUNDLE.");
  }
  if (cause == s3::kCauseTlsHandshake && https && !amazon) {
    return Sprintf("Hint: http and https may be mixed up: a service that speaks plain HTTP at "
                   "%s fails the TLS handshake so. Then give the endpoint with http:// in "
                   "AWS_ENDPOINT_URL_S3.",
                   context.endpoint);
  }
  if (cause == s3::kCauseEmptyReply && !https && !amazon) {
    return Sprintf("Hint: http and https may be mixed up: a service that speaks HTTPS at %s "
                   "closes a plain HTTP request so. Then give the endpoint with https:// in "
                   "AWS_ENDPOINT_URL_S3.",
                   context.endpoint);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ServiceAdvice(const Error& err, const AdviceContext& context) {
  // Success gets no hint, whatever the context holds.
  if (err.ok()) {
    return std::nullopt;
  }
  if (std::optional<std::string> advice = CredentialAdvice(err, context)) {
    return advice;
  }
  if (std::optional<std::string> advice = RequestAdvice(err)) {
    return advice;
  }
  // Tried last, so its empty result means that no group had advice.
  return ConnectionAdvice(err, context);
}

}  // namespace qrw
