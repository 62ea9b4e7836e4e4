#include "testing/local_s3_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/fs.h"
#include "platform/strformat.h"

namespace qrw::testing {
namespace {

// The s3rver entry point: QRW_S3RVER, else the copy installed under tools/.
std::string S3rverScript() {
  const char* override_path = std::getenv("QRW_S3RVER");
  if (override_path != nullptr && override_path[0] != '\0') {
    return override_path;
  }
  return std::string(QRW_TESTING_SOURCE_DIR) + "/tools/s3rver/node_modules/s3rver/bin/s3rver.js";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

Result<std::unique_ptr<LocalS3Server>> LocalS3Server::Start(const std::vector<std::string>& buckets) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/qrw-s3rver-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return ErrnoError("mkdtemp", pattern, errno);
  }
  std::unique_ptr<LocalS3Server> server(new LocalS3Server);
  server->directory_ = pattern;
  const std::string data_dir = pattern + "/data";
  const std::string log_path = pattern + "/s3rver.log";
  if (Error err = fs::MkdirAll(data_dir, 0755)) {
    return err;
  }

  std::vector<std::string> args = {"node", S3rverScript(), "-d", data_dir, "-a", "127.0.0.1",
                                    "-p", "0", "--silent"};
  for (const std::string& bucket : buckets) {
    args.push_back("--configure-bucket");
    args.push_back(bucket);
  }
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    return ErrnoError("fork", "", errno);
  }
  if (pid == 0) {
    // Its own process group, so that the whole tree can be stopped, and it
    // dies with the test process.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
      ::_exit(127);
    }
    int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execvp("node", argv.data());
    ::_exit(127);
  }
  server->pid_ = pid;

  // s3rver prints its address once it listens.
  const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string log = ReadFile(log_path);
    std::smatch m;
    if (std::regex_search(log, m, listening)) {
      server->port_ = std::stoi(m[1].str());
      server->endpoint_ = "http://127.0.0.1:" + m[1].str();
      break;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      server->pid_ = -1;
      return Errorf("s3rver exited before it listened: %s", log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (server->port_ == 0) {
    return Error::New("s3rver did not start listening within 30 seconds");
  }
  // It answers: an unsigned GET / is refused by S3 rules, but it is a reply.
  s3::Service service = server->NewService();
  Result<bool> probe = service.GetBucket("qrw-probe").Exists("probe");
  if (!probe.ok()) {
    return Errorf("s3rver does not answer: %v", probe.error());
  }
  return server;
}

Result<LocalS3Server*> LocalS3Server::Shared() {
  static Result<std::unique_ptr<LocalS3Server>> shared = Start();
  if (!shared.ok()) {
    return shared.error();
  }
  return shared.value().get();
}

LocalS3Server::~LocalS3Server() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    int status = 0;
    bool exited = false;
    for (int i = 0; i < 250 && !exited; ++i) {
      exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!exited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (!exited) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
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
  for (const auto& [name, value] : Environment()) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

s3::Service LocalS3Server::NewService(s3::SignatureVersion signature) const {
  return s3::Service(s3::Config{endpoint_, "us-east-1",
                                s3::Credentials{kS3rverAccessKey, kS3rverSecretKey}, signature});
}

Error LocalS3Server::CreateBucket(const std::string& name) const {
  return NewService().GetBucket(name).PutBucket();
}

}  // namespace qrw::testing
