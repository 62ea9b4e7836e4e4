#include "platform/s3/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/digest.h"
#include "platform/s3/object_body.h"
#include "platform/s3/session.h"
#include "testing/fault_server.h"

namespace qrw::s3 {
namespace {

using qrw::testing::FaultReply;
using qrw::testing::FaultRequest;
using qrw::testing::FaultServer;
using std::chrono::milliseconds;
using std::chrono::seconds;

Session SessionFor(const std::string& endpoint, int max_attempts, int read_timeout = 60) {
  Config config{endpoint, "us-east-1", Credentials{"AKID", "SECRET-KEY"}, SignatureVersion::kV4};
  config.timeouts = TransportOptions{5, read_timeout};
  config.max_attempts = max_attempts;
  return Session(config);
}

TEST(RetryAfter, SecondsOrADateCappedAtTheCeiling) {
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // 06 Nov 1994 08:49:37
  struct Case {
    const char* header;
    milliseconds wait;
  } cases[] = {
      {"3", seconds(3)},
      {"0", milliseconds(0)},
      {"3600", kBackOffCeiling},
      {"99999999999999999999999", kBackOffCeiling},
      {"Sun, 06 Nov 1994 08:49:42 GMT", seconds(5)},
      {"Sun, 06 Nov 1994 09:49:37 GMT", kBackOffCeiling},
      {"Sun, 06 Nov 1994 08:00:00 GMT", milliseconds(0)},  // past
      {"-5", milliseconds(0)},
      {"2.5", milliseconds(0)},
      {"soon", milliseconds(0)},
      {"Sun, 06 Nov 1994 08:49:42 GMT trailing", milliseconds(0)},
      {"", milliseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    Response reply;
    if (*c.header != '\0') reply.headers["Retry-After"] = {c.header};
    EXPECT_EQ(RetryAfter(reply, now).count(), c.wait.count());
  }
}

// A 408 Request Timeout, with or without an S3 code, is tried again, and
// not before its Retry-After has passed.
TEST(RetryAfter, RequestTimeoutIsRepeatedAfterTheWaitAsked) {
  for (const char* body : {"", "<Error><Code>RequestTimeout</Code></Error>"}) {
    SCOPED_TRACE(body);
    std::chrono::steady_clock::time_point first, second;
    FaultServer server([&](const FaultRequest& r) {
      if (r.number == 1) {
        first = std::chrono::steady_clock::now();
        return FaultReply{408, {{"Retry-After", "1"}}, body};
      }
      second = std::chrono::steady_clock::now();
      return FaultReply{204, {}, ""};
    });
    EXPECT_TRUE(SessionFor(server.endpoint(), 3).GetBucket("b").Del("k").ok());
    ASSERT_EQ(server.requests(), 2);
    EXPECT_GE(second - first, milliseconds(950));
  }
}

// The stall rule of a body that continues where it stopped: cuts and
// stalls count together against the attempts until a continuation has
// brought RetryPolicy::kProgressBytes, so a peer that gives a little on
// each connection and stalls ends the body with an error, while one that
// gives much on each completes it.
TEST(StallRule, ContinuationsWithoutRealProgressEndTheBody) {
  constexpr int64_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    int64_t object_size;
    int64_t per_connection;  // bytes before the stall; 0: a byte a second
    int max_attempts;
    bool completes;
    int gets;
  } cases[] = {
      {"trickle", 20, 0, 3, false, 3},
      {"a MiB a connection", 4 * kMiB, kMiB, 3, false, 3},
      {"nine MiB a connection", 20 * kMiB, 9 * kMiB, 2, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content(static_cast<size_t>(c.object_size), 'q');
    for (size_t i = 0; i < content.size(); i += 4093) content[i] = static_cast<char>(i);
    const std::string etag = "\"" + Md5Hex(content) + "\"";
    FaultServer server([&](const FaultRequest& r) {
      FaultReply reply = qrw::testing::ObjectReply(r, content, etag);
      if (c.per_connection == 0) {
        reply.trickle_body = true;
      } else if (static_cast<int64_t>(reply.body.size()) > c.per_connection) {
        reply.stall_after = c.per_connection;
      }
      return reply;
    });
    auto body = SessionFor(server.endpoint(), c.max_attempts, 1).GetBucket("b").GetObject("k");
    ASSERT_TRUE(body.ok()) << body.error().message();
    std::string got;
    Error err;
    char buf[65536];
    for (;;) {
      Result<size_t> n = body.value()->Read(buf, sizeof buf);
      if (!n.ok()) {
        err = n.error();
        break;
      }
      if (n.value() == 0) break;
      got.append(buf, n.value());
    }
    if (c.completes) {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_TRUE(got == content);
    } else {
      EXPECT_EQ(err.kind(), ErrorKind::kTransient) << err.message();
      EXPECT_LT(got.size(), content.size());
    }
    EXPECT_EQ(server.requests(), c.gets);
  }
}

}  // namespace
}  // namespace qrw::s3
