#include "partner-apps/qrw_delete/delete_run.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "platform/interrupt.h"
#include "platform/ordered_run.h"
#include "platform/printable.h"
#include "platform/strformat.h"

namespace qrw::apps {
namespace {

Error notInBucket(const std::string& name, const std::string& bucket, const Error& reply) {
  return Error::New(ErrorKind::kNotFound,
                    Sprintf("%s is not in bucket %s", PrintableName(name), bucket))
      .WithReply(reply.http_status(), reply.s3_code());
}

// A delete of a name that is not there succeeds all the same, so a mistyped
// name would look done: each name is looked up first.
Result<s3::Response> lookUp(const s3::Bucket& bucket, const std::string& name) {
  Result<s3::Response> head = bucket.Head(name);
  if (!head.ok() && head.error().kind() == ErrorKind::kNotFound) {
    return notInBucket(name, bucket.name(), head.error());
  }
  return head;
}

// Deletes the version the look-up saw: a version stored in between is kept
// (a service that ignores the condition deletes whatever it holds).
Error deleteLookedUp(const s3::Bucket& bucket, const std::string& name,
                     const s3::Response& head) {
  const std::string etag = head.Header("Etag");
  if (etag.empty()) {
    return bucket.Del(name);
  }
  Error err = bucket.DelIfMatch(name, etag);
  if (err.kind() == ErrorKind::kMismatch) {
    return Error::New(ErrorKind::kMismatch,
                      Sprintf("%s was replaced in bucket %s after it was looked up, and is "
                              "kept (%v)",
                              PrintableName(name), bucket.name(), err))
        .WithReply(err.http_status(), err.s3_code());
  }
  return err;
}

NameOutcome workOn(const s3::Bucket& bucket, const std::string& name, bool dryRun) {
  NameOutcome outcome;
  if (Interrupted()) {
    return outcome;  // not started
  }
  outcome.started = true;
  Result<s3::Response> head = lookUp(bucket, name);
  if (!head.ok()) {
    outcome.err = head.error();
    return outcome;
  }
  outcome.size = head->ContentLength();
  if (!dryRun) {
    outcome.err = Interrupted() ? InterruptedError() : deleteLookedUp(bucket, name, head.value());
  }
  return outcome;
}

// A name given again, once its earlier occurrence is done: a real run looks
// it up again (and finds it gone when that one was deleted); a dry run
// knows it would.
NameOutcome workOnRepeat(const DeleteRun& run, const std::string& name,
                         const NameOutcome& earlier) {
  if (!earlier.started) {
    return NameOutcome{};
  }
  if (run.dry_run && earlier.err.ok() && !Interrupted()) {
    NameOutcome outcome;
    outcome.started = true;
    outcome.err = notInBucket(name, run.bucket.name(),
                              Error::New(ErrorKind::kNotFound, "").WithReply(404, ""));
    return outcome;
  }
  return workOn(run.bucket, name, run.dry_run);
}

}  // namespace

void DeleteNames(const DeleteRun& run,
                 const std::function<void(size_t, const NameOutcome&)>& report) {
  const std::vector<std::string>& names = run.names;
  // first[i]: where the name of i first stands.
  std::vector<size_t> first(names.size());
  std::unordered_map<std::string_view, size_t> seen;
  for (size_t i = 0; i < names.size(); ++i) {
    first[i] = seen.emplace(names[i], i).first->second;
  }
  const size_t workers =
      std::clamp<size_t>(static_cast<size_t>(std::max(run.concurrency, 1)), 1,
                         std::max<size_t>(seen.size(), 1));
  // Connections are not shared across threads: each worker has its own.
  std::vector<s3::Bucket> own;
  for (size_t w = 0; workers > 1 && w < workers; ++w) {
    own.push_back(run.bucket.Detached(nullptr));
  }
  std::vector<NameOutcome> outcomes(names.size());
  RunInOrderOn(
      names.size(), workers,
      [&](size_t w, size_t i) {
        if (first[i] == i) {
          outcomes[i] = workOn(own.empty() ? run.bucket : own[w], names[i], run.dry_run);
        }
      },
      [&](size_t i) {
        if (first[i] != i) {
          outcomes[i] = workOnRepeat(run, names[i], outcomes[first[i]]);
        }
        if (outcomes[i].started) {
          report(i, outcomes[i]);
        }
        return true;
      });
}

}  // namespace qrw::apps
