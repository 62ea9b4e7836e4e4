#include "platform/s3/signer.h"

#include <gtest/gtest.h>

namespace qrw::s3 {
namespace {

// The example credentials of the AWS documentation.
const Credentials kExample{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};

std::string Header(const SignableRequest& r, const std::string& name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "<none>";
}

TEST(SignerV2, PublishedExample) {
  std::string to_sign = StringToSignV2("GET", "", "", "Tue, 27 Mar 2007 19:36:42 +0000", "",
                                       "/awsexamplebucket1/photos/puppy.jpg");
  EXPECT_EQ(to_sign,
            "GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n/awsexamplebucket1/photos/puppy.jpg");
  EXPECT_EQ(SignatureV2(kExample.secret_key, to_sign), "qgk2+6Sv9/oM7G3qLEjTH1a1l1g=");
}

TEST(SignerV2, CanonicalParts) {
  HeaderList headers = {{"X-Amz-Meta-B", "  two   words "}, {"Content-Type", "text/plain"},
                        {"x-amz-acl", "private"}, {"X-AMZ-meta-b", "again"}};
  EXPECT_EQ(CanonicalAmzHeadersV2(headers), "x-amz-acl:private\nx-amz-meta-b:two words,again\n");
  QueryList query = {{"uploadId", "abc"}, {"max-keys", "5"}, {"partNumber", "2"}};
  EXPECT_EQ(CanonicalResourceV2("/b/k", query), "/b/k?partNumber=2&uploadId=abc");
  EXPECT_EQ(CanonicalResourceV2("/b/k", {{"uploads", ""}}), "/b/k?uploads");
  EXPECT_EQ(CanonicalResourceV2("/b/", {{"prefix", "x"}, {"marker", ""}}), "/b/");
}

TEST(SignerV2, SignAddsDateAndAuthorization) {
  SignableRequest r{"GET", "/awsexamplebucket1/photos/puppy.jpg", {}, {}};
  SignV2(r, kExample, 1175024202);  // Tue, 27 Mar 2007 19:36:42 GMT
  EXPECT_EQ(Header(r, "Date"), "Tue, 27 Mar 2007 19:36:42 GMT");
  EXPECT_EQ(Header(r, "x-amz-date"), "Tue, 27 Mar 2007 19:36:42 GMT");
  std::string expected = SignatureV2(
      kExample.secret_key,
      "GET\n\n\n\nx-amz-date:Tue, 27 Mar 2007 19:36:42 GMT\n/awsexamplebucket1/photos/puppy.jpg");
  EXPECT_EQ(Header(r, "Authorization"), "AWS AKIAIOSFODNN7EXAMPLE:" + expected);
}

TEST(SignerV4, PublishedGetObjectExample) {
  const std::string empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  SignableRequest r{"GET",
                    "/test.txt",
                    {},
                    {{"Host", "examplebucket.s3.amazonaws.com"},
                     {"Range", "bytes=0-9"},
                     {"x-amz-content-sha256", empty_sha}}};
  SignV4(r, kExample, "us-east-1", 1369353600);  // 20130524T000000Z
  EXPECT_EQ(Header(r, "x-amz-date"), "20130524T000000Z");
  EXPECT_EQ(Header(r, "Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SignerV4, UnsignedPayloadByDefaultAndQueryOrder) {
  SignableRequest r{"GET", "/b", {{"prefix", "a b"}, {"delimiter", "/"}}, {{"Host", "h"}}};
  SignV4(r, kExample, "us-east-1", 1369353600);
  EXPECT_EQ(Header(r, "x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
  EXPECT_EQ(CanonicalQueryStringV4(r.query), "delimiter=%2F&prefix=a%20b");
  EXPECT_EQ(CanonicalQueryStringV4({{"max-keys", "1000"}, {"marker", "x+y"}, {"delimiter", "/"}}),
            "delimiter=%2F&marker=x%2By&max-keys=1000");
  EXPECT_EQ(CanonicalQueryStringV4({{"uploadId", "U"}, {"partNumber", "2"}}),
            "partNumber=2&uploadId=U");
  EXPECT_EQ(CanonicalQueryStringV4({{"uploads", ""}}), "uploads=");
  EXPECT_EQ(UriEncode("dir/a b+c~", true), "dir/a%20b%2Bc~");
  EXPECT_EQ(UriEncode("d\xc3\xbcr/=&?*", true), "d%C3%BCr/%3D%26%3F%2A");
  EXPECT_EQ(UriEncode("a/b", false), "a%2Fb");
}

// A session token is sent and signed in both versions; the expected
// signatures come from an independent signer (botocore) for the same request.
TEST(Signer, SessionTokenIsSigned) {
  Credentials temporary = kExample;
  temporary.session_token = "FQoGZXIvYXdzEXAMPLE/token+=";

  SignableRequest v4{"GET", "/test.txt", {}, {{"Host", "examplebucket.s3.amazonaws.com"}}};
  SignV4(v4, temporary, "eu-west-1", 1369353600);
  EXPECT_EQ(Header(v4, "x-amz-security-token"), temporary.session_token);
  EXPECT_EQ(Header(v4, "Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/eu-west-1/s3/aws4_request,"
            "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token,"
            "Signature=c7e2c18c0b59d24aba296e9c8d0ff4d86b78c52d814848c4e3c14a3e790d2740");

  SignableRequest v2{"GET", "/awsexamplebucket1/photos/puppy.jpg", {}, {}};
  SignV2(v2, temporary, 1175024202);
  EXPECT_EQ(Header(v2, "x-amz-security-token"), temporary.session_token);
  EXPECT_EQ(Header(v2, "Authorization"), "AWS AKIAIOSFODNN7EXAMPLE:XBdphVOi6R9lBsjwenP4YsRwlEg=");

  // Without a token no header is added.
  SignableRequest plain{"GET", "/b", {}, {{"Host", "h"}}};
  SignV4(plain, kExample, "us-east-1", 1369353600);
  EXPECT_EQ(Header(plain, "x-amz-security-token"), "<none>");
}

}  // namespace
}  // namespace qrw::s3
