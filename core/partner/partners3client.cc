#include "core/partner/partners3client.h"

#include <memory>
#include <utility>

#include "core/storage/localpath.h"
#include "core/storage/partialdownload.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/io.h"
#include "platform/s3/region.h"
#include "platform/s3/trust.h"
#include "platform/strformat.h"

namespace qrw {

Error PartnerS3Client::LoadConfig(const std::string& configFile) {
  Result<qrw::PartnerConfig> config = LoadPartnerConfig(configFile);
  if (!config.ok()) {
    return config.error();
  }
  PartnerConfig = std::move(config).value();
  return PartnerConfig.Validate();
}

Error PartnerS3Client::initS3Client() {
  // Checked here, so that a mistyped path stops the program before any
  // request instead of failing each one.
  if (Error err = s3::CheckCaBundle(s3::CaBundleFromEnvironment())) {
    return err;
  }
  Result<qrw::S3Client> client = qrw::S3Client::NewS3ClientExplicitAuth(
      s3::RegionFromEnvironment(), PartnerConfig.AwsAccessKeyId, PartnerConfig.AwsSecretAccessKey,
      PartnerConfig.AwsSessionToken);
  if (!client.ok()) {
    return Errorf("Cannot init S3 client: %v\n", client.error());
  }
  S3Client.emplace(std::move(client).value());
  return Error();
}

Result<PartnerS3Client> NewPartnerS3ClientFromConfigFile(const std::string& configFile,
                                                         bool logVerbose, std::ostream* out) {
  PartnerS3Client client(logVerbose, out);
  if (Error err = client.LoadConfig(configFile)) {
    return err;
  }
  if (Error err = client.initS3Client()) {
    return err;
  }
  return client;
}

void PartnerS3Client::reportUploadError(const std::string& line) {
  if (!Test) {
    out() << line;
  }
}

std::optional<io::File> PartnerS3Client::openToUpload(const std::string& path,
                                                      std::map<std::string, std::string>& names,
                                                      UploadCounts& counts) {
  // Asked before any open: opening a FIFO would wait for a writer, and
  // opening a device can act on it. A path whose status cannot be read is
  // opened all the same, so that the open's error is the one reported.
  const Result<fs::FileInfo> info = fs::Stat(path);
  const bool known = info.ok();
  if (known && info->is_dir()) {
    if (!Test) {
      (LogVerbose ? out() : *err_) << Sprintf("[INFO]  Skipping %s because it's a directory.\n",
                                              path);
    }
    return std::nullopt;
  }
  Result<io::File> file =
      known && !info->is_regular()
          ? Result<io::File>(Errorf("%s is %s, not a regular file", path, io::FileKind(info->mode)))
          : io::File::OpenRegular(path);
  if (!file.ok()) {
    reportUploadError(Sprintf("[ERROR] Cannot read local file '%s': %v\n", path, file.error()));
    counts.failed++;
    return std::nullopt;
  }
  const auto [earlier, added] = names.emplace(filepath::Base(path), path);
  if (!added) {
    reportUploadError(Sprintf("[ERROR] Not uploading '%s': '%s' in this run has the same name %s\n",
                              path, earlier->second, earlier->first));
    counts.failed++;
    return std::nullopt;
  }
  return std::move(file).value();
}

PartnerS3Client::UploadCounts PartnerS3Client::UploadFiles(
    const std::vector<std::string>& filePaths) {
  UploadCounts counts;
  if (filePaths.empty()) {
    if (verbose()) {
      out() << "[INFO]  There are no files in the upload list.\n";
    }
    return counts;
  }
  std::map<std::string, std::string> names;  // base name -> the path sent under it
  for (const std::string& path : filePaths) {
    std::optional<io::File> file = openToUpload(path, names, counts);
    if (!file) {
      continue;
    }
    if (std::optional<std::string> refused = CheckBeforeUpload ? CheckBeforeUpload(path)
                                                               : std::nullopt) {
      reportUploadError(*refused);
      counts.failed++;
      continue;
    }
    if (Error err = UploadFile(*file)) {
      reportUploadError(Sprintf("[ERROR] Uploading '%s' to S3: %v\n", path, err));
      counts.failed++;
    } else {
      counts.succeeded++;
    }
    if (Interrupted()) {
      break;  // the upload in progress keeps its stored parts; the program ends
    }
  }
  if (!Test) {
    out() << Sprintf("Finished uploading. %d succeeded, %d failed.\n", counts.succeeded,
                     counts.failed);
  }
  return counts;
}

Error PartnerS3Client::UploadFile(io::File& file) {
  const Result<int64_t> currentSize = file.Size();
  if (!currentSize.ok()) {
    return currentSize.error();
  }
  const int64_t size = currentSize.value();
  const std::string& bucket = PartnerConfig.ReceivingBucket;
  const std::string key = filepath::Base(file.path());
  const S3Options noOptions;

  Result<std::string> url = std::string();
  if (size >= kMultipartThreshold) {
    if (verbose()) {
      out() << Sprintf("[INFO]  Sending %s to %s in multi-part put because size is %d\n", key,
                       bucket, size);
    }
    url = S3Client->SaveLargeFileToS3(bucket, key, kContentType, file, size, noOptions, kPartSize,
                                      Test ? nullptr : err_);
  } else {
    if (verbose()) {
      out() << Sprintf("[INFO]  Sending %s to %s in single-part put\n", key, bucket);
    }
    url = S3Client->SaveToS3(bucket, key, kContentType, file, size, noOptions);
  }
  if (!url.ok()) {
    return url.error();
  }
  if (verbose()) {
    out() << Sprintf("[INFO]  File %s saved to %s\n", key, url.value());
  }
  return Error();
}

Result<std::string> PartnerS3Client::DownloadPath(const std::string& key) const {
  const std::string& dir = PartnerConfig.DownloadDir;
  std::string path = filepath::Join(dir, key);
  if (!filepath::IsWithin(dir, path)) {
    return Errorf("local path %s would leave the download directory %s", path, dir);
  }
  return path;
}

Result<PartnerS3Client::Downloaded> PartnerS3Client::DownloadFile(const std::string& bucketName,
                                                                 const std::string& key,
                                                                 const std::string& checksum) {
  if (checksum != "md5" && checksum != "sha256" && checksum != "none") {
    return Errorf("checksum param '%s' is invalid. Use 'md5', 'sha256' or 'none'", checksum);
  }
  Result<std::string> localPath = DownloadPath(key);
  if (!localPath.ok()) {
    return localPath.error();
  }
  Result<std::string> resolved = ResolveInside(PartnerConfig.DownloadDir, localPath.value());
  if (!resolved.ok()) {
    return resolved.error();
  }
  // The listing's size and ETag are what the bytes are held to.
  Result<S3Key> entry = S3Client->GetKey(bucketName, key);
  if (!entry.ok()) {
    if (entry.error().kind() == ErrorKind::kNotFound) {
      DiscardPartial(resolved.value());  // what an earlier run kept of it is of no use now
    }
    return entry.error();
  }
  FetchResult result =
      S3Client->FetchToFile(bucketName, entry.value(), resolved.value(), checksum == "sha256");
  if (!result.ErrorMessage.empty()) {
    return Error::New(result.Kind, result.ErrorMessage);
  }
  Downloaded downloaded;
  downloaded.Proof = result.Proof;
  if (checksum == "sha256") {
    downloaded.Digest = result.LocalSha256;
  } else if (checksum == "md5") {
    downloaded.Digest = result.LocalMd5;  // proven or not: a person may compare it by hand
  }
  return downloaded;
}

Result<std::vector<S3Key>> PartnerS3Client::List(const std::string& bucketName, int64_t limit) {
  return S3Client->ListBucket(bucketName, limit);
}

Error PartnerS3Client::Delete(const std::string& bucketName, const std::string& fileName) {
  // An interrupted run deletes nothing more.
  if (Interrupted()) {
    return InterruptedError();
  }
  return S3Client->Delete(bucketName, fileName);
}

}  // namespace qrw
