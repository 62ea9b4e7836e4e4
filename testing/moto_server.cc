/*
 * Start launches moto through a Python script, waits for the ready line and takes the port and
 * both sets of credentials from that line's groups. The server object owns the process and its
 * scratch directory, and sessions are built from the endpoint and the user's key. Log depends on
 * the process and on the offset that Start records, so it is usable once Start has succeeded.
 */
#include "testing/moto_server.h"

#include <chrono>
#include <fstream>

#include "platform/fs.h"
#include "platform/strformat.h"
#include "testing/scratch_directory.h"

namespace qrw::testing {
namespace {

// The Python that runs moto: the one moto_server itself names, else python3
// (a version manager's shim stands for the right one).
std::string MotoPython() {
  std::ifstream script(FindProgram("moto_server"));
  std::string first;
  std::getline(script, first);
  // "#!/opt/venv/bin/python" gives "/opt/venv/bin/python". A line with a space, such as
  // "#!/usr/bin/env python3", is not a plain path and falls through to python3, as does a script
  // that can't be opened.
  if (first.rfind("#!", 0) == 0 && first.find("python") != std::string::npos &&
      first.find(' ') == std::string::npos) {
    return first.substr(2);
  }
  return "python3";
}

}  // namespace

std::string MotoServer::Unavailable() {
  return FindProgram("moto_server").empty() ? "moto_server (moto 5) is not on PATH" : "";
}

Result<std::unique_ptr<MotoServer>> MotoServer::Start() {
  auto begin = std::chrono::steady_clock::now();
  Result<std::string> made = MakeScratchDirectory("qrw-moto");
  if (!made.ok()) {
    return made.error();
  }
  const std::string& dir = made.value();
  std::unique_ptr<MotoServer> server(new MotoServer);
  // Set before the launch, so that if the launch fails, the destructor still removes the
  // directory.
  server->directory_ = dir;
  auto process = BackgroundProcess::Start(
      {MotoPython(), std::string(QRW_TESTING_SOURCE_DIR) + "/testing/moto_launcher.py"}, {},
      dir + "/moto.log",
      "QRW-MOTO-READY port=([0-9]+) key=(\\S+) secret=(\\S+) temporary-key=(\\S+) "
      "temporary-secret=(\\S+) token=(\\S+)\n",
      60000);
  if (!process.ok()) {
    return process.error();
  }
  // The groups follow the order in the pattern: port, key, secret, then the temporary key, secret
  // and token.
  const std::vector<std::string>& g = process.value()->groups();
  server->endpoint_ = "http://127.0.0.1:" + g[0];
  server->user_ = s3::Credentials{g[1], g[2]};
  server->temporary_ = s3::Credentials{g[3], g[4], g[5]};
  server->process_ = std::move(process).value();
  const std::string log = server->process_->Log();
  // Finds the end of the ready line, so that Log starts on the line after it. If there is no such
  // line, everything written so far is skipped.
  const size_t ready_end = log.find('\n', log.find("QRW-MOTO-READY"));
  server->log_start_ = ready_end == std::string::npos ? log.size() : ready_end + 1;
  server->start_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - begin)
                          .count();
  return server;
}

Result<MotoServer*> MotoServer::Shared() {
  // Initialized once, even with several threads calling. A failed start is kept too, so later
  // calls return the same error without another try. The static keeps ownership of the server, and
  // callers must not delete the pointer.
  static Result<std::unique_ptr<MotoServer>> shared = Start();
  if (!shared.ok()) {
    return shared.error();
  }
  return shared.value().get();
}

MotoServer::~MotoServer() {
  // The process goes first, since its log file is in the directory removed next.
  process_.reset();
  if (!directory_.empty()) {
    (void)fs::RemoveAll(directory_);
  }
}

std::string MotoServer::Log() const {
  const std::string log = process_->Log();
  return log.size() > log_start_ ? log.substr(log_start_) : "";
}

s3::Session MotoServer::NewSession(s3::SignatureVersion signature) const {
  return s3::Session(s3::Config{endpoint_, "us-east-1", user_, signature});
}

Error MotoServer::CreateBucket(const std::string& name) const {
  return NewSession(s3::SignatureVersion::kV4).GetBucket(name).PutBucket();
}

}  // namespace qrw::testing
