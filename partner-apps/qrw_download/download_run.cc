#include "partner-apps/qrw_download/download_run.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>

#include "core/partner/downloadroom.h"
#include "partner-apps/qrw_download/local_meeting.h"
#include "platform/interrupt.h"
#include "platform/ordered_run.h"
#include "platform/progress.h"

namespace qrw::apps {
namespace {

// Which names have ended, for a later name that must wait for an earlier
// one. Thread-safe.
class EndedNames {
 public:
  explicit EndedNames(size_t count) : ended_(count, 0) {}

  void End(size_t i) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_[i] = 1;
    }
    changed_.notify_all();
  }
  // Waits until each of `earlier` has ended; false after an interrupt.
  bool AwaitAll(const std::vector<size_t>& earlier) {
    constexpr std::chrono::milliseconds kAskEvery(100);
    std::unique_lock<std::mutex> lock(mutex_);
    for (size_t j : earlier) {
      while (ended_[j] == 0) {
        if (Interrupted()) return false;
        changed_.wait_for(lock, kAskEvery);
      }
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<char> ended_;
};

// The steps of one name on worker `s3`: its slot of the budget, its
// download, and the delete once the download is proven. Side by side, the
// name's bytes are counted here, so that its fetch draws no progress line:
// the lines of several would draw over one another and over the lines
// written meanwhile.
DownloadOutcome downloadOne(const DownloadRun& run, S3Client& s3, RoomLedger& room, size_t i,
                            bool sideBySide) {
  DownloadOutcome outcome;
  s3::ConnectionBudget::Slot own = s3.Connections->Take([] { return Interrupted(); });
  if (!own.held()) {
    return outcome;  // interrupted before it started
  }
  progress::Counter bytes;
  std::optional<progress::CountOn> counting;
  if (sideBySide) {
    counting.emplace(&bytes);
  }
  std::ostringstream notices;
  PartnerS3Client::SideBySide on{&s3, &notices, &room, i};
  outcome.download = run.client.DownloadFile(run.client.PartnerConfig.RestorationBucket,
                                             run.names[i], run.checksum, on);
  outcome.notices = notices.str();
  if (!outcome.download.ok() || outcome.download->Placeholder) {
    outcome.ended = true;
    return outcome;
  }
  // After an interrupt nothing is deleted, not even what came whole, and
  // the name has not ended.
  if (Interrupted()) {
    return outcome;
  }
  outcome.ended = true;
  if (outcome.download->Proof != Verification::kUnproven && run.delete_after) {
    outcome.deleted = run.client.DeleteDownloaded(run.client.PartnerConfig.RestorationBucket,
                                                  run.names[i], outcome.download.value(), &s3);
  }
  return outcome;
}

}  // namespace

void DownloadNames(const DownloadRun& run,
                   const std::function<bool(size_t, const DownloadOutcome&)>& report) {
  const size_t count = run.names.size();
  S3Client& main = *run.client.S3Client;
  const size_t workers =
      std::clamp<size_t>(static_cast<size_t>(main.Connections->slots()), 1, std::max<size_t>(count, 1));
  // Each worker has a client (and so a connection) of its own, made on
  // this thread, which owns the one they come from.
  std::vector<S3Client> own;
  for (size_t w = 0; w < workers; ++w) {
    own.push_back(main.ForAnotherThread());
  }
  const std::vector<std::vector<size_t>> met = EarlierNamesMet(run.client, run.names);
  EndedNames ended(count);
  RoomLedger room;
  std::vector<DownloadOutcome> outcomes(count);
  RunInOrderOn(
      count, workers,
      [&](size_t w, size_t i) {
        if (!Interrupted() && ended.AwaitAll(met[i])) {
          outcomes[i] = downloadOne(run, own[w], room, i, workers > 1);
        }
        room.Pass(i);  // a name that claimed no room lets the next claim
        ended.End(i);
      },
      // A name that did not end (an interrupt came first) has no line; the
      // names after it that did end still have theirs, so that no delete
      // goes unreported.
      [&](size_t i) { return !outcomes[i].ended || report(i, outcomes[i]); });
}

}  // namespace qrw::apps
