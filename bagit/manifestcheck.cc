// The manifest check: every entry against its file, on a pool of workers,
// problems reported in path order.

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bagit/manifest.h"
#include "platform/filepath.h"
#include "platform/interrupt.h"
#include "platform/ordered_run.h"
#include "platform/parallelism.h"
#include "platform/progress.h"
#include "platform/strformat.h"
#include "platform/strings.h"

namespace qrw::bagit {
namespace {

// `joined`, a path inside the cleaned directory `base`, relative to `base`
// ("" for `base` itself).
std::string RelativeInside(const std::string& base, const std::string& joined) {
  if (joined.size() <= base.size()) {
    return "";
  }
  return joined.substr(base.size() + (base == "/" ? 0 : 1));
}

// What checking a batch of entries needs besides the entries.
struct CheckContext {
  std::string dir;   // the bag directory, as the manifest names it
  std::string base;  // dir cleaned
  int dirfd = -1;    // dir opened on disk, or -1
  const BagContents* contents = nullptr;  // the files, where dirfd does not reach them
  std::string_view algorithm;  // of the manifest, for an image's checksums
  const HashFunc* hash_func = nullptr;
  // Digests of the other manifests, taken in the same read of a large file
  // (`others` is the algorithms of `keep` besides this one), or taken from
  // an earlier check.
  ManifestDigests* keep = nullptr;
  std::vector<std::string_view> others;
  ManifestDigests* taken = nullptr;
  const ShownAs* shownAs = nullptr;
  bool lines = false;   // make report lines
  bool errors = false;  // keep the errors
};

// The engines of one thread: the manifest's own, and one for each of the
// other manifests' algorithms (CheckContext::others).
struct Engines {
  std::unique_ptr<Digest> own;
  std::vector<std::unique_ptr<Digest>> others;
};

// The checksum of the opened file at `joined`, and, for a large one, its
// digests by the other manifests' algorithms kept for their checks.
Result<std::string> FileChecksumKeeping(const CheckContext& ctx, const std::string& joined,
                                        io::File& file, Engines& engines) {
  if (ctx.keep == nullptr || ctx.others.empty() ||
      file.SizeAtOpen() < ManifestDigests::kKeepFrom) {
    return FileChecksum(file, *engines.own);
  }
  std::vector<Digest*> all{engines.own.get()};
  for (std::unique_ptr<Digest>& other : engines.others) all.push_back(other.get());
  Result<std::vector<std::string>> sums = FileChecksums(file, all);
  if (!sums.ok()) return sums.error();
  for (size_t i = 0; i < ctx.others.size(); ++i) {
    ctx.keep->Keep(joined, ctx.others[i], std::move(sums.value()[i + 1]));
  }
  return std::move(sums.value()[0]);
}

// The checksum of the file at `joined` (inside ctx.base): a kept digest, or the file's read through the engines (or an image's own). Links
// are resolved inside the bag only, and only a regular file is read:
// nothing outside the bag, no FIFO, no device.
Result<std::string> ComputeChecksum(const CheckContext& ctx, const std::string& joined,
                                    Engines& engines) {
  if (ctx.taken != nullptr) {
    if (std::optional<std::string> sum = ctx.taken->Take(joined, ctx.algorithm)) {
      return *sum;
    }
  }
  const std::string rel = RelativeInside(ctx.base, joined);
  if (ctx.dirfd < 0) {
    return ctx.contents->Checksum(ctx.dir, rel, ctx.algorithm, *engines.own);
  }
  Result<io::File> file = io::File::OpenBeneath(ctx.dirfd, ctx.dir, rel);
  if (!file.ok()) {
    return file.error();
  }
  return FileChecksumKeeping(ctx, joined, file.value(), engines);
}

// The problems of a path never opened, reported like a file that cannot be
// read: the mismatch (when a checksum is listed), then `why`.
ErrorList Refused(const std::string& listed, const std::string& shown, Error why) {
  ErrorList problems;
  if (!listed.empty()) {
    problems.push_back(Errorf("File checksum %s is not valid for %s:%s", listed, shown, ""));
  }
  problems.push_back(std::move(why));
  return problems;
}

// The problems of one entry, in the order they are reported.
ErrorList CheckEntry(const CheckContext& ctx, const std::string& path,
                     const std::string& listed, Engines& engine) {
  // A path that a NUL byte would cut short, and one that leads out of the
  // bag, are never opened.
  if (path.find('\0') != std::string::npos) {
    std::string quoted = Quote(path);
    return Refused(listed, quoted.substr(1, quoted.size() - 2),
                   Errorf("File path %q contains a NUL byte", path));
  }
  // The path joined to the bag and cleaned once, for the check, the kept
  // digests and the open. Joining keeps a leading separator inside
  // ("/data/a.txt" is "<bag>/data/a.txt"), so only ".." elements that climb
  // above the bag lead out.
  const std::string joined = filepath::Join(ctx.base, path);
  if (!filepath::IsWithin(ctx.base, joined)) {
    return Refused(listed, path, Errorf("File path %s leads out of the bag", path));
  }
  Result<std::string> computed = ComputeChecksum(ctx, joined, engine);
  ErrorList problems;
  const std::string& sum = computed.ok() ? computed.value() : std::string();
  if (listed != sum) {
    problems.push_back(Errorf("File checksum %s is not valid for %s:%s", listed, path, sum));
  }
  if (!computed.ok()) {
    problems.push_back(computed.error());
  }
  return problems;
}

}  // namespace

ErrorList Manifest::RunChecksums() const {
  ErrorList problems;
  checkInOrder(nullptr, &problems, nullptr);
  return problems;
}

ErrorList Manifest::RunChecksums(ManifestDigests& kept) const {
  ErrorList problems;
  checkInOrder(nullptr, &problems, nullptr, nullptr, &kept);
  return problems;
}

size_t Manifest::AppendChecksumProblems(std::string* report, ErrorList* problems,
                                        const ShownAs* shownAs,
                                        ManifestDigests* keepForOthers) const {
  return checkInOrder(report, problems, shownAs, keepForOthers);
}

namespace {

constexpr size_t kMaxChecksumWorkers = 16;  // see PlanBatches

// Entries checked as one piece of work: at least the entries between two
// full paths, few enough that the files of a small bag still spread over
// the workers; more when there are many, so that handing out batches and
// adding their problems (a lock and a wake-up each) stays a small part of
// checking them.
constexpr size_t kBatchEntries = ManifestEntries::kRestartInterval;
constexpr size_t kMostBatchEntries = 64 * kBatchEntries;
// Batches a worker gets, about, before batches grow past kBatchEntries.
constexpr size_t kBatchesPerWorker = 64;
// How far the workers may run ahead of the report, in batches: enough to
// keep them busy behind one large file, little enough that the problems
// waiting to be added stay small.
constexpr size_t kBatchesAhead = 256;

// The problems of one batch, waiting for the batches before it.
struct BatchProblems {
  std::string lines;
  ErrorList errors;
  size_t count = 0;
  bool done = false;
};

// `message` with every shownAs->text replaced by shownAs->shown.
Error Shown(Error err, const ShownAs* shownAs) {
  if (shownAs == nullptr || shownAs->text.empty() ||
      err.message().find(shownAs->text) == std::string::npos) {
    return err;
  }
  std::string out = err.message();
  ReplaceAll(out, shownAs->text, shownAs->shown);
  return Error::New(std::move(out));
}

void AppendLine(std::string& lines, const std::string& message) {
  lines += "  ";
  lines += message;
  lines += ".\n";
}

// The problems of the entries [first, last) of `data`, in order. An
// interrupted run checks nothing more; its report is never shown.
BatchProblems CheckBatch(const ManifestEntries& data, size_t first, size_t last,
                         const CheckContext& ctx) {
  BatchProblems batch;
  // One set of engines for the batch: each starts over after its digest.
  Engines engine{(*ctx.hash_func)(), {}};
  for (std::string_view other : ctx.others) {
    engine.others.push_back(LookupHash(other).value()());
  }
  ManifestEntries::const_iterator it = data.At(first);
  for (size_t i = first; i < last && !Interrupted(); ++i, ++it) {
    for (Error& found : CheckEntry(ctx, it->first, it->second, engine)) {
      Error err = Shown(std::move(found), ctx.shownAs);
      ++batch.count;
      if (ctx.lines) {
        AppendLine(batch.lines, err.message());
      }
      if (ctx.errors) {
        batch.errors.push_back(std::move(err));
      }
    }
  }
  batch.done = true;
  return batch;
}

// The report and the problem list that finished batches go into, in batch
// order. The report is reserved at the size that its lines so far promise
// for all batches, so that a report of hundreds of megabytes is not copied
// while it grows.
class InOrderSink {
 public:
  InOrderSink(std::string* report, ErrorList* problems, size_t batches)
      : report_(report),
        problems_(problems),
        batches_(batches),
        reportStart_(report != nullptr ? report->size() : 0) {}

  // Takes the batch numbered `index`; every batch before it is in already.
  void Add(size_t index, BatchProblems& batch) {
    if (report_ != nullptr && !batch.lines.empty()) {
      const size_t needed = report_->size() + batch.lines.size();
      if (needed > report_->capacity()) {
        const size_t made = needed - reportStart_;
        const size_t promised = made / (index + 1) * batches_;
        report_->reserve(std::max(needed, reportStart_ + promised + promised / 16));
      }
      report_->append(batch.lines);
    }
    if (problems_ != nullptr) {
      // No reserve of the exact size here: batch after batch, that would
      // move every error gathered so far each time.
      for (Error& err : batch.errors) {
        problems_->push_back(std::move(err));
      }
    }
    total_ += batch.count;
    // Assigning an empty string would keep the buffer; swapping frees it.
    std::string().swap(batch.lines);
    ErrorList().swap(batch.errors);
  }
  size_t total() const { return total_; }

 private:
  std::string* report_;
  ErrorList* problems_;
  size_t batches_;
  size_t reportStart_;
  size_t total_ = 0;
};

// Runs `work` on up to `threads` threads at once, this one among them, on
// the worker pool: fewer run when no more can be started. Each other thread
// opens and closes its files in a descriptor table of its own, which makes
// a directory of many small files about 1.5 times as fast to check as one
// shared table does. The rule that comes with it: a descriptor a worker
// opens is its own, so whatever the workers share (the bag directory, a tar
// file the image reads texts from) is opened before they start, by this
// thread, and only read by them.
void RunOnThreads(size_t threads, const std::function<void()>& work) {
  const std::thread::id caller = std::this_thread::get_id();
  RunWorkers(
      threads - 1,
      [&](size_t) {
        // The pool runs a worker here when it can start none: this thread
        // keeps the table it shares with the rest of the program.
        if (std::this_thread::get_id() != caller) {
          UsePrivateFileTable();
        }
        work();
      },
      work);
}

// How the entries are cut into batches and shared among workers.
struct BatchPlan {
  size_t entries = 0;
  size_t batchEntries = 0;  // entries of a batch (the last may have fewer)
  size_t batches = 0;
  size_t workers = 0;
  size_t window = 0;  // batches the workers may run ahead of the report
};

BatchPlan PlanBatches(size_t entries) {
  BatchPlan plan;
  plan.entries = entries;
  // One worker per core this bag may use (several bags may be checked at
  // once), but no more than kMaxChecksumWorkers: each holds a 1 MiB read
  // buffer, and disks stop gaining from more readers long before.
  size_t workers = std::clamp<size_t>(ThreadsPerTask(), 1, kMaxChecksumWorkers);
  // A whole number of restart intervals, so that each batch starts at one.
  plan.batchEntries =
      std::clamp(entries / (workers * kBatchesPerWorker) / kBatchEntries * kBatchEntries,
                 kBatchEntries, kMostBatchEntries);
  // A manifest of fewer entries than that, which may list a few large
  // files, is shared out a few entries at a time (At finds a batch's start
  // from the restart before it), so that every worker gets some.
  if (entries < workers * kBatchEntries) {
    plan.batchEntries = std::max<size_t>(1, (entries + workers - 1) / workers);
  }
  plan.batches = (entries + plan.batchEntries - 1) / plan.batchEntries;
  plan.workers = std::max<size_t>(1, std::min(workers, plan.batches));
  // Workers run at most this many batches ahead of the report: about as
  // many entries as kBatchesAhead batches of the smallest size.
  plan.window = std::max(kBatchesAhead * kBatchEntries / plan.batchEntries, 2 * plan.workers);
  return plan;
}

// Hands out the batches of a plan to the workers, and adds the problems of
// finished ones to the sink in batch order.
class BatchQueue {
 public:
  BatchQueue(const BatchPlan& plan, InOrderSink& sink)
      : plan_(plan), sink_(sink), pending_(plan.batches) {}

  // Checks batches of `data` until none is left (or the run is
  // interrupted).
  void Work(const ManifestEntries& data, const CheckContext& ctx) {
    for (;;) {
      size_t b = 0;
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (nextBatch_ >= plan_.batches || Interrupted()) {
          return;
        }
        b = nextBatch_++;
        added_.wait(lock, [&] { return b < nextToAdd_ + plan_.window; });
      }
      const size_t first = b * plan_.batchEntries;
      BatchProblems batch =
          CheckBatch(data, first, std::min(plan_.entries, first + plan_.batchEntries), ctx);
      std::lock_guard<std::mutex> lock(mu_);
      pending_[b] = std::move(batch);
      for (; nextToAdd_ < plan_.batches && pending_[nextToAdd_].done; ++nextToAdd_) {
        sink_.Add(nextToAdd_, pending_[nextToAdd_]);
      }
      added_.notify_all();
    }
  }

 private:
  const BatchPlan& plan_;
  InOrderSink& sink_;
  std::mutex mu_;
  std::condition_variable added_;
  std::vector<BatchProblems> pending_;  // guarded by mu_
  size_t nextBatch_ = 0;                // the next batch to take
  size_t nextToAdd_ = 0;                // the next batch to go into the sink
};

}  // namespace

size_t Manifest::checkInOrder(std::string* report, ErrorList* problems, const ShownAs* shownAs,
                              ManifestDigests* keep, ManifestDigests* taken) const {
  CheckContext ctx;
  ctx.dir = filepath::Dir(name_);
  ctx.base = filepath::Clean(ctx.dir);
  ctx.contents = contents_;
  // The bag directory on disk, opened once for every file below it; when it
  // cannot be, each file opens it again and says why it could not.
  std::optional<io::File> dirHandle;
  if (contents_->OnDisk()) {
    if (Result<io::File> opened = io::File::OpenDirectory(ctx.dir); opened.ok()) {
      dirHandle.emplace(std::move(opened).value());
      ctx.dirfd = dirHandle->fd();
    }
  }
  ctx.algorithm = algorithm_;
  ctx.hash_func = &hash_func_;
  ctx.keep = keep;
  if (keep != nullptr) {
    for (const std::string& other : keep->Algorithms()) {
      if (other != algorithm_ && LookupHash(other).ok()) ctx.others.push_back(other);
    }
  }
  ctx.taken = taken;
  ctx.shownAs = shownAs;
  ctx.lines = report != nullptr;
  ctx.errors = problems != nullptr;

  const BatchPlan plan = PlanBatches(Data.size());
  InOrderSink sink(report, problems, plan.batches);
  BatchQueue queue(plan, sink);
  // The bytes read count on the caller's progress line, from every worker.
  progress::Counter* const counter = progress::CurrentCounter();
  RunOnThreads(plan.workers, [&] {
    progress::CountOn counting(counter);
    queue.Work(Data, ctx);
  });
  return sink.total();
}

}  // namespace qrw::bagit
