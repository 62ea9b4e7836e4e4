/*
 * Runs a Ceph gateway through testing/ceph_rgw.sh and hands out S3 sessions to it. Start makes a
 * scratch folder, launches the script and waits for its ready line; the object then owns the
 * process and the folder until it is destroyed. Shared keeps one such object in a static slot and
 * remembers the error of a failed start, and StopShared empties the slot.
 */
#include "testing/ceph_rgw.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/fs.h"
#include "platform/strformat.h"
#include "testing/loopback_socket.h"
#include "testing/scratch_directory.h"

namespace qrw::testing {
namespace {

// The programs the launcher runs, each from one of the four packages (or
// their common dependencies).
constexpr const char* kPrograms[] = {"ceph-mon", "ceph-osd",      "ceph-mgr",   "radosgw",
                                     "ceph",     "radosgw-admin", "monmaptool", "ceph-authtool"};

// Keys of the S3 user (RGW takes any 20-character key id and any secret).
constexpr char kAccessKey[] = "QRWCEPHTESTKEY000001";
constexpr char kSecretKey[] = "qrw-ceph-test-secret-0123456789abcdefghij";

int64_t MillisecondsSince(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               begin)
      .count();
}

// A static local, so a gateway still held here is destroyed at normal process exit.
std::unique_ptr<CephRgw>& SharedSlot() {
  static std::unique_ptr<CephRgw> shared;
  return shared;
}

}  // namespace

std::string CephRgw::Unavailable() {
  for (const char* program : kPrograms) {
    if (FindProgram(program).empty()) {
      return Sprintf(
          "%s is not on PATH: the Ceph tests need Debian's ceph-mon, ceph-osd, ceph-mgr and "
          "radosgw (scripts/setup.sh --tests installs them)",
          program);
    }
  }
  return "";
}

Result<std::unique_ptr<CephRgw>> CephRgw::Start() {
  auto begin = std::chrono::steady_clock::now();
  Result<std::string> dir = MakeScratchDirectory("qrw-ceph");
  if (!dir.ok()) {
    return dir.error();
  }
  std::unique_ptr<CephRgw> rgw(new CephRgw);
  // Set before the launch, so that on an early return the destructor removes the folder.
  rgw->directory_ = dir.value();
  rgw->user_ = s3::Credentials{kAccessKey, kSecretKey};
  // Picked here and passed to the script, so the endpoint is built from it and the port in the
  // ready line is not read back.
  const int port = UnusedLoopbackPort();
  auto process = BackgroundProcess::Start(
      {std::string(QRW_TESTING_SOURCE_DIR) + "/testing/ceph_rgw.sh", rgw->directory_ + "/cluster",
       std::to_string(UnusedLoopbackPort()), std::to_string(port), kAccessKey, kSecretKey,
       std::to_string(::getpid())},
      {}, rgw->directory_ + "/launcher.log", "QRW-CEPH-READY port=([0-9]+)\n", kStartTimeoutMs);
  if (!process.ok()) {
    // rgw's destructor stops what did start; the error says how far it got.
    if (MillisecondsSince(begin) >= kStartTimeoutMs) {
      // Elapsed time decides: a failure at 420000 ms or later gets the kind TimedOut looks for,
      // one after 5000 ms is returned as it came. The clock started before the wait, so a wait
      // that ran to its limit is counted.
      return process.error().WithKind(ErrorKind::kTransient);
    }
    return process.error();
  }
  rgw->process_ = std::move(process).value();
  rgw->endpoint_ = Sprintf("http://127.0.0.1:%d", port);
  rgw->start_ms_ = MillisecondsSince(begin);
  return rgw;
}

Result<CephRgw*> CephRgw::Shared() {
  static Error failed;
  static bool tried = false;
  if (!tried) {
    // Set before the start, so a failed one is not tried again: later calls return the stored
    // error at once.
    tried = true;
    Result<std::unique_ptr<CephRgw>> started = Start();
    if (started.ok()) {
      SharedSlot() = std::move(started).value();
    } else {
      failed = started.error();
    }
  }
  // Empty after a failed start, and also once StopShared has run; no second gateway is started
  // then.
  if (SharedSlot() == nullptr) {
    return failed.failed() ? failed : Error::New("the shared Ceph gateway was stopped");
  }
  return SharedSlot().get();
}

void CephRgw::StopShared() { SharedSlot().reset(); }

bool CephRgw::TimedOut(const Error& start_error) {
  return start_error.kind() == ErrorKind::kTransient;
}

CephRgw::~CephRgw() {
  // Stopping the launcher stops the daemons: it kills them by their PIDs,
  // and they share its process group, which is killed if it lingers.
  process_.reset();
  if (!directory_.empty()) {
    (void)fs::RemoveAll(directory_);
  }
}

// Reads the file afresh on each call; gives "" when it cannot be opened.
std::string CephRgw::GatewayLog() const {
  std::ifstream in(directory_ + "/cluster/log/client.rgw.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

s3::Session CephRgw::NewSession(s3::SignatureVersion signature) const {
  return s3::Session(s3::Config{endpoint_, "us-east-1", user_, signature});
}

Error CephRgw::CreateBucket(const std::string& name) const {
  return NewSession(s3::SignatureVersion::kV4).GetBucket(name).PutBucket();
}

}  // namespace qrw::testing
