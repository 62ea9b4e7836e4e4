// The work of qrw_download over its names: up to the run's budget of
// connections (S3Client::Connections, QRW_S3_MAX_CONCURRENCY) names at
// once, each on a thread and a client of its own, its own connection
// holding a slot of the budget for its look-up, its fetch and its delete;
// the ranges of a large object take further slots of the same budget, so a
// lone large object still gets them all. The outcomes are handed on in the
// order of the names, each once it and every name before it are done, as
// one name at a time would give them:
//
//   - a name that may land on the local file of an earlier name (see
//     local_meeting.h) starts only once that one has ended, and is then
//     refused exactly when it would be one at a time;
//   - the room for each download's bytes is claimed in the order of the
//     names, beside the room the downloads under way hold (RoomLedger);
//   - an object is deleted only after its download was proven, and only
//     without --no-delete, on the name's own connection;
//   - a download's lines for standard error are kept with its outcome;
//   - after an interrupt no further name starts and nothing more is
//     deleted; the downloads under way stop (what they keep stays), and end
//     with their errors. A name whose download came whole but was not
//     deleted because of the interrupt has not ended.
#ifndef QRW_PARTNER_APPS_QRW_DOWNLOAD_DOWNLOAD_RUN_H_
#define QRW_PARTNER_APPS_QRW_DOWNLOAD_DOWNLOAD_RUN_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/partner/partners3client.h"
#include "platform/error.h"

namespace qrw::apps {

// What became of one name.
struct DownloadOutcome {
  bool ended = false;  // false: not started, or stopped by an interrupt before its delete
  Result<PartnerS3Client::Downloaded> download = Error::New("not started");
  // The delete after a proven download (none: not tried).
  std::optional<Error> deleted;
  std::string notices;  // its lines for standard error, in order
};

struct DownloadRun {
  PartnerS3Client& client;
  const std::vector<std::string>& names;
  std::string checksum;       // "md5", "sha256" or "none"
  bool delete_after = true;   // false with --no-delete
};

// Works through run.names and calls report(i, outcome) on this thread, in
// the order of the names, for each that ended, as soon as it and every name
// before it are done; stops once report returns false.
void DownloadNames(const DownloadRun& run,
                   const std::function<bool(size_t, const DownloadOutcome&)>& report);

}  // namespace qrw::apps

#endif  // QRW_PARTNER_APPS_QRW_DOWNLOAD_DOWNLOAD_RUN_H_
