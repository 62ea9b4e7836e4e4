// Fuzz target: reading and unpacking any bytes as a tarred bag.
//
// Each input is written as a tar file into a sandbox of its own and unpacked
// into a fresh folder there:
//   <sandbox>/a/b/outside/canary      must stay as it is
//   <sandbox>/a/b/bags/miami.fuzz.tar the input, must stay as it is
//   <sandbox>/a/b/bags/unpack/        where Untar may write
// After each run the whole sandbox is walked: anything written outside the
// unpacking folder, a link made anywhere, or more bytes unpacked than the
// archive holds (a sparse entry blown up) aborts as a finding.
//
// Run as root, the target first becomes the user "nobody", so that a path
// that escapes the sandbox cannot reach the system's files.
#include <grp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "core/validation/untar.h"
#include "fuzz/fuzz_input.h"
#include "platform/filepath.h"
#include "platform/fs.h"

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr char kCanaryText[] = "left alone\n";

struct Sandbox {
  std::string root;
  std::string canary;
  std::string tar;
  std::string unpack;
};

Sandbox* sandbox = nullptr;

[[noreturn]] void Fail(const std::string& what) { qrw::fuzz::Fail("fuzz_untar", what); }

using qrw::fuzz::ReadAll;

void WriteAll(const std::string& path, const std::string& text) {
  if (!qrw::fuzz::WriteAll(path, text)) Fail("cannot write " + path);
}

void DropRoot() {
  if (geteuid() != 0) {
    return;
  }
  if (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0) {
    Fail("cannot become nobody");
  }
}

Sandbox* MakeSandbox() {
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                     "/fuzz_untar.XXXXXX";
  if (mkdtemp(root.data()) == nullptr) {
    Fail("cannot make the sandbox");
  }
  auto* box = new Sandbox{root, root + "/a/b/outside/canary", root + "/a/b/bags/miami.fuzz.tar",
                          root + "/a/b/bags/unpack"};
  if (qrw::fs::MkdirAll(qrw::filepath::Dir(box->canary), 0755).failed() ||
      qrw::fs::MkdirAll(box->unpack, 0755).failed()) {
    Fail("cannot fill the sandbox");
  }
  WriteAll(box->canary, kCanaryText);
  std::atexit([] { (void)qrw::fs::RemoveAll(sandbox->root); });
  return box;
}

// Walks the sandbox and aborts on anything Untar must not have done.
void CheckSandbox(const std::string& input) {
  const std::set<std::string> expected = {
      sandbox->root + "/a", sandbox->root + "/a/b", sandbox->root + "/a/b/outside",
      sandbox->canary, sandbox->root + "/a/b/bags", sandbox->tar};
  const std::string unpackPrefix = sandbox->unpack + "/";
  int64_t unpackedBytes = 0;
  qrw::Error err = qrw::fs::Walk(
      sandbox->root, [&](const std::string& path, const qrw::fs::FileInfo& info) -> qrw::Error {
        if (info.is_symlink()) {
          Fail("a link was made: " + path);
        }
        if (path == sandbox->root || path == sandbox->unpack) {
          return {};
        }
        if (path.starts_with(unpackPrefix)) {
          if (info.is_regular()) {
            unpackedBytes += info.size;
          }
          return {};
        }
        if (!expected.contains(path)) {
          Fail("written outside the unpacking folder: " + path);
        }
        return {};
      });
  if (err.failed()) {
    Fail("cannot walk the sandbox: " + err.message());
  }
  if (ReadAll(sandbox->canary) != kCanaryText || ReadAll(sandbox->tar) != input) {
    Fail("a file outside the unpacking folder was changed");
  }
  if (unpackedBytes > static_cast<int64_t>(input.size())) {
    Fail("unpacked " + std::to_string(unpackedBytes) + " bytes from an archive of " +
         std::to_string(input.size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  DropRoot();
  sandbox = MakeSandbox();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = qrw::fuzz::Text(data, size);
  WriteAll(sandbox->tar, input);
  qrw::TarResult result = qrw::Untar(sandbox->tar, "miami.fuzz.tar", true, sandbox->unpack);
  (void)result.FilePaths();
  CheckSandbox(input);
  if (qrw::fs::RemoveAll(sandbox->unpack).failed() ||
      qrw::fs::MkdirAll(sandbox->unpack, 0755).failed()) {
    Fail("cannot empty the unpacking folder");
  }
  return 0;
}
