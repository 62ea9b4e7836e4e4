#include "core/partner/partners3client.h"

#include <memory>
#include <utility>

#include "core/partner/downloadroom.h"
#include "core/partner/serviceadvice.h"
#include "core/storage/localpath.h"
#include "core/storage/partialdownload.h"
#include "platform/environment.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/io.h"
#include "platform/printable.h"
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
  configFile_ = configFile;
  for (const std::string& warning : PartnerConfig.ReadingWarnings()) {
    *err_ << warning << std::endl;
  }
  return PartnerConfig.Validate();
}

void PartnerS3Client::Advise(const Error& err) {
  AdviceContext context;
  context.configFile = configFile_;
  context.keyFromEnvironment = PartnerConfig.AccessKeyFromEnvironment;
  context.secretFromEnvironment = PartnerConfig.SecretFromEnvironment;
  const std::string environmentKey = Getenv("AWS_ACCESS_KEY_ID");
  context.environmentKeyUnused = !context.keyFromEnvironment && !environmentKey.empty() &&
                                 environmentKey != PartnerConfig.AwsAccessKeyId;
  context.exampleKey =
      !context.keyFromEnvironment && PartnerConfig.AwsAccessKeyId == kSampleAccessKeyId;
  context.sessionToken = !PartnerConfig.AwsSessionToken.empty();
  if (s3::CaBundle bundle = s3::CaBundleFromEnvironment(); !bundle.path.empty()) {
    context.caBundleVariable = bundle.variable;
  }
  if (S3Client) {
    context.endpoint = S3Client->S3.endpoint();
  }
  std::optional<std::string> advice = ServiceAdvice(err, context);
  if (advice && !Test && advised_.insert(*advice).second) {
    *err_ << *advice << std::endl;
  }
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

namespace {

// `word` as a shell reads it back: bare when it holds only safe characters,
// else in single quotes.
std::string ShellWord(const std::string& word) {
  constexpr std::string_view kSafe =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-/+:@%,=";
  if (!word.empty() && word.find_first_not_of(kSafe) == std::string::npos) {
    return word;
  }
  std::string quoted = "'";
  for (char c : word) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// The command that makes the tar of a bag folder as the repository takes it:
// one top folder named like the bag.
std::string TarAdvice(const std::string& folder) {
  std::string dir = folder;
  while (dir.size() > 1 && dir.back() == '/') {
    dir.pop_back();
  }
  const std::string name = filepath::Base(dir);
  return Sprintf("        Only tar files are sent. To send the bag folder %s, make its tar "
                 "first: tar -cf %s -C %s %s\n",
                 folder, ShellWord(name + ".tar"), ShellWord(filepath::Dir(dir)),
                 ShellWord(name));
}

}  // namespace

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
    counts.skipped++;
    if (!Test) {
      (LogVerbose ? out() : *err_) << Sprintf("[INFO]  Skipping %s because it's a directory.\n",
                                              PrintableName(path));
      *err_ << TarAdvice(path) << std::flush;
    }
    return std::nullopt;
  }
  Result<io::File> file =
      known && !info->is_regular()
          ? Result<io::File>(Errorf("%s is %s, not a regular file", PrintableName(path),
                                    io::FileKind(info->mode)))
          : io::File::OpenRegular(path);
  if (!file.ok()) {
    reportUploadError(Sprintf("[ERROR] Cannot read local file '%s': %s\n", PrintableName(path),
                              PrintableText(file.error().message())));
    counts.failed++;
    return std::nullopt;
  }
  const auto [earlier, added] = names.emplace(filepath::Base(path), path);
  if (!added) {
    reportUploadError(Sprintf("[ERROR] Not uploading '%s': '%s' in this run has the same name %s\n",
                              PrintableName(path), PrintableName(earlier->second),
                              PrintableName(earlier->first)));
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
      reportUploadError(Sprintf("[ERROR] Uploading '%s' to S3: %s\n", PrintableName(path),
                                PrintableText(err.message())));
      Advise(err);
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
      out() << Sprintf("[INFO]  Sending %s to %s in multi-part put because size is %d\n",
                       PrintableName(key), bucket, size);
    }
    url = S3Client->SaveLargeFileToS3(bucket, key, kContentType, file, size, noOptions, kPartSize,
                                      Test ? nullptr : err_);
  } else {
    if (verbose()) {
      out() << Sprintf("[INFO]  Sending %s to %s in single-part put\n", PrintableName(key),
                       bucket);
    }
    url = S3Client->SaveToS3(bucket, key, kContentType, file, size, noOptions);
  }
  if (!url.ok()) {
    return url.error();
  }
  if (verbose()) {
    out() << Sprintf("[INFO]  File %s saved to %s\n", PrintableName(key),
                     PrintableName(url.value()));
  }
  return Error();
}

Result<std::string> PartnerS3Client::DownloadPath(const std::string& key) const {
  const std::string& dir = PartnerConfig.DownloadDir;
  std::string path = filepath::Join(dir, key);
  if (!filepath::IsWithin(dir, path)) {
    return Errorf("local path %s would leave the download directory %s", PrintableName(path),
                  dir);
  }
  return path;
}

// The longest name a download keeps beside its file is
// ".NAME.qrw-partial.json.new": 22 bytes more than NAME.
constexpr int64_t kBesideNameExtra = 22;

Result<std::string> PartnerS3Client::downloadTarget(const std::string& key) const {
  Result<std::string> localPath = DownloadPath(key);
  if (!localPath.ok()) {
    return localPath.error();
  }
  if (Error err = CheckLocalName(key)) {
    return err;
  }
  const std::string& dir = PartnerConfig.DownloadDir;
  Result<std::string> resolved = ResolveInside(dir, localPath.value());
  if (!resolved.ok()) {
    return resolved.error();
  }
  if (Error err = CheckNameLengths(dir, resolved.value(), key, kBesideNameExtra)) {
    return err;
  }
  // One file, one name: a later name that lands where an earlier download of
  // this run did (the same name again, or a folder of another case on a
  // file system that ignores case) would replace it.
  const Result<fs::FileInfo> there = fs::Lstat(resolved.value());
  for (const LandedFile& landed : landed_) {
    if (landed.path == resolved.value() || (there.ok() && there->is_same_file(landed.info))) {
      return Errorf("%s was downloaded to that same local file %s earlier in this run",
                    PrintableName(landed.key), PrintableName(resolved.value()));
    }
  }
  return resolved;
}

Result<PartnerS3Client::Downloaded> PartnerS3Client::DownloadFile(const std::string& bucketName,
                                                                 const std::string& key,
                                                                 const std::string& checksum) {
  if (checksum != "md5" && checksum != "sha256" && checksum != "none") {
    return Errorf("checksum param '%s' is invalid. Use 'md5', 'sha256' or 'none'", checksum);
  }
  // An empty object named like a folder is the mark some tools leave for
  // one: written, it would be an empty file that blocks the folder.
  if (!key.empty() && key.back() == '/') {
    Result<S3Key> entry = S3Client->GetKey(bucketName, key);
    if (!entry.ok()) {
      return entry.error();
    }
    if (entry->Size == 0) {
      Downloaded placeholder;
      placeholder.Placeholder = true;
      return placeholder;
    }
  }
  Result<std::string> resolved = downloadTarget(key);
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
  return fetchInto(bucketName, entry.value(), resolved.value(), checksum);
}

Result<PartnerS3Client::Downloaded> PartnerS3Client::fetchInto(const std::string& bucketName,
                                                              const S3Key& entry,
                                                              const std::string& path,
                                                              const std::string& checksum) {
  if (Error err = CheckRoom(PartnerConfig.DownloadDir, entry.Key,
                            BytesStillToFetch(bucketName, entry, path))) {
    return err;
  }
  const ReplacedFile before = LookAtReplacedFile(path, entry.Size);
  FetchResult result = S3Client->FetchToFile(bucketName, entry, path, checksum == "sha256");
  if (!result.ErrorMessage.empty()) {
    const Error failure = result.Failure ? result.Failure.Retold(result.ErrorMessage)
                                         : Error::New(result.Kind, result.ErrorMessage);
    if (std::optional<std::string> full = DiskFullLine(failure, bucketName, entry, path)) {
      *err_ << *full << std::endl;
    }
    return failure;
  }
  if (std::optional<std::string> replaced = ReplacedLine(before, path, result.LocalMd5)) {
    *err_ << *replaced << std::endl;
  }
  if (Result<fs::FileInfo> info = fs::Lstat(path); info.ok()) {
    landed_.push_back(LandedFile{entry.Key, path, info.value()});
  }
  Downloaded downloaded;
  downloaded.Proof = result.Proof;
  downloaded.ETag = entry.ETag;
  downloaded.Size = entry.Size;
  if (checksum == "sha256") {
    downloaded.Digest = result.LocalSha256;
  } else if (checksum == "md5") {
    downloaded.Digest = result.LocalMd5;  // proven or not: a person may compare it by hand
  }
  return downloaded;
}

Result<std::vector<S3Key>> PartnerS3Client::List(const std::string& bucketName, int64_t limit,
                                                 bool* truncated) {
  return S3Client->ListBucket(bucketName, limit, truncated);
}

Error PartnerS3Client::Delete(const std::string& bucketName, const std::string& fileName) {
  // An interrupted run deletes nothing more.
  if (Interrupted()) {
    return InterruptedError();
  }
  return S3Client->Delete(bucketName, fileName);
}

Error PartnerS3Client::DeleteDownloaded(const std::string& bucketName, const std::string& key,
                                        const Downloaded& downloaded) {
  if (Interrupted()) {
    return InterruptedError();
  }
  return S3Client->DeleteIfUnchanged(bucketName, key, downloaded.ETag, downloaded.Size);
}

}  // namespace qrw
