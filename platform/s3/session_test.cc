#include "platform/s3/session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/digest.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/s3/multipart.h"
#include "platform/s3/object_body.h"
#include "testing/metered_relay.h"
#include "testing/fault_server.h"
#include "testing/https_server.h"
#include "testing/temp_dir.h"
#include "testing/local_s3_server.h"
#include "testing/s3_session_fixture.h"

namespace qrw::s3 {
namespace {

using qrw::testing::FaultReply;
using qrw::testing::FaultRequest;
using qrw::testing::FaultServer;
using qrw::testing::LocalS3Server;

using io::StringReader;

std::string ReadAll(io::Reader& reader, Error* err = nullptr) {
  std::string out;
  char buf[7000];  // deliberately not a multiple of the network buffer
  for (;;) {
    Result<size_t> n = reader.Read(buf, sizeof buf);
    if (!n.ok()) {
      if (err != nullptr) *err = n.error();
      return out;
    }
    if (n.value() == 0) return out;
    out.append(buf, n.value());
  }
}

Session SessionFor(const std::string& endpoint, SignatureVersion v = SignatureVersion::kV4) {
  return Session(Config{endpoint, "us-east-1", Credentials{"AKID", "SECRET-KEY"}, v});
}

// A service whose requests time out after a second and are tried once.
Session QuickSession(const std::string& endpoint) {
  Config config{endpoint, "us-east-1", Credentials{"AKID", "SECRET-KEY"}, SignatureVersion::kV4};
  config.timeouts = TransportOptions{1, 1};
  config.max_attempts = 1;
  return Session(config);
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- Against s3rver, in both signing modes ----

class S3rverTest : public qrw::testing::S3SessionFixture {
 protected:
  Bucket bucket() const { return session_bucket(); }
};

INSTANTIATE_TEST_SUITE_P(Signatures, S3rverTest, qrw::testing::kBothSignatures,
                         qrw::testing::SignatureName);

TEST_P(S3rverTest, PutGetHeadExistsDelete) {
  Bucket b = bucket();
  std::string content(3 * 1024 * 1024 + 17, 'x');
  for (size_t i = 0; i < content.size(); i += 4099) content[i] = static_cast<char>(i);
  StringReader reader(content);
  Options options;
  Metadata& meta = options.Meta.emplace();
  meta["md5"] = {"abc"};
  meta["bag"] = {"one", "two"};
  meta["empty"] = {""};  // sent, and signed, with no value
  ASSERT_TRUE(b.PutReader("dir/a b+c.tar", reader, static_cast<int64_t>(content.size()),
                           "application/x-tar", "private", options).ok());

  auto body = b.GetReader("dir/a b+c.tar");
  ASSERT_TRUE(body.ok()) << body.error().message();
  Error read_err;
  EXPECT_EQ(ReadAll(*body.value(), &read_err), content);
  EXPECT_TRUE(read_err.ok()) << read_err.message();

  auto head = b.Head("dir/a b+c.tar");
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head->Header("X-Amz-Meta-Md5"), "abc");
  EXPECT_EQ(head->Header("X-Amz-Meta-Bag"), "one,two");
  EXPECT_EQ(head->headers.count("X-Amz-Meta-Empty"), 1u);
  EXPECT_EQ(head->Header("Content-Type"), "application/x-tar");
  EXPECT_EQ(head->Header("Etag"), "\"" + Md5Hex(content) + "\"");

  EXPECT_TRUE(b.Exists("dir/a b+c.tar").value());
  EXPECT_FALSE(b.Exists("nothing").value());
  EXPECT_TRUE(b.Del("dir/a b+c.tar").ok());
  EXPECT_FALSE(b.Exists("dir/a b+c.tar").value());
}

TEST_P(S3rverTest, MissingObjectSaysKeyDoesNotExist) {
  Bucket b = bucket();
  auto get = b.GetReader("missing.tar");
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(get.error().kind(), ErrorKind::kNotFound);
  EXPECT_NE(get.error().message().find("key does not exist"), std::string::npos)
      << get.error().message();
  auto head = b.Head("missing.tar");
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error().kind(), ErrorKind::kNotFound);
  EXPECT_NE(head.error().message().find("key does not exist"), std::string::npos)
      << head.error().message();
}

// Extra request headers are sent and signed with a GET and a ranged GET;
// the reader shows the first reply.
TEST_P(S3rverTest, GetWithExtraHeadersIsSignedAndShowsItsReply) {
  Bucket b = bucket();
  const std::string content = "0123456789abcdefghij";
  StringReader reader(content);
  ASSERT_TRUE(b.PutReader("h.txt", reader, static_cast<int64_t>(content.size()), "", "", {}).ok());
  const HeaderList extra = {{"x-amz-checksum-mode", "ENABLED"}};

  auto whole = b.GetObject("h.txt", extra);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(ReadAll(*whole.value()), content);
  EXPECT_EQ(whole.value()->response().status, 200);
  const std::string etag = whole.value()->response().Header("Etag");
  EXPECT_EQ(etag, "\"" + Md5Hex(content) + "\"");

  auto range = b.GetRange("h.txt", 5, 10, etag, extra);
  ASSERT_TRUE(range.ok()) << range.error().message();
  EXPECT_EQ(ReadAll(*range.value()), content.substr(5, 10));
  EXPECT_EQ(range.value()->response().status, 206);
  EXPECT_EQ(range.value()->response().Header("Content-Range"), "bytes 5-14/20");

  EXPECT_FALSE(b.GetObject("h.txt", {{"x-bad", "a\r\nb"}}).ok());
}

TEST_P(S3rverTest, ListPagesWithPrefixesAndMarker) {
  Bucket b = bucket();
  for (const char* key : {"a", "b", "c/1", "c/2", "d", "e"}) {
    StringReader r(key);
    ASSERT_TRUE(
        b.PutReader(key, r, static_cast<int64_t>(std::string(key).size()), "", "", {}).ok());
  }
  auto page = b.List("", "/", "", 3);
  ASSERT_TRUE(page.ok()) << page.error().message();
  ASSERT_EQ(page->contents.size(), 3u);
  EXPECT_EQ(page->contents[0].Key, "a");
  EXPECT_EQ(page->contents[0].Size, 1);
  EXPECT_EQ(page->contents[0].ETag, "\"" + Md5Hex("a") + "\"");
  EXPECT_FALSE(page->contents[0].LastModified.empty());
  EXPECT_EQ(page->contents[2].Key, "d");
  EXPECT_EQ(page->common_prefixes, std::vector<std::string>{"c/"});
  EXPECT_TRUE(page->is_truncated);

  auto rest = b.List("", "/", "d", 3);
  ASSERT_TRUE(rest.ok());
  ASSERT_EQ(rest->contents.size(), 1u);
  EXPECT_EQ(rest->contents[0].Key, "e");
  EXPECT_FALSE(rest->is_truncated);

  auto prefixed = b.List("c/", "", "", 1000);
  ASSERT_TRUE(prefixed.ok());
  EXPECT_EQ(prefixed->contents.size(), 2u);
}

TEST_P(S3rverTest, MultipartFromFileOffsets) {
  Bucket b = bucket();
  std::string dir = ::testing::TempDir() + "/multipart-" + std::to_string(::getpid());
  ASSERT_TRUE(fs::MkdirAll(dir, 0755).ok());
  std::string path = dir + "/big.bin";
  std::string content;
  for (int i = 0; i < 250000; ++i) content += std::to_string(i % 977) + ",";
  {
    auto f = io::File::Create(path);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->Write(content.data(), content.size()).ok());
  }
  auto file = io::File::Open(path);
  ASSERT_TRUE(file.ok());
  Options options;
  options.Meta = Metadata{{"institution", {"test.edu"}}};
  auto multi = b.InitMulti("big.bin", "application/x-tar", "private", options);
  ASSERT_TRUE(multi.ok()) << multi.error().message();
  auto parts = multi->PutAll(file.value(), 400000);
  ASSERT_TRUE(parts.ok()) << parts.error().message();
  ASSERT_EQ(parts->size(), (content.size() + 399999) / 400000);
  EXPECT_EQ(parts->back().size, static_cast<int64_t>(content.size() % 400000));
  ASSERT_TRUE(multi->Complete(parts.value()).ok());

  auto head = b.Head("big.bin");
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->Header("X-Amz-Meta-Institution"), "test.edu");
  auto body = b.GetReader("big.bin");
  ASSERT_TRUE(body.ok());
  EXPECT_TRUE(ReadAll(*body.value()) == content);
  // s3rver keeps no upload it could abort.
  auto other = b.InitMulti("other.bin", "", "private", {});
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->Abort().failed());
  (void)fs::RemoveAll(dir);
}

TEST(S3rverSignatureV2, WrongSecretIsRefused) {
  auto server = LocalS3Server::Shared();
  ASSERT_TRUE(server.ok()) << server.error().message();
  Error created = server.value()->CreateBucket("wrong-secret");
  ASSERT_TRUE(created.ok()) << created.message();
  Session session(Config{server.value()->endpoint(), "us-east-1",
                         Credentials{"S3RVER", "not-the-secret"}, SignatureVersion::kV2});
  auto page = session.GetBucket("wrong-secret").List("", "/", "", 10);
  ASSERT_FALSE(page.ok());
  EXPECT_NE(page.error().message().find("signature we calculated does not match"),
            std::string::npos)
      << page.error().message();
  EXPECT_EQ(page.error().message().find("not-the-secret"), std::string::npos);
}

TEST(S3Environment, EndpointAndSignatureVersion) {
  ::unsetenv("AWS_ENDPOINT_URL_S3");
  ::unsetenv("AWS_ENDPOINT_URL");
  ::unsetenv("QRW_S3_SIGNATURE_VERSION");
  EXPECT_EQ(EndpointFromEnvironment(), "https://s3.amazonaws.com");
  EXPECT_EQ(SignatureVersionFromEnvironment(), SignatureVersion::kV4);
  ::setenv("AWS_ENDPOINT_URL", "http://general:1/", 1);
  EXPECT_EQ(EndpointFromEnvironment(), "http://general:1");
  ::setenv("AWS_ENDPOINT_URL_S3", "http://s3only:2", 1);
  EXPECT_EQ(EndpointFromEnvironment(), "http://s3only:2");
  // User information is never sent, so object URLs never show it; a bare
  // host means https.
  ::setenv("AWS_ENDPOINT_URL_S3", "http://user:pass@s3only:2/base/", 1);
  EXPECT_EQ(EndpointFromEnvironment(), "http://s3only:2/base");
  ::setenv("AWS_ENDPOINT_URL_S3", "s3only:2", 1);
  EXPECT_EQ(EndpointFromEnvironment(), "https://s3only:2");
  EXPECT_EQ(SessionFor("http://user:pass@s3only:2/").endpoint(), "http://s3only:2");
  ::setenv("QRW_S3_SIGNATURE_VERSION", "2", 1);
  EXPECT_EQ(SignatureVersionFromEnvironment(), SignatureVersion::kV2);
  ::unsetenv("AWS_ENDPOINT_URL_S3");
  ::unsetenv("AWS_ENDPOINT_URL");
  ::unsetenv("QRW_S3_SIGNATURE_VERSION");
}

// ---- Faults a well-behaved peer cannot show ----

TEST(S3Faults, ErrorTextIsMessageElseStatusLine) {
  FaultServer server([](const FaultRequest& r) {
    if (r.path == "/b/with-message") {
      return FaultReply{500, {}, "<Error><Code>X</Code><Message>We broke it.</Message></Error>"};
    }
    return FaultReply{503, {}, ""};
  });
  Bucket b = SessionFor(server.endpoint()).GetBucket("b");
  EXPECT_EQ(b.Del("with-message").message(), "500 X: We broke it.");
  EXPECT_EQ(b.Del("plain").message(), "503 Service Unavailable");
  auto head = b.Head("x");
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error().message(), "503 Service Unavailable");
  // No credentials in what the service saw as text, nor in the errors.
  for (const FaultRequest& r : server.log()) {
    EXPECT_EQ(r.headers.at("authorization").find("SECRET-KEY"), std::string::npos);
  }
}

TEST(S3Faults, HeadOfMissingObjectSaysKeyDoesNotExist) {
  FaultServer server([](const FaultRequest&) { return FaultReply{404, {}, ""}; });
  auto head = SessionFor(server.endpoint()).GetBucket("b").Head("gone");
  ASSERT_FALSE(head.ok());
  EXPECT_NE(head.error().message().find("key does not exist"), std::string::npos);
  EXPECT_FALSE(SessionFor(server.endpoint()).GetBucket("b").Exists("gone").value());
}

TEST(S3Faults, BodyCutShortIsAnError) {
  FaultServer server([](const FaultRequest&) {
    FaultReply reply{200, {}, std::string(100000, 'z')};
    reply.announced_length = 250000;
    return reply;
  });
  auto body = SessionFor(server.endpoint()).GetBucket("b").GetReader("k");
  ASSERT_TRUE(body.ok()) << body.error().message();
  Error err;
  std::string got = ReadAll(*body.value(), &err);
  EXPECT_EQ(err.message(), "reply body ended after 100000 of 250000 bytes");
  EXPECT_EQ(got.size(), 100000u);
  // The failure stays: a second copy attempt cannot mistake it for the end.
  char buf[16];
  EXPECT_FALSE(body.value()->Read(buf, sizeof buf).ok());
}

TEST(S3Faults, DroppedConnectionIsAnError) {
  FaultServer server([](const FaultRequest&) {
    FaultReply reply;
    reply.drop = true;
    return reply;
  });
  Bucket b = SessionFor(server.endpoint()).GetBucket("b");
  EXPECT_FALSE(b.GetReader("k").ok());
  EXPECT_TRUE(b.Del("k").failed());
  auto page = b.List("", "/", "", 5);
  EXPECT_FALSE(page.ok());
}

TEST(S3Faults, PutSendsExactlyTheGivenLength) {
  FaultServer server([](const FaultRequest&) { return FaultReply{200, {}, ""}; });
  Bucket b = SessionFor(server.endpoint()).GetBucket("b");
  // A stream that ends early fails at once; the service would wait for ever.
  StringReader short_stream("abc");
  EXPECT_EQ(b.PutReader("short", short_stream, 10, "", "", {}).message(),
            "the stream ended after 3 of 10 bytes");
  // A longer stream is not read past the length, and the connection stays
  // sound for the next request.
  StringReader long_stream("abcdefghij");
  EXPECT_TRUE(b.PutReader("long", long_stream, 3, "", "", {}).ok());
  EXPECT_TRUE(b.Del("next").ok());
  std::vector<FaultRequest> log = server.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].body, "abc");
  EXPECT_EQ(log[1].method, "DELETE");
}

TEST(S3Faults, OneConnectionForARunOfRequests) {
  FaultServer server([](const FaultRequest& r) {
    if (r.method == "GET") return FaultReply{200, {}, std::string(2 << 20, 'q')};
    return FaultReply{204, {}, ""};
  });
  Session session = SessionFor(server.endpoint());
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(session.GetBucket("b").Del("k" + std::to_string(i)).ok());
  }
  auto body = session.GetBucket("b").GetReader("big");
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(ReadAll(*body.value()).size(), size_t{2} << 20);
  body.value().reset();
  EXPECT_TRUE(session.GetBucket("other").Exists("k").value());
  EXPECT_EQ(server.requests(), 7);
  EXPECT_EQ(server.connections(), 1);
}

TEST(S3Faults, CompleteWithErrorBodyFailsAndAbortSucceeds) {
  FaultServer server([](const FaultRequest& r) {
    if (r.method == "POST" && r.query == "uploads") {
      return FaultReply{200, {}, "<InitiateMultipartUploadResult><UploadId>U1</UploadId></InitiateMultipartUploadResult>"};
    }
    if (r.method == "POST") {
      return FaultReply{200, {}, "<Error><Code>InternalError</Code><Message>Assembly failed.</Message></Error>"};
    }
    return FaultReply{204, {}, ""};
  });
  auto multi = SessionFor(server.endpoint()).GetBucket("b").InitMulti("k", "", "private", {});
  ASSERT_TRUE(multi.ok()) << multi.error().message();
  EXPECT_EQ(multi->Complete({Part{1, "\"e\"", 3}}).message(), "200 InternalError: Assembly failed.");
  EXPECT_TRUE(multi->Abort().ok());
  // The transient error is tried again up to the three attempts, each with
  // the whole part list.
  std::vector<FaultRequest> log = server.log();
  ASSERT_EQ(log.size(), 5u);
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(log[i].body,
              "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>&quot;e&quot;"
              "</ETag></Part></CompleteMultipartUpload>");
  }
  EXPECT_EQ(log[4].method, "DELETE");
  EXPECT_EQ(log[4].query, "uploadId=U1");
}

TEST(S3Faults, PartsAreSentFromTheirOffsetsAndAFailedPartStops) {
  auto handler = [](int failing_part) {
    return [failing_part](const FaultRequest& r) {
      if (r.query == "uploads") {
        return FaultReply{200, {}, "<InitiateMultipartUploadResult><UploadId>U</UploadId></InitiateMultipartUploadResult>"};
      }
      if (r.query.find("partNumber=" + std::to_string(failing_part) + "&") == 0) {
        return FaultReply{400, {}, "<Error><Message>Part refused.</Message></Error>"};
      }
      return FaultReply{200, {{"ETag", "\"" + Md5Hex(r.body) + "\""}}, ""};
    };
  };
  std::string path = ::testing::TempDir() + "/parts-" + std::to_string(::getpid());
  {
    auto f = io::File::Create(path);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->Write("0123456789", 10).ok());
  }
  auto file = io::File::Open(path);
  ASSERT_TRUE(file.ok());

  FaultServer good(handler(0));
  auto multi = SessionFor(good.endpoint()).GetBucket("b").InitMulti("k", "", "", {});
  ASSERT_TRUE(multi.ok()) << multi.error().message();
  auto parts = multi->PutAll(file.value(), 4, 1);
  ASSERT_TRUE(parts.ok()) << parts.error().message();
  ASSERT_EQ(parts->size(), 3u);
  std::vector<FaultRequest> log = good.log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].body, "0123");
  EXPECT_EQ(log[2].body, "4567");
  EXPECT_EQ(log[3].body, "89");
  EXPECT_EQ(log[3].query, "partNumber=3&uploadId=U");
  EXPECT_EQ(parts.value()[2].etag, "\"" + Md5Hex("89") + "\"");
  EXPECT_EQ(parts.value()[2].size, 2);

  // At once on three connections: each part from its own offset, the list
  // in order.
  FaultServer parallel(handler(0));
  multi = SessionFor(parallel.endpoint()).GetBucket("b").InitMulti("k", "", "", {});
  ASSERT_TRUE(multi.ok());
  parts = multi->PutAll(file.value(), 4, 3);
  ASSERT_TRUE(parts.ok()) << parts.error().message();
  std::map<std::string, std::string> bodies;
  for (const FaultRequest& r : parallel.log()) bodies[r.query] = r.body;
  EXPECT_EQ(bodies["partNumber=1&uploadId=U"], "0123");
  EXPECT_EQ(bodies["partNumber=2&uploadId=U"], "4567");
  EXPECT_EQ(bodies["partNumber=3&uploadId=U"], "89");
  ASSERT_EQ(parts->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(parts.value()[i].number, i + 1);
    EXPECT_EQ(parts.value()[i].etag, "\"" + Md5Hex(std::string("0123456789").substr(4 * i, 4)) + "\"");
  }

  FaultServer failing(handler(2));
  multi = SessionFor(failing.endpoint()).GetBucket("b").InitMulti("k", "", "", {});
  ASSERT_TRUE(multi.ok());
  parts = multi->PutAll(file.value(), 4, 1);
  ASSERT_FALSE(parts.ok());
  EXPECT_EQ(parts.error().message(), "400 Bad Request: Part refused.");
  EXPECT_EQ(failing.requests(), 3);  // the start and two parts; nothing after the failure
  ::unlink(path.c_str());
}

// libcurl 7.88 reads freed memory when an easy handle that has had a reply
// is used again for a reply whose first header line is folded; each request
// has its own handle, so the broken reply is only refused (ASan shows it).
TEST(S3Faults, FoldedHeaderAfterAReplyIsRefusedSafely) {
  FaultServer server([](const FaultRequest& r) {
    FaultReply reply;
    reply.raw = r.number != 2 ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                              : "HTTP/1.1 200 OK\r\n X-Folded: y\r\nContent-Length: 0\r\n\r\n";
    return reply;
  });
  Bucket b = QuickSession(server.endpoint()).GetBucket("b");
  EXPECT_TRUE(b.Del("first").ok());
  EXPECT_TRUE(b.Del("second").failed());
  EXPECT_TRUE(b.Del("third").ok());
}

// No request waits for ever: a peer that never answers, and a body that
// stalls, fail after the read time-out with a message that says so.
TEST(S3Faults, SilentPeerFailsAfterTheReadTimeout) {
  FaultServer silent([](const FaultRequest&) {
    FaultReply reply;
    reply.never_answer = true;
    return reply;
  });
  auto start = std::chrono::steady_clock::now();
  Error err = QuickSession(silent.endpoint()).GetBucket("b").Del("k");
  EXPECT_EQ(err.message(), "stalled: fewer than 1024 bytes received or sent in the read time-out of 1 s");
  EXPECT_LT(SecondsSince(start), 4.0);

  FaultServer stalling([](const FaultRequest&) {
    FaultReply reply{200, {}, std::string(1000000, 's')};
    reply.stall_after = 1000;
    return reply;
  });
  start = std::chrono::steady_clock::now();
  auto body = QuickSession(stalling.endpoint()).GetBucket("b").GetReader("k");
  ASSERT_TRUE(body.ok()) << body.error().message();
  Error read_err;
  EXPECT_EQ(ReadAll(*body.value(), &read_err).size(), 1000u);
  EXPECT_EQ(read_err.message(), "stalled: fewer than 1024 bytes received or sent in the read time-out of 1 s");
  EXPECT_LT(SecondsSince(start), 4.0);
}

// A peer that trickles a byte a second is stalled as surely as a silent
// one, whether it trickles the headers or the body after them.
TEST(S3Faults, TricklingPeerIsStalled) {
  FaultServer trickling([](const FaultRequest& r) {
    FaultReply reply{200, {}, std::string(100000, 't')};
    reply.trickle_headers = r.path == "/b/headers";
    reply.trickle_body = r.path == "/b/body";
    return reply;
  });
  Config config{trickling.endpoint(), "us-east-1", Credentials{"AKID", "SECRET-KEY"},
                SignatureVersion::kV4};
  config.timeouts = TransportOptions{1, 2};
  config.max_attempts = 1;
  Bucket b = Session(config).GetBucket("b");
  for (const char* key : {"headers", "body"}) {
    SCOPED_TRACE(key);
    auto start = std::chrono::steady_clock::now();
    Error err;
    if (auto body = b.GetReader(key); !body.ok()) {
      err = body.error();
    } else {
      ReadAll(*body.value(), &err);
    }
    EXPECT_EQ(err.message(),
              "stalled: fewer than 1024 bytes received or sent in the read time-out of 2 s");
    EXPECT_EQ(err.kind(), ErrorKind::kTransient);
    EXPECT_LT(SecondsSince(start), kOpenAttempts * 4.0);
  }
}

// A listening socket whose queue is full takes no more connections: the
// connect time-out ends the attempt.
TEST(S3Faults, ConnectionNotMadeFailsAfterTheConnectTimeout) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {  // more than the queue holds; the rest wait
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  auto start = std::chrono::steady_clock::now();
  Error err = QuickSession("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)))
                  .GetBucket("b")
                  .Del("k");
  EXPECT_EQ(err.message(), "no connection within the connect time-out of 1 s");
  EXPECT_LT(SecondsSince(start), 4.0);
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

// ---- Transient failures: repeated; cut bodies continued ----

constexpr char kSlowDown[] =
    "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>";

// A file in the test's temporary folder, removed with the object.
struct ScratchFile {
  explicit ScratchFile(const std::string& content)
      : path(::testing::TempDir() + "/scratch-" + std::to_string(::getpid()) + "-" +
             std::to_string(++count)) {
    auto f = io::File::Create(path);
    EXPECT_TRUE(f.ok());
    EXPECT_TRUE(f->Write(content.data(), content.size()).ok());
  }
  ~ScratchFile() { ::unlink(path.c_str()); }
  io::File Open() const { return io::File::Open(path).value(); }
  std::string path;
  static inline int count = 0;
};

// 503 SlowDown twice, then success, for a listing, a put, a part and a
// delete; the repeated bodies are whole each time.
TEST(S3Retries, SlowDownTwiceThenSuccess) {
  std::map<std::string, int> seen;
  FaultServer server([&seen](const FaultRequest& r) {
    std::string what = r.method + " " + r.path + "?" + r.query;
    if (r.query == "uploads") {
      return FaultReply{200, {}, "<InitiateMultipartUploadResult><UploadId>U</UploadId></InitiateMultipartUploadResult>"};
    }
    if (++seen[what] <= 2) {
      return FaultReply{503, {}, kSlowDown};
    }
    if (r.method == "GET") {
      return FaultReply{200, {}, "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>"};
    }
    return FaultReply{200, {{"ETag", "\"" + Md5Hex(r.body) + "\""}}, ""};
  });
  Bucket b = SessionFor(server.endpoint()).GetBucket("b");
  EXPECT_TRUE(b.List("", "/", "", 10).ok());
  ScratchFile file("0123456789");
  io::File single = file.Open();
  EXPECT_TRUE(b.PutReader("k", single, 10, "", "private", {}).ok());
  auto multi = b.InitMulti("m", "", "private", {});
  ASSERT_TRUE(multi.ok());
  auto parts = multi->PutAll(file.Open(), 6, 1);
  ASSERT_TRUE(parts.ok()) << parts.error().message();
  EXPECT_EQ(parts.value()[1].etag, "\"" + Md5Hex("6789") + "\"");
  EXPECT_TRUE(b.Del("k").ok());
  std::vector<FaultRequest> log = server.log();
  ASSERT_EQ(log.size(), 1u + 3 * 5);  // the start once; five requests three times each
  for (const FaultRequest& r : log) {
    if (r.method == "PUT") {
      EXPECT_TRUE(r.body == "0123456789" || r.body == "012345" || r.body == "6789") << r.body;
    }
  }
}

// Refusals that a repeat cannot mend are not repeated, and AWS_MAX_ATTEMPTS
// bounds the attempts of the others.
TEST(S3Retries, OnlyTransientFailuresAndAtMostMaxAttempts) {
  FaultServer server([](const FaultRequest& r) {
    if (r.path == "/b/denied") return FaultReply{403, {}, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"};
    if (r.path == "/b/timeout") return FaultReply{400, {}, "<Error><Code>RequestTimeout</Code><Message>Idle.</Message></Error>"};
    return FaultReply{500, {}, "<Error><Code>InternalError</Code><Message>Oops.</Message></Error>"};
  });
  Bucket b = SessionFor(server.endpoint()).GetBucket("b");
  EXPECT_EQ(b.Del("denied").message(), "403 AccessDenied: Access Denied");
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(b.Del("timeout").message(), "400 RequestTimeout: Idle.");
  EXPECT_EQ(server.requests(), 1 + 3);
  ::setenv("AWS_ENDPOINT_URL_S3", server.endpoint().c_str(), 1);
  ::setenv("AWS_MAX_ATTEMPTS", "1", 1);
  Bucket one = Session("AKID", "SECRET", "us-east-1").GetBucket("b");
  ::unsetenv("AWS_MAX_ATTEMPTS");
  ::unsetenv("AWS_ENDPOINT_URL_S3");
  EXPECT_EQ(one.Del("x").message(), "500 InternalError: Oops.");
  EXPECT_EQ(server.requests(), 4 + 1);
  EXPECT_EQ(MaxAttemptsFromEnvironment(), 3);
}

// A body cut at 300,000 bytes continues with a ranged GET of the same
// version of the object; the bytes come out as those of an uncut body.
TEST(S3Retries, CutBodyContinuesWithRangeAndIfMatch) {
  std::string content(1000000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  const std::string etag = "\"" + Md5Hex(content) + "\"";
  FaultServer server([&](const FaultRequest& r) {
    FaultReply reply = qrw::testing::ObjectReply(r, content, etag);
    if (r.number == 1) {
      reply.body.resize(300000);
      reply.announced_length = static_cast<int64_t>(content.size());
    }
    return reply;
  });
  auto body = SessionFor(server.endpoint()).GetBucket("b").GetObject("k");
  ASSERT_TRUE(body.ok()) << body.error().message();
  Error err;
  EXPECT_TRUE(ReadAll(*body.value(), &err) == content);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(body.value()->resumes(), 1);
  std::vector<FaultRequest> log = server.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].headers.count("range"), 0u);
  EXPECT_EQ(log[1].headers.at("range"), "bytes=300000-");
  EXPECT_EQ(log[1].headers.at("if-match"), etag);
}

// A body without a length that ends before the size learnt elsewhere is
// continued too; an object that changed in between is not spliced in.
TEST(S3Retries, ChangedObjectIsNotSplicedIn) {
  const std::string first = std::string(5000, 'a');
  const std::string second = std::string(5000, 'b');
  FaultServer server([&](const FaultRequest& r) {
    if (r.number == 1) {
      FaultReply cut{200, {{"ETag", "\"" + Md5Hex(first) + "\""}}, first.substr(0, 1000)};
      cut.no_length = true;
      return cut;
    }
    return qrw::testing::ObjectReply(r, second, "\"" + Md5Hex(second) + "\"");
  });
  auto body = SessionFor(server.endpoint()).GetBucket("b").GetObject("k");
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(body.value()->size(), -1);
  body.value()->ExpectSize(5000);
  Error err;
  EXPECT_EQ(ReadAll(*body.value(), &err), first.substr(0, 1000));
  EXPECT_EQ(err.message(),
            "the object changed while it was being fetched, so the rest of it was not taken: 412 "
            "PreconditionFailed: At least one of the pre-conditions you specified did not hold");
  EXPECT_EQ(server.requests(), 2);
}

// ---- One retry policy ----

// Under a 503 on every request, opening an object (whole or a range) costs
// five GETs whatever AWS_MAX_ATTEMPTS says, and every other request
// AWS_MAX_ATTEMPTS; the error names the status and the code.
TEST(S3RetryPolicy, OpensCostFiveGetsOtherRequestsMaxAttempts) {
  FaultServer server([](const FaultRequest&) { return FaultReply{503, {}, kSlowDown}; });
  Config config{server.endpoint(), "us-east-1", Credentials{"AKID", "SECRET-KEY"},
                SignatureVersion::kV4};
  config.max_attempts = 2;
  Bucket b = Session(config).GetBucket("b");
  int before = 0;
  auto cost = [&] {
    int now = server.requests();
    int spent = now - before;
    before = now;
    return spent;
  };
  auto object = b.GetObject("k");
  ASSERT_FALSE(object.ok());
  EXPECT_EQ(object.error().message(), "503 SlowDown: Please reduce your request rate.");
  EXPECT_EQ(object.error().kind(), ErrorKind::kThrottled);
  EXPECT_EQ(cost(), 5);
  EXPECT_FALSE(b.GetRange("k", 0, 10, "\"e\"").ok());
  EXPECT_EQ(cost(), 5);
  EXPECT_TRUE(b.Del("k").failed());
  EXPECT_EQ(cost(), 2);
  EXPECT_FALSE(b.Head("k").ok());
  EXPECT_EQ(cost(), 2);
  EXPECT_FALSE(b.List("", "/", "", 10).ok());
  EXPECT_EQ(cost(), 2);
}

// A certificate that cannot be trusted is a TLS failure, never repeated:
// one connection for each request.
TEST(S3RetryPolicy, UntrustedCertificateCostsOneConnection) {
  qrw::testing::TempDir dir;
  auto https = qrw::testing::HttpsTestServer::Start(dir.path(), "127.0.0.1");
  ASSERT_TRUE(https.ok()) << https.error().message();
  const std::string& endpoint = https.value()->endpoint();
  qrw::testing::MeteredRelay relay(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
  Bucket b = SessionFor("https://127.0.0.1:" + std::to_string(relay.port())).GetBucket("b");
  Error del = b.Del("k");
  EXPECT_EQ(del.kind(), ErrorKind::kTls) << del.message();
  EXPECT_EQ(relay.connections(), 1);
  auto object = b.GetObject("k");
  ASSERT_FALSE(object.ok());
  EXPECT_EQ(object.error().kind(), ErrorKind::kTls);
  EXPECT_EQ(relay.connections(), 2);
}

// A ranged reply, or the continuation of a cut body, whose ETag is not the
// one sent in If-Match (a peer that ignores If-Match while the object is
// replaced) is not taken: the attempt fails and may be repeated.
TEST(S3RetryPolicy, RangeWithAnotherETagIsRefused) {
  const std::string old_content(4000, 'o');
  const std::string new_content(4000, 'n');
  const std::string old_etag = "\"" + Md5Hex(old_content) + "\"";
  FaultServer server([&](const FaultRequest& r) {
    FaultRequest ignoring = r;
    ignoring.headers.erase("if-match");
    if (r.path == "/b/cut" && r.number == 1) {
      FaultReply cut{200, {{"ETag", old_etag}}, old_content.substr(0, 1000)};
      cut.announced_length = 4000;
      return cut;
    }
    return qrw::testing::ObjectReply(ignoring, new_content, "\"" + Md5Hex(new_content) + "\"");
  });
  Bucket b = SessionFor(server.endpoint()).GetBucket("b");
  auto cut = b.GetObject("cut");
  ASSERT_TRUE(cut.ok()) << cut.error().message();
  Error err;
  EXPECT_EQ(ReadAll(*cut.value(), &err), old_content.substr(0, 1000));
  EXPECT_NE(err.message().find("has the ETag"), std::string::npos) << err.message();
  EXPECT_EQ(server.requests(), 3);  // the GET and two continuations

  auto range = b.GetRange("range", 0, 100, old_etag);
  ASSERT_FALSE(range.ok());
  EXPECT_EQ(range.error().kind(), ErrorKind::kTransient);
  EXPECT_EQ(server.requests(), 3 + 5);
}

// A redirect that names no region says where it pointed.
TEST(S3RetryPolicy, RedirectWithoutRegionSaysWhereItPointed) {
  FaultServer server([](const FaultRequest&) {
    return FaultReply{301, {}, "<Error><Code>PermanentRedirect</Code><Message>Use the other "
                               "endpoint.</Message><Endpoint>b.s3.example.edu</Endpoint></Error>"};
  });
  EXPECT_EQ(SessionFor(server.endpoint()).GetBucket("b").Del("k").message(),
            "301 PermanentRedirect: Use the other endpoint. (the service pointed to "
            "b.s3.example.edu)");
}

// ---- Uploads verified against the ETags the service returns ----

// A single put whose stored MD5 (its plain ETag) differs from the bytes
// sent fails with both values and is removed; a part fails the same way.
// ETags of objects encrypted with KMS are no MD5 and are not compared.
TEST(S3UploadCheck, StoredMd5MustMatchTheBytesSent) {
  FaultServer server([](const FaultRequest& r) {
    if (r.query == "uploads") {
      return FaultReply{200, {}, "<InitiateMultipartUploadResult><UploadId>U</UploadId></InitiateMultipartUploadResult>"};
    }
    if (r.method == "DELETE") return FaultReply{204, {}, ""};
    std::vector<std::pair<std::string, std::string>> headers = {
        {"ETag", "\"" + Md5Hex("changed on the way") + "\""}};
    if (r.path == "/b/kms") headers.emplace_back("x-amz-server-side-encryption", "aws:kms");
    if (r.path == "/b/good") headers = {{"ETag", "\"" + Md5Hex(r.body) + "\""}};
    return FaultReply{200, headers, ""};
  });
  Bucket b = SessionFor(server.endpoint()).GetBucket("b");
  ScratchFile file("0123456789");
  io::File put = file.Open();
  EXPECT_EQ(b.PutReader("bad", put, 10, "", "private", {}).message(),
            "the MD5 of the object as stored, " + Md5Hex("changed on the way") +
                ", does not match the MD5 of the bytes sent, " + Md5Hex("0123456789") +
                "; the object was removed");
  std::vector<FaultRequest> log = server.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].method, "DELETE");
  EXPECT_EQ(log[1].path, "/b/bad");

  io::File kms = file.Open();
  EXPECT_TRUE(b.PutReader("kms", kms, 10, "", "private", {}).ok());
  io::File good = file.Open();
  EXPECT_TRUE(b.PutReader("good", good, 10, "", "private", {}).ok());

  auto multi = b.InitMulti("parts", "", "private", {});
  ASSERT_TRUE(multi.ok());
  auto parts = multi->PutAll(file.Open(), 6, 1);
  ASSERT_FALSE(parts.ok());
  EXPECT_EQ(parts.error().message(), "the MD5 of part 1 as stored, " +
                                         Md5Hex("changed on the way") +
                                         ", does not match the MD5 of the bytes sent, " +
                                         Md5Hex("012345"));
}

}  // namespace
}  // namespace qrw::s3
