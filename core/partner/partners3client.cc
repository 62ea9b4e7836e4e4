/*
 * Takes one client from its configuration file to downloads, listings and deletes. LoadConfig has
 * to come before initS3Client, which reads the loaded credentials, and the calls that go to
 * storage dereference S3Client, so they need both. A download passes through lookUpDownload, which
 * settles the local path and the listed entry, and then fetchInto, which checks the room, fetches
 * and records the file; PlanDownload shares the first half and stops short of the fetch. The
 * record, landed_, is guarded by landedMutex_ and read by downloadTarget, which refuses a name
 * that would land on a file already in it.
 */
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

// A file that cannot be loaded leaves the client as it was. One that loads but fails Validate
// still fills PartnerConfig and configFile_, so callers must go by the returned error and not by
// whether the fields are set.
Error PartnerS3Client::LoadConfig(const std::string& configFile) {
  Result<qrw::PartnerConfig> config = LoadPartnerConfig(configFile);
  if (!config.ok()) {
    return config.error();
  }
  PartnerConfig = std::move(config).value();
  configFile_ = configFile;
  // Written before Validate runs, so the warnings are seen even when validation then fails.
  for (const std::string& warning : PartnerConfig.ReadingWarnings()) {
    *err_ << warning << std::endl;
  }
  return PartnerConfig.Validate();
}

// Gathers where the credentials came from and what the environment holds, and leaves the choice of
// text to ServiceAdvice, which may give none.
void PartnerS3Client::Advise(const Error& err) {
  AdviceContext context;
  context.configFile = configFile_;
  context.keyFromEnvironment = PartnerConfig.AccessKeyFromEnvironment;
  context.secretFromEnvironment = PartnerConfig.SecretFromEnvironment;
  const std::string environmentKey = Getenv("AWS_ACCESS_KEY_ID");
  // True only when the configuration took its key from elsewhere and the environment holds a
  // different one: file key A with environment key B sets it, the same key in both places does
  // not.
  context.environmentKeyUnused = !context.keyFromEnvironment && !environmentKey.empty() &&
                                 environmentKey != PartnerConfig.AwsAccessKeyId;
  context.exampleKey =
      !context.keyFromEnvironment && PartnerConfig.AwsAccessKeyId == kSampleAccessKeyId;
  context.sessionToken = !PartnerConfig.AwsSessionToken.empty();
  if (s3::CaBundle bundle = s3::CaBundleFromEnvironment(); !bundle.path.empty()) {
    context.caBundleVariable = bundle.variable;
  }
  // Without a client, before initS3Client has succeeded, the endpoint keeps its default.
  if (S3Client) {
    context.endpoint = S3Client->S3.endpoint();
  }
  std::optional<std::string> advice = ServiceAdvice(err, context);
  // Test is looked at before the insert, so advice held back under Test is not marked as written.
  // The set compares whole texts: insert gives true only for a text not seen before.
  if (advice && !Test && advised_.insert(*advice).second) {
    *err_ << *advice << std::endl;
  }
}

Error PartnerS3Client::initS3Client() {
  // Checked here, so that a mistyped path stops the program before any
  // request instead of failing each one.
  if (Error err = s3::CheckCaBundle(s3::CaBundleFromEnvironment()); err.failed()) {
    return err;
  }
  // The credentials are those LoadConfig stored, so calling this first would build a client from
  // empty ones.
  Result<qrw::S3Client> client = qrw::S3Client::NewS3ClientExplicitAuth(
      s3::RegionFromEnvironment(), PartnerConfig.AwsAccessKeyId, PartnerConfig.AwsSecretAccessKey,
      PartnerConfig.AwsSessionToken);
  if (!client.ok()) {
    return Errorf("Cannot init S3 client: %v\n", client.error());
  }
  // Reached only on success: a failed call leaves S3Client as it was.
  S3Client.emplace(std::move(client).value());
  return Error();
}

// Only `out` is handed on, so notices and advice go to std::cerr. The client is moved into the
// Result, as its unique_ptr member rules out a copy; the mutex sits behind that pointer because a
// std::mutex cannot be moved.
Result<PartnerS3Client> NewPartnerS3ClientFromConfigFile(const std::string& configFile,
                                                         bool logVerbose, std::ostream* out) {
  PartnerS3Client client(logVerbose, out);
  if (Error err = client.LoadConfig(configFile); err.failed()) {
    return err;
  }
  if (Error err = client.initS3Client(); err.failed()) {
    return err;
  }
  return client;
}

// Judges the path by its text alone: with DownloadDir "downloads", "/etc/a.tar" gives
// "downloads/etc/a.tar", while "../a.tar" is refused. Symbolic links are left to downloadTarget.
Result<std::string> PartnerS3Client::DownloadPath(const std::string& key) const {
  const std::string& dir = PartnerConfig.DownloadDir;
  std::string path = filepath::Join(dir, key);
  if (!filepath::IsWithin(dir, path)) {
    return Errorf("local path %s would leave the download directory %s", PrintableName(path),
                  dir);
  }
  return path;
}

// Runs the name checks from text to disk and gives back the resolved path, which the later steps
// use in place of the joined one. It only reads landed_; the entry is added by land, so two
// downloads under way at once do not see each other here.
Result<std::string> PartnerS3Client::downloadTarget(const std::string& key) const {
  Result<std::string> localPath = DownloadPath(key);
  if (!localPath.ok()) {
    return localPath.error();
  }
  if (Error err = CheckLocalName(key); err.failed()) {
    return err;
  }
  const std::string& dir = PartnerConfig.DownloadDir;
  Result<std::string> resolved = ResolveInside(dir, localPath.value());
  if (!resolved.ok()) {
    return resolved.error();
  }
  if (Error err = CheckNameLengths(dir, resolved.value(), key, HiddenNamesExtraLength()); err.failed()) {
    return err;
  }
  // One file, one name: a later name that lands where an earlier download of
  // this run did (the same name again, or a folder of another case on a
  // file system that ignores case) would replace it.
  const Result<fs::FileInfo> there = fs::Lstat(resolved.value());
  // The look at the disk comes before the lock, so the mutex covers just the scan.
  std::lock_guard<std::mutex> lock(*landedMutex_);
  for (const LandedFile& landed : landed_) {
    // Both tests are needed. A plan for a file not yet on disk has no file information to compare,
    // so its path has to match; "Dir/a.tar" and "dir/a.tar" differ as paths but can be one file on
    // disk.
    if (landed.path == resolved.value() || (there.ok() && there->is_same_file(landed.info))) {
      return Errorf("%s %s to that same local file %s earlier in this run",
                    PrintableName(landed.key),
                    landed.planned ? "would be downloaded" : "was downloaded",
                    PrintableName(resolved.value()));
    }
  }
  return resolved;
}

Result<PartnerS3Client::Target> PartnerS3Client::lookUpDownload(qrw::S3Client& s3,
                                                                const std::string& bucketName,
                                                                const std::string& key,
                                                                bool discardWhenMissing) {
  Target target;
  // An empty object named like a folder is the mark some tools leave for
  // one: written, it would be an empty file that blocks the folder.
  if (!key.empty() && key.back() == '/') {
    // The size decides: an object with such a name that holds bytes goes on through the ordinary
    // checks below.
    Result<S3Key> entry = s3.GetKey(bucketName, key);
    if (!entry.ok()) {
      return entry.error();
    }
    if (entry->Size == 0) {
      target.Placeholder = true;
      return target;
    }
  }
  Result<std::string> resolved = downloadTarget(key);
  if (!resolved.ok()) {
    return resolved.error();
  }
  target.Path = resolved.value();
  // The listing's size and ETag are what the bytes are held to.
  Result<S3Key> entry = s3.GetKey(bucketName, key);
  if (!entry.ok()) {
    // Only a definite "not found" drops the partial file. After another failure, such as a lost
    // connection, it stays so that a later run can continue it.
    if (discardWhenMissing && entry.error().kind() == ErrorKind::kNotFound) {
      DiscardPartial(target.Path);  // what an earlier run kept of it is of no use now
    }
    return entry.error();
  }
  target.Entry = std::move(entry).value();
  return target;
}

Result<PartnerS3Client::Downloaded> PartnerS3Client::DownloadFile(const std::string& bucketName,
                                                                 const std::string& key,
                                                                 const std::string& checksum) {
  // The plain form runs on the client's own S3Client and error stream. With no ledger, fetchInto
  // checks the free space for this one file.
  return DownloadFile(bucketName, key, checksum, SideBySide{&*S3Client, err_, nullptr, 0});
}

Result<PartnerS3Client::Downloaded> PartnerS3Client::DownloadFile(const std::string& bucketName,
                                                                 const std::string& key,
                                                                 const std::string& checksum,
                                                                 const SideBySide& on) {
  // Tested first, so that a bad value costs no request. The match is exact: "MD5" is refused.
  if (checksum != "md5" && checksum != "sha256" && checksum != "none") {
    return Errorf("checksum param '%s' is invalid. Use 'md5', 'sha256' or 'none'", checksum);
  }
  Result<Target> target = lookUpDownload(*on.S3, bucketName, key, true);
  if (!target.ok()) {
    return target.error();
  }
  if (target->Placeholder) {
    Downloaded placeholder;
    placeholder.Placeholder = true;
    return placeholder;
  }
  return fetchInto(on, bucketName, target->Entry, target->Path, checksum);
}

Result<PartnerS3Client::DownloadPlan> PartnerS3Client::PlanDownload(const std::string& bucketName,
                                                                    const std::string& key) {
  // False here, because a plan must not remove a partial file.
  Result<Target> target = lookUpDownload(*S3Client, bucketName, key, false);
  if (!target.ok()) {
    return target.error();
  }
  DownloadPlan plan;
  plan.Placeholder = target->Placeholder;
  if (plan.Placeholder) {
    return plan;
  }
  const S3Key& entry = target->Entry;
  plan.Path = target->Path;
  plan.Size = entry.Size;
  const int64_t toFetch = BytesStillToFetch(bucketName, entry, plan.Path);
  if (Error err = CheckRoom(PartnerConfig.DownloadDir, entry.Key, toFetch); err.failed()) {
    return err;
  }
  // With a size of 1000 and 600 bytes still to fetch, 400 are kept.
  plan.KeptBytes = entry.Size - toFetch;
  // Lstat does not follow links, so a symbolic link at the path counts as something to replace,
  // even a dangling one.
  plan.Replaces = fs::Lstat(plan.Path).ok();
  // From here on a DownloadFile of the same name on this client is refused too, since
  // downloadTarget compares with plans and downloads alike.
  land(key, plan.Path, true);
  return plan;
}

// When the file cannot be looked up, as for a plan of a new file, the entry keeps an empty
// FileInfo and is found by its path.
void PartnerS3Client::land(const std::string& key, const std::string& path, bool planned) {
  const Result<fs::FileInfo> info = fs::Lstat(path);
  std::lock_guard<std::mutex> lock(*landedMutex_);
  landed_.push_back(LandedFile{key, path, info.ok() ? info.value() : fs::FileInfo{}, planned});
}

Result<PartnerS3Client::Downloaded> PartnerS3Client::fetchInto(const SideBySide& on,
                                                              const std::string& bucketName,
                                                              const S3Key& entry,
                                                              const std::string& path,
                                                              const std::string& checksum) {
  const int64_t toFetch = BytesStillToFetch(bucketName, entry, path);
  // Declared outside the branch so that the claim lives until the function returns, through the
  // fetch and on the error paths too.
  RoomLedger::Claim room;
  if (on.Room != nullptr) {
    Result<RoomLedger::Claim> claimed =
        on.Room->Take(on.Order, PartnerConfig.DownloadDir, entry.Key, toFetch);
    if (!claimed.ok()) {
      return claimed.error();
    }
    room = std::move(claimed).value();
  } else if (Error err = CheckRoom(PartnerConfig.DownloadDir, entry.Key, toFetch); err.failed()) {
    return err;
  }
  // Has to be taken before the fetch, which puts the new file in the old one's place; ReplacedLine
  // compares the two afterwards.
  const ReplacedFile before = LookAtReplacedFile(path, entry.Size);
  FetchResult result = on.S3->FetchToFile(bucketName, entry, path, checksum == "sha256");
  // A non-empty ErrorMessage marks the failure. Returning here skips land, so the same name can be
  // tried again in this run.
  if (!result.ErrorMessage.empty()) {
    const Error failure = result.Failure;
    if (std::optional<std::string> full = DiskFullLine(failure, bucketName, entry, path)) {
      *on.Notices << *full << std::endl;
    }
    return failure;
  }
  if (std::optional<std::string> replaced = ReplacedLine(before, path, result.LocalMd5)) {
    *on.Notices << *replaced << std::endl;
  }
  land(entry.Key, path, false);
  Downloaded downloaded;
  downloaded.Proof = result.Proof;
  // ETag and size come from the listing, not from the local file: DeleteDownloaded hands them back
  // to S3 to tell whether the object is still the one fetched.
  downloaded.ETag = entry.ETag;
  downloaded.Size = entry.Size;
  downloaded.Path = path;
  downloaded.Md5 = result.LocalMd5;
  downloaded.Sha256 = result.LocalSha256;
  // "none" matches neither branch and leaves Digest empty, though Md5 is filled in regardless.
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
  // Unconditional, unlike DeleteDownloaded: whatever the bucket holds under the name at that
  // moment goes.
  return S3Client->Delete(bucketName, fileName);
}

Error PartnerS3Client::DeleteDownloaded(const std::string& bucketName, const std::string& key,
                                        const Downloaded& downloaded, qrw::S3Client* on) {
  if (Interrupted()) {
    return InterruptedError();
  }
  // A worker thread passes its own client; without one the call uses the shared S3Client, which
  // must have been set.
  return (on != nullptr ? *on : *S3Client)
      .DeleteIfUnchanged(bucketName, key, downloaded.ETag, downloaded.Size);
}

}  // namespace qrw
