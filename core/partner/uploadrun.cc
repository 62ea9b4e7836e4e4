// The upload operations of PartnerS3Client: UploadFiles, the run of a
// list of files side by side (its contract in partners3client.h), and
// UploadFile, the sending of one.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "core/partner/heldreport.h"
#include "core/partner/partners3client.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/ordered_run.h"
#include "platform/parallelism.h"
#include "platform/printable.h"
#include "platform/progress.h"
#include "platform/s3/connection_budget.h"
#include "platform/s3/parts.h"
#include "platform/strformat.h"

namespace qrw {
namespace {

using UploadOutcome = PartnerS3Client::UploadOutcome;
using UploadCounts = PartnerS3Client::UploadCounts;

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

// A report of CheckBeforeUpload ("[ERROR] " line, then the reason's lines)
// as an error's message: without the prefix and the last line feed.
std::string refusalMessage(std::string report) {
  if (report.starts_with("[ERROR] ")) {
    report.erase(0, 8);
  }
  if (!report.empty() && report.back() == '\n') {
    report.pop_back();
  }
  return report;
}

// Turns taken in the order of the paths: the step between Wait(i) and
// Pass() runs for path i only once it has run for every path before it.
// Tasks start in that order, so each waits only for tasks under way.
class Turns {
 public:
  void Wait(size_t i) {
    std::unique_lock<std::mutex> lock(mu_);
    passed_.wait(lock, [&] { return next_ == i; });
  }
  void Pass() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++next_;
    }
    passed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable passed_;
  size_t next_ = 0;
};

// Sends one open file with `s3` to ReceivingBucket under its base name, in
// one put or, from kMultipartThreshold on, in parts; the verbose lines go
// to `out`, a multipart upload's notices to `notices` (when given).
Error SendFile(const PartnerS3Client& client, S3Client& s3, io::File& file, std::ostream& out,
               std::ostream* notices, SavedObject* saved) {
  const Result<int64_t> currentSize = file.Size();
  if (!currentSize.ok()) {
    return currentSize.error();
  }
  const int64_t size = currentSize.value();
  const std::string& bucket = client.PartnerConfig.ReceivingBucket;
  const std::string key = filepath::Base(file.path());
  const bool verbose = client.LogVerbose && !client.Test;
  const S3Options noOptions;

  Result<std::string> url = std::string();
  if (size >= PartnerS3Client::kMultipartThreshold) {
    if (verbose) {
      out << Sprintf("[INFO]  Sending %s to %s in multi-part put because size is %d\n",
                     PrintableName(key), bucket, size);
    }
    url = s3.SaveLargeFileToS3(bucket, key, PartnerS3Client::kContentType, file, size, noOptions,
                               s3::kPartSize, notices, saved);
  } else {
    if (verbose) {
      out << Sprintf("[INFO]  Sending %s to %s in single-part put\n", PrintableName(key), bucket);
    }
    url = s3.SaveToS3(bucket, key, PartnerS3Client::kContentType, file, size, noOptions, saved);
  }
  if (!url.ok()) {
    return url.error();
  }
  if (verbose) {
    out << Sprintf("[INFO]  File %s saved to %s\n", PrintableName(key),
                   PrintableName(url.value()));
  }
  return Error();
}

// One path of the run: what became of it and the lines it writes.
struct FileTask {
  UploadOutcome outcome;
  HeldReport report;
  bool started = false;  // false: an interrupt came before it was sent or checked
  Error advise;          // a failure of the service or the connection, to advise on
};

class UploadRun {
 public:
  UploadRun(PartnerS3Client& client, const std::vector<std::string>& paths);
  UploadCounts Run();

 private:
  void work(size_t worker, size_t i);
  bool deliver(size_t i, UploadCounts& counts);
  void awaiting(size_t i);
  std::optional<io::File> checkInTurn(size_t i);
  std::optional<io::File> openToUpload(FileTask& task);
  bool refusedByCheck(FileTask& task);
  void send(S3Client& s3, io::File& file, size_t i);
  Error planUpload(S3Client& s3, const io::File& file, FileTask& task);
  void failUpload(FileTask& task, const std::string& shown, const Error& err);

  PartnerS3Client& client_;
  const std::vector<std::string>& paths_;
  std::vector<std::unique_ptr<FileTask>> tasks_;
  const size_t workers_;
  std::vector<S3Client> own_;  // a client for each worker, when there are several
  Turns turns_;
  std::map<std::string, std::string> names_;  // base name -> the path sent under it
  // With several workers, one line for the file the report waits for; each
  // file's bytes count on its own counter, so that its save shows none.
  std::unique_ptr<progress::Counter[]> sent_;
  progress::Line line_;
};

UploadRun::UploadRun(PartnerS3Client& client, const std::vector<std::string>& paths)
    : client_(client),
      paths_(paths),
      workers_(std::clamp<size_t>(static_cast<size_t>(client.S3Client->Connections->slots()), 1,
                                  std::max<size_t>(paths.size(), 1))),
      sent_(new progress::Counter[paths.size()]) {
  for (const std::string& path : paths) {
    tasks_.push_back(std::make_unique<FileTask>());
    tasks_.back()->outcome.Path = path;
    tasks_.back()->outcome.Key = filepath::Base(path);
  }
  // Connections are not shared across threads: each worker has its own.
  for (size_t w = 0; workers_ > 1 && w < workers_; ++w) {
    own_.push_back(client.S3Client->ForAnotherThread());
  }
}

UploadCounts UploadRun::Run() {
  // A validation's own threads share the cores with the other files'.
  SetConcurrentTasks(workers_);
  UploadCounts counts;
  RunInOrderOn(
      paths_.size(), workers_, [&](size_t w, size_t i) { work(w, i); },
      [&](size_t i) { return deliver(i, counts); }, [&](size_t i) { awaiting(i); });
  line_.Hide();
  SetConcurrentTasks(1);
  return counts;
}

void UploadRun::awaiting(size_t i) {
  if (workers_ > 1 && !client_.DryRun && !client_.Test && progress::Wanted()) {
    const Result<fs::FileInfo> info = fs::Stat(paths_[i]);
    line_.Show(filepath::Base(paths_[i]), &sent_[i], info.ok() ? info->size : 0);
  }
}

bool UploadRun::deliver(size_t i, UploadCounts& counts) {
  line_.Hide();
  FileTask& task = *tasks_[i];
  if (!task.started) {
    return false;  // interrupted before its turn: nothing after it is reported
  }
  if (!client_.Test) {
    task.report.WriteTo(client_.out(), client_.err());
  }
  if (task.advise.failed()) {
    client_.Advise(task.advise);
  }
  const UploadOutcome& outcome = task.outcome;
  if (outcome.Skipped) {
    counts.skipped++;
  } else if (outcome.Err.failed()) {
    counts.failed++;
  } else {
    counts.succeeded++;
  }
  if (client_.OnUploadOutcome) {
    client_.OnUploadOutcome(outcome);
  }
  tasks_[i].reset();  // its lines are written
  return true;
}

void UploadRun::work(size_t worker, size_t i) {
  std::optional<io::File> file = checkInTurn(i);
  FileTask& task = *tasks_[i];
  if (!file || refusedByCheck(task)) {
    return;
  }
  // The file's connection holds a slot of the run's budget while it is
  // sent; the parts of a multipart upload take further ones.
  s3::ConnectionBudget::Slot slot =
      client_.S3Client->Connections->Take([] { return Interrupted(); });
  if (!slot.held()) {
    task.started = false;  // nothing of it was sent
    return;
  }
  send(own_.empty() ? *client_.S3Client : own_[worker], *file, i);
}

// The checks that depend on the paths before it (the base names they
// took) are made in turn, in the order of the paths.
std::optional<io::File> UploadRun::checkInTurn(size_t i) {
  FileTask& task = *tasks_[i];
  turns_.Wait(i);
  std::optional<io::File> file;
  if (!Interrupted()) {
    task.started = true;
    file = openToUpload(task);
  }
  turns_.Pass();
  return file;
}

std::optional<io::File> UploadRun::openToUpload(FileTask& task) {
  UploadOutcome& outcome = task.outcome;
  const std::string& path = outcome.Path;
  // Asked before any open: opening a FIFO would wait for a writer, and
  // opening a device can act on it. A path whose status cannot be read is
  // opened all the same, so that the open's error is the one reported.
  const Result<fs::FileInfo> info = fs::Stat(path);
  const bool known = info.ok();
  if (known && info->is_dir()) {
    (client_.LogVerbose ? task.report.out() : task.report.err())
        << Sprintf("[INFO]  Skipping %s because it's a directory.\n", PrintableName(path));
    task.report.err() << TarAdvice(path);
    outcome.Skipped = true;
    outcome.Err = Error::New(Sprintf("Skipping %s because it's a directory.", path));
    return std::nullopt;
  }
  const bool special = known && !info->is_regular();
  Result<io::File> file = special ? Result<io::File>(Errorf("%s is %s, not a regular file",
                                                            PrintableName(path),
                                                            io::FileKind(info->mode)))
                                  : io::File::OpenRegular(path);
  if (!file.ok()) {
    const Error err = special ? Errorf("%s is %s, not a regular file", path,
                                       io::FileKind(info->mode))
                              : file.error();
    failUpload(task,
               Sprintf("Cannot read local file '%s': %s", PrintableName(path),
                       PrintableText(file.error().message())),
               err.Prefixed(Sprintf("Cannot read local file '%s': ", path))
                   .WithKind(ErrorKind::kUnreadable));
    return std::nullopt;
  }
  const auto [earlier, added] = names_.emplace(outcome.Key, path);
  if (!added) {
    failUpload(task,
               Sprintf("Not uploading '%s': '%s' in this run has the same name %s",
                       PrintableName(path), PrintableName(earlier->second),
                       PrintableName(earlier->first)),
               Errorf("Not uploading '%s': '%s' in this run has the same name %s", path,
                      earlier->second, earlier->first));
    return std::nullopt;
  }
  return std::move(file).value();
}

// CheckBeforeUpload (a validation: CPU work, made on the worker), true
// when it refused the file.
bool UploadRun::refusedByCheck(FileTask& task) {
  if (!client_.CheckBeforeUpload) {
    return false;
  }
  std::optional<std::string> refused = client_.CheckBeforeUpload(task.outcome.Path);
  if (!refused) {
    return false;
  }
  task.report.out() << *refused;
  task.outcome.Err = Error::New(refusalMessage(*refused));
  return true;
}

void UploadRun::send(S3Client& s3, io::File& file, size_t i) {
  FileTask& task = *tasks_[i];
  UploadOutcome& outcome = task.outcome;
  if (const Result<int64_t> size = file.Size(); size.ok()) {
    outcome.Size = size.value();
  }
  Error err;
  if (client_.DryRun) {
    err = planUpload(s3, file, task);
  } else {
    std::optional<progress::CountOn> counting;
    if (workers_ > 1) {
      counting.emplace(&sent_[i]);
    }
    err = SendFile(client_, s3, file, task.report.out(), &task.report.err(), &outcome.Saved);
  }
  if (err.failed()) {
    failUpload(task,
               Sprintf("Uploading '%s' to S3: %s", PrintableName(outcome.Path),
                       PrintableText(err.message())),
               err.Prefixed(Sprintf("Uploading '%s' to S3: ", outcome.Path)));
    task.advise = err;
  }
}

// A failed path: its "[ERROR] " line (the printable `shown`) and
// outcome.Err (`err`, whose message is the line's text as it is).
void UploadRun::failUpload(FileTask& task, const std::string& shown, const Error& err) {
  task.report.out() << "[ERROR] " << shown << "\n";
  task.outcome.Err = err;
}

// What a dry run says of an open file instead of sending it: its layout
// and the unfinished upload a multipart put would find.
Error UploadRun::planUpload(S3Client& s3, const io::File& file, FileTask& task) {
  UploadOutcome& outcome = task.outcome;
  const std::string& bucket = client_.PartnerConfig.ReceivingBucket;
  const std::string shown = Sprintf("%s (%d bytes) to %s as %s", PrintableName(outcome.Path),
                                    outcome.Size, bucket, PrintableName(outcome.Key));
  if (outcome.Size < PartnerS3Client::kMultipartThreshold) {
    outcome.Saved.PartSize = outcome.Size;
    task.report.out() << Sprintf("[DRY]   Would upload %s in one put\n", shown);
    return Error();
  }
  if (outcome.Size > s3::kMaxObjectSize) {
    return Error::New(ErrorKind::kRefused,
                      Sprintf("'%s' is %d bytes, more than the %d bytes (5 TiB) S3 keeps in one "
                              "object, so it would not be sent",
                              outcome.Path, outcome.Size, s3::kMaxObjectSize));
  }
  const int64_t partSize = s3::FittingPartSize(outcome.Size, s3::kPartSize);
  outcome.Saved.Parts = s3::PartCount(outcome.Size, partSize);
  outcome.Saved.PartSize = partSize;
  Result<UnfinishedUpload> unfinished =
      s3.FindUnfinishedUpload(bucket, outcome.Key, file, partSize, &task.report.err());
  if (!unfinished.ok()) {
    return unfinished.error();
  }
  outcome.Unfinished = unfinished.value();
  std::string then;
  if (unfinished->Continues) {
    then = Sprintf(", continuing the unfinished upload that stores %d of them",
                   unfinished->StoredParts);
  } else if (unfinished->Aborts) {
    then = Sprintf(", aborting the unfinished upload that does not hold this file's bytes (%s)",
                   PrintableText(unfinished->WhyNot));
  }
  task.report.out() << Sprintf("[DRY]   Would upload %s in a multipart put of %d parts of %d "
                               "bytes%s\n",
                               shown, outcome.Saved.Parts, outcome.Saved.PartSize, then);
  return Error();
}

}  // namespace

PartnerS3Client::UploadCounts PartnerS3Client::UploadFiles(
    const std::vector<std::string>& filePaths) {
  UploadCounts counts;
  if (filePaths.empty()) {
    if (LogVerbose && !Test) {
      out() << "[INFO]  There are no files in the upload list.\n";
    }
    return counts;
  }
  counts = UploadRun(*this, filePaths).Run();
  // A run an interrupt stopped still counts what it did, as qrw_delete's and
  // qrw_download's do (only the JSON summary is left out).
  if (!Test) {
    out() << (DryRun
                         ? Sprintf("Dry run finished: %d would be uploaded, %d failed. Nothing "
                                   "was sent.\n",
                                   counts.succeeded, counts.failed)
                         : Sprintf("Finished uploading. %d succeeded, %d failed.\n",
                                   counts.succeeded, counts.failed));
  }
  return counts;
}

Error PartnerS3Client::UploadFile(io::File& file, SavedObject* saved) {
  return SendFile(*this, *S3Client, file, out(), Test ? nullptr : err_, saved);
}

}  // namespace qrw
