// One storage-layer transfer, timed, with the process's peak resident memory:
//
//   s3_transfer put       BUCKET KEY FILE             (SaveToS3, one request)
//   s3_transfer multipart BUCKET KEY FILE PART_BYTES  (SaveLargeFileToS3)
//   s3_transfer fetch     BUCKET KEY PATH             (GetKey + FetchToFile with MD5)
//
// The endpoint and credentials come from the environment (AWS_ENDPOINT_URL_S3,
// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY), as for the programs. Prints one
// line: "<mode> bytes=<n> seconds=<s> peak_rss_kib=<k>"; exits 1 on failure.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/storage/s3client.h"
#include "platform/fs.h"

namespace {

long PeakRssKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "s3_transfer: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    return Fail("usage: s3_transfer put|multipart|fetch BUCKET KEY FILE [PART_BYTES]");
  }
  const std::string mode = argv[1], bucket = argv[2], key = argv[3], path = argv[4];
  qrw::S3Client client = qrw::S3Client::NewS3ClientExplicitAuth(
                             "us-east-1", Env("AWS_ACCESS_KEY_ID"), Env("AWS_SECRET_ACCESS_KEY"))
                             .value();
  auto start = std::chrono::steady_clock::now();
  int64_t bytes = 0;
  if (mode == "put" || mode == "multipart") {
    auto info = qrw::fs::Stat(path);
    auto file = qrw::io::File::Open(path);
    if (!info.ok() || !file.ok()) {
      return Fail("cannot open " + path);
    }
    bytes = info->size;
    qrw::Result<std::string> url =
        mode == "put"
            ? client.SaveToS3(bucket, key, "application/x-tar", file.value(), bytes, {})
            : client.SaveLargeFileToS3(bucket, key, "application/x-tar", file.value(), bytes, {},
                                       argc > 5 ? std::atoll(argv[5]) : 500000000);
    if (!url.ok()) {
      return Fail(url.error().message());
    }
  } else if (mode == "fetch") {
    auto entry = client.GetKey(bucket, key);
    if (!entry.ok()) {
      return Fail(entry.error().message());
    }
    qrw::FetchResult result = client.FetchToFile(bucket, entry.value(), path);
    if (!result.ErrorMessage.empty()) {
      return Fail(result.ErrorMessage);
    }
    if (!result.Md5Verified) {
      return Fail("MD5 not verified: " + result.Warning);
    }
    bytes = entry->Size;
  } else {
    return Fail("unknown mode " + mode);
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s bytes=%lld seconds=%.3f peak_rss_kib=%ld\n", mode.c_str(),
              static_cast<long long>(bytes), seconds, PeakRssKib());
  return 0;
}
