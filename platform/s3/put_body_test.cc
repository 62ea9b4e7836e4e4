#include "platform/s3/put_body.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/s3/session.h"
#include "testing/fault_server.h"
#include "testing/temp_dir.h"

namespace qrw::s3 {
namespace {

using qrw::testing::FaultReply;
using qrw::testing::FaultRequest;
using qrw::testing::FaultServer;

// The check before a put's last bytes runs once, when they are due: its
// error stops the body short, so that the service never has the whole of
// it, and the put fails with that error.
TEST(PutBodyEndCheck, FailureStopsThePutBeforeItsLastBytes) {
  qrw::testing::TempDir dir;
  const std::string content(3 << 20, 'b');  // several reads of the body
  std::ofstream(dir / "f", std::ios::binary) << content;
  FaultServer server([](const FaultRequest&) {
    return FaultReply{200, {{"ETag", "\"" + std::string(32, '0') + "\""}}, ""};
  });
  Bucket bucket = Session(Config{server.endpoint(), "us-east-1", Credentials{"AKID", "SECRET"},
                                 SignatureVersion::kV4})
                      .GetBucket("b");
  for (bool fails : {true, false}) {
    SCOPED_TRACE(fails);
    int checks = 0;
    Options options;
    options.before_end = [&] {
      ++checks;
      return fails ? Error::New(ErrorKind::kMismatch, "the file changed") : Error();
    };
    io::File file = io::File::Open(dir / "f").value();
    const int before = server.requests();
    Error err = bucket.PutReader("k", file, static_cast<int64_t>(content.size()), "", "",
                                 options);
    EXPECT_EQ(checks, 1);
    if (fails) {
      EXPECT_EQ(err.message(), "the file changed");
      EXPECT_EQ(err.kind(), ErrorKind::kMismatch);
      EXPECT_EQ(server.requests(), before) << "no whole request reached the service";
    } else {
      EXPECT_NE(err.message().find("does not match the MD5 of the bytes sent"), std::string::npos)
          << err.message();  // the scripted ETag is no MD5 of the bytes: the put got through
    }
  }
}

}  // namespace
}  // namespace qrw::s3
