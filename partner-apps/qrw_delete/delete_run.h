// The work of qrw_delete over its names: each name is looked up with a HEAD
// request and then deleted, on condition that the bucket still holds the
// version the look-up saw, up to `concurrency` names at once, each worker on
// a connection of its own. The outcomes are handed on in the order of the
// names, exactly as one name at a time would give them:
//
//   - a name that is not in the bucket fails ("<name> is not in bucket
//     <bucket>", kind kNotFound) instead of looking deleted;
//   - a name given again is worked on only once the name's first occurrence
//     is done (on the calling thread, as it is handed on), so it is deleted
//     once, and the later occurrence finds it gone, as it would one at a
//     time;
//   - after an interrupt no further name is started; the names already
//     under way end (their requests stop within about a second) and are
//     handed on, the others are not.
//
// A dry run makes the look-ups only.
#ifndef QRW_PARTNER_APPS_QRW_DELETE_DELETE_RUN_H_
#define QRW_PARTNER_APPS_QRW_DELETE_DELETE_RUN_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/s3/session.h"

namespace qrw::apps {

// What became of one name.
struct NameOutcome {
  bool started = false;  // false: the run was interrupted before its turn
  Error err;             // of its look-up or its delete; none when it is done
  int64_t size = -1;     // the object's size as looked up, -1 when unknown
};

struct DeleteRun {
  const s3::Bucket& bucket;  // the restoration bucket, of this thread
  const std::vector<std::string>& names;
  int concurrency = 1;  // names worked on at once, at least 1
  bool dry_run = false;
};

// Works through run.names and calls report(i, outcome) on this thread for
// every name that was started, in the order of the names, as soon as it and
// every name before it are done.
void DeleteNames(const DeleteRun& run,
                 const std::function<void(size_t, const NameOutcome&)>& report);

}  // namespace qrw::apps

#endif  // QRW_PARTNER_APPS_QRW_DELETE_DELETE_RUN_H_
