/*
 * Runs s3rver as a child process for tests and hands out what is needed to reach it. Start makes a
 * scratch directory, launches the server on a port the system picks, learns that port from the
 * server's own output and probes it once before returning. The object owns both process and
 * directory, so destroying it ends both. Sessions and environment variables are derived from the
 * endpoint found at start and the fixed test keys.
 */
#include "testing/local_s3_server.h"


#include <cstdlib>
#include <fstream>

#include "platform/fs.h"
#include "platform/strformat.h"
#include "testing/background_process.h"
#include "testing/scratch_directory.h"

namespace qrw::testing {
namespace {

// The s3rver entry point: QRW_S3RVER, else the copy installed under tools/.
std::string S3rverScript() {
  const char* override_path = std::getenv("QRW_S3RVER");
  // A variable that is set but empty counts as unset.
  if (override_path != nullptr && override_path[0] != '\0') {
    return override_path;
  }
  return std::string(QRW_TESTING_SOURCE_DIR) + "/tools/s3rver/node_modules/s3rver/bin/s3rver.js";
}

}  // namespace

Result<std::unique_ptr<LocalS3Server>> LocalS3Server::Start(const std::vector<std::string>& buckets) {
  Result<std::string> made = MakeScratchDirectory("qrw-s3rver");
  if (!made.ok()) {
    return made.error();
  }
  const std::string& dir = made.value();
  // make_unique cannot reach the private constructor.
  std::unique_ptr<LocalS3Server> server(new LocalS3Server);
  // Set before the steps that can fail, so that the destructor removes the directory on each early
  // return below.
  server->directory_ = dir;
  const std::string data_dir = dir + "/data";
  const std::string log_path = dir + "/s3rver.log";
  if (Error err = fs::MkdirAll(data_dir, 0755); err.failed()) {
    return err;
  }

  // Port 0 lets the system choose a free port, so parallel test runs do not collide.
  std::vector<std::string> args = {"node", S3rverScript(), "-d", data_dir, "-a", "127.0.0.1",
                                    "-p", "0", "--silent"};
  for (const std::string& bucket : buckets) {
    args.push_back("--configure-bucket");
    args.push_back(bucket);
  }
  // s3rver prints its address once it listens.
  auto process = BackgroundProcess::Start(args, {}, log_path,
                                          "listening on 127\\.0\\.0\\.1:([0-9]+)");
  if (!process.ok()) {
    return Errorf("s3rver: %v", process.error());
  }
  server->process_ = std::move(process).value();
  server->port_ = std::stoi(server->process_->match());
  server->endpoint_ = "http://127.0.0.1:" + server->process_->match();
  // It answers: an unsigned GET / is refused by S3 rules, but it is a reply.
  s3::Session session = server->NewSession();
  // Only whether the call succeeded matters; the answer to whether the object exists is not looked
  // at.
  Result<bool> probe = session.GetBucket("qrw-probe").Exists("probe");
  if (!probe.ok()) {
    return Errorf("s3rver does not answer: %v", probe.error());
  }
  return server;
}

Result<LocalS3Server*> LocalS3Server::Shared() {
  // Initialized once, even with several threads calling. A failed start is kept too, so later
  // calls return the same error without a retry. The static keeps ownership, so callers must not
  // delete the pointer.
  static Result<std::unique_ptr<LocalS3Server>> shared = Start();
  if (!shared.ok()) {
    return shared.error();
  }
  return shared.value().get();
}

LocalS3Server::~LocalS3Server() {
  process_.reset();  // stopped before its data goes
  if (!directory_.empty()) {
    (void)fs::RemoveAll(directory_);
  }
}

std::vector<std::pair<std::string, std::string>> LocalS3Server::Environment() const {
  return {{"AWS_ENDPOINT_URL_S3", endpoint_},
          {"AWS_ACCESS_KEY_ID", kS3rverAccessKey},
          {"AWS_SECRET_ACCESS_KEY", kS3rverSecretKey}};
}

void LocalS3Server::ExportEnvironment() const {
  // Existing values are overwritten and are not restored by the destructor. Call this before other
  // threads read the environment, as setenv is not safe alongside getenv.
  for (const auto& [name, value] : Environment()) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

s3::Session LocalS3Server::NewSession(s3::SignatureVersion signature) const {
  return s3::Session(s3::Config{endpoint_, "us-east-1",
                                s3::Credentials{kS3rverAccessKey, kS3rverSecretKey}, signature});
}

Error LocalS3Server::CreateBucket(const std::string& name) const {
  return NewSession().GetBucket(name).PutBucket();
}

Error LocalS3Server::SetStoredEtag(const std::string& bucket, const std::string& key,
                                   const std::string& etag) const {
  const std::string path = directory_ + "/data/" + bucket + "/" + key + "._S3rver_object.md5";
  // Opening the file for writing would create it, so without this check a mistyped key would seem
  // to succeed. Key "k" in bucket "b" maps to data/b/k._S3rver_object.md5.
  if (!fs::Lstat(path).ok()) {
    return Errorf("no stored object at %s", path);
  }
  std::ofstream out(path, std::ios::trunc);
  out << etag;
  // Closed before the stream is tested, because buffered text may fail to be written only at this
  // point.
  out.close();
  return out ? Error() : Errorf("cannot write %s", path);
}

}  // namespace qrw::testing
