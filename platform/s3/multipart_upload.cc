// A multipart upload's own requests: its start, its parts sent on a few
// connections at once, its completion and its abort.
#include "platform/s3/multipart.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/interrupt.h"
#include "platform/ordered_run.h"
#include "platform/progress.h"
#include "platform/s3/put_body.h"
#include "platform/s3/request.h"
#include "platform/s3/xml.h"
#include "platform/strformat.h"

namespace qrw::s3 {

namespace {

using internal::Call;
using internal::CheckKey;
using internal::CheckStoredMd5;
using internal::ContentMd5;
using internal::Exchange;
using internal::ObjectHeaders;
using internal::FileMd5;
using internal::PartLayout;
using internal::PutBody;
using internal::ReplyError;
using internal::Send;
using internal::SessionState;
using internal::Succeeded;

BodySource FromString(std::shared_ptr<std::string> text, std::shared_ptr<size_t> pos) {
  return [text, pos](char* buf, size_t size) -> Result<size_t> {
    size_t n = std::min(size, text->size() - *pos);
    std::copy_n(text->data() + *pos, n, buf);
    *pos += n;
    return n;
  };
}

std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// What the workers of one PutMissing share: the parts by number (those
// still empty, number 0, to be sent), the indexes still to send, and the
// first failure, which stops the others.
class PartQueue {
 public:
  PartQueue(std::vector<Part> slots, std::shared_ptr<std::atomic<bool>> stop)
      : slots_(std::move(slots)), stop_(std::move(stop)) {
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].number == 0) {
        missing_.push_back(static_cast<int64_t>(i));
      }
    }
  }

  size_t missing() const { return missing_.size(); }

  // No part is left to claim: all are claimed, or one has failed.
  bool Exhausted() {
    std::lock_guard<std::mutex> lock(mu_);
    return failure_.failed() || next_ >= missing_.size();
  }

  // The next index to send, or -1 once none is left or a part has failed.
  int64_t Claim() {
    std::lock_guard<std::mutex> lock(mu_);
    return failure_.failed() || next_ >= missing_.size() ? -1 : missing_[next_++];
  }

  void Fail(Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    if (failure_.ok()) {
      failure_ = std::move(err);
    }
    stop_->store(true);
  }

  void Store(int64_t index, Part part) {
    std::lock_guard<std::mutex> lock(mu_);
    slots_[static_cast<size_t>(index)] = std::move(part);
  }

  // Once the workers are done: every part stored, in order, into *stored;
  // the first failure.
  Error Finish(std::vector<Part>* stored) {
    stored->clear();
    for (Part& part : slots_) {
      if (part.number != 0) {
        stored->push_back(std::move(part));
      }
    }
    return failure_;
  }

 private:
  std::mutex mu_;
  std::vector<Part> slots_;
  std::vector<int64_t> missing_;
  size_t next_ = 0;
  Error failure_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

// Sends one part: its index and the MD5 of its bytes.
using PartPut = std::function<Result<Part>(int64_t index, const std::vector<uint8_t>& md5)>;

// One worker: takes the next missing part until none is left or a part has
// failed. While a part is sent, the worker's next part is hashed for its
// Content-MD5.
void SendParts(PartQueue& queue, const PartLayout& layout, const PartPut& put) {
  int64_t index = queue.Claim();
  if (index < 0) {
    return;
  }
  Result<std::vector<uint8_t>> md5 =
      FileMd5(layout.file, layout.offset(index), layout.length(index));
  while (index >= 0) {
    if (!md5.ok()) {
      return queue.Fail(md5.error());
    }
    const int64_t following = queue.Claim();
    Result<std::vector<uint8_t>> ahead = std::vector<uint8_t>();
    Result<Part> part = Part{};
    // The following part is hashed on a pool thread while this one is sent
    // (before it, on this thread, when no thread can be had).
    auto hash_following = [&](size_t) {
      ahead = FileMd5(layout.file, layout.offset(following), layout.length(following));
    };
    qrw::RunWorkers(following >= 0 ? 1 : 0, hash_following,
                    [&] { part = put(index, md5.value()); });
    if (!part.ok()) {
      return queue.Fail(part.error());
    }
    queue.Store(index, std::move(part).value());
    index = following;
    md5 = std::move(ahead);
  }
}

// The parts of a file of `count` parts by number, from those stored.
std::vector<Part> PartSlots(int64_t count, const std::vector<Part>& stored) {
  std::vector<Part> slots(static_cast<size_t>(count));
  for (const Part& part : stored) {
    if (part.number >= 1 && part.number <= count) {
      slots[static_cast<size_t>(part.number - 1)] = part;
    }
  }
  return slots;
}

// The body of a multipart completion: the parts' numbers and ETags.
std::string CompletionXml(const std::vector<Part>& parts) {
  std::string xml = "<CompleteMultipartUpload>";
  for (const Part& p : parts) {
    xml += "<Part><PartNumber>" + std::to_string(p.number) + "</PartNumber><ETag>" +
           XmlEscape(p.etag) + "</ETag></Part>";
  }
  return xml + "</CompleteMultipartUpload>";
}

}  // namespace

Result<Multi> Bucket::InitMulti(const std::string& key, const std::string& content_type,
                                const std::string& acl, const Options& options) const {
  if (Error err = CheckKey(key); err.failed()) {
    return err;
  }
  // A Content-MD5 would be taken as the digest of this request's empty body.
  Result<HeaderList> headers = ObjectHeaders(content_type, acl, options, false);
  if (!headers.ok()) {
    return headers.error();
  }
  Call call{"POST", key, {{"uploads", ""}}, std::move(headers).value(), nullptr, 0, nullptr};
  Result<Response> reply = Send(*session_, name_, call, false);
  if (!reply.ok()) {
    return reply.error();
  }
  Result<std::string> upload_id = ParseUploadId(reply->body);
  if (!upload_id.ok()) {
    return upload_id.error();
  }
  return Multi(*this, key, std::move(upload_id).value());
}

Result<Part> Multi::PutPart(const Bucket& bucket, const io::File& file, int number,
                            int64_t offset, int64_t length,
                            const std::vector<uint8_t>& md5) const {
  auto body = std::make_shared<PutBody>(file, offset, length);
  body->SetMd5(md5);
  Call call{"PUT",
            key_,
            {{"partNumber", std::to_string(number)}, {"uploadId", upload_id_}},
            {{"Content-MD5", ContentMd5(md5)}},
            PutBody::Source(body),
            length,
            PutBody::Rewinder(body)};
  Result<Response> reply = Send(*bucket.session_, bucket.name(), call, false);
  if (!reply.ok()) {
    return reply.error();
  }
  const std::string md5_hex = body->Md5Hex();
  if (Error mismatch = CheckStoredMd5(reply.value(), md5_hex, Sprintf("part %d", number));
      mismatch.failed()) {
    return mismatch;
  }
  std::string etag = reply->Header("Etag");
  if (etag.empty()) {
    return Errorf("the service returned no ETag for part %d", number);
  }
  return Part{number, etag, length, md5_hex};
}

Result<std::vector<Part>> Multi::PutAll(const io::File& file, int64_t part_size,
                                        int concurrency) const {
  std::vector<Part> parts;
  if (Error err = PutMissing(file, part_size, &parts, concurrency); err.failed()) {
    return err;
  }
  return parts;
}

Error Multi::PutMissing(const io::File& file, int64_t part_size, std::vector<Part>* stored,
                        int concurrency, const std::function<Error()>& after_part,
                        ConnectionBudget* budget) const {
  if (part_size <= 0) {
    return Errorf("invalid part size %d", part_size);
  }
  const Result<int64_t> size = file.Size();
  if (!size.ok()) {
    return size.error();
  }
  const PartLayout layout{file, part_size, size.value()};
  if (PartCount(layout.size, part_size) > kMaxParts) {
    return Errorf("%s is %d bytes: in parts of %d bytes that makes more than the %d parts one "
                  "upload may have",
                  file.path(), layout.size, part_size, kMaxParts);
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  PartQueue queue(PartSlots(PartCount(layout.size, part_size), *stored), stop);
  const int workers = static_cast<int>(std::clamp<int64_t>(
      concurrency, 1, std::max<int64_t>(1, static_cast<int64_t>(queue.missing()))));
  progress::Counter* counter = progress::CurrentCounter();  // the workers count for the caller
  auto work = [&](const Bucket& bucket) {
    progress::CountOn counting(counter);
    SendParts(queue, layout, [&](int64_t index, const std::vector<uint8_t>& md5) -> Result<Part> {
      Result<Part> part = PutPart(bucket, file, static_cast<int>(index + 1), layout.offset(index),
                                  layout.length(index), md5);
      if (part.ok() && after_part) {
        if (Error err = after_part(); err.failed()) {
          queue.Store(index, std::move(part).value());  // stored all the same
          return err;
        }
      }
      return part;
    });
  };
  if (queue.missing() > 0) {
    RunWorkers(workers, stop, budget, [&queue] { return queue.Exhausted(); }, work);
  }
  return queue.Finish(stored);
}

void Multi::RunWorkers(int workers, const std::shared_ptr<std::atomic<bool>>& stop,
                       ConnectionBudget* budget, const std::function<bool()>& nothing_left,
                       const std::function<void(const Bucket&)>& work) const {
  if (workers == 1) {
    work(bucket_);
    return;
  }
  // Made here, on the thread that owns the upload's handle; each worker
  // drops its own as it ends, so that its connection is closed before its
  // slot is given back.
  std::vector<std::optional<Bucket>> buckets;
  for (int i = 0; i < workers; ++i) {
    buckets.emplace_back(bucket_.Detached(stop));
  }
  qrw::RunWorkers(buckets.size(), [&](size_t w) {
    ConnectionBudget::Slot slot;
    if (budget != nullptr && w > 0) {
      slot = budget->Take([&] { return stop->load() || Interrupted() || nothing_left(); });
    }
    if (budget == nullptr || w == 0 || slot.held()) {
      work(*buckets[w]);
    }
    buckets[w].reset();
  });
}

Error Multi::Complete(const std::vector<Part>& parts, std::string* etag) const {
  auto xml = std::make_shared<std::string>(CompletionXml(parts));
  auto pos = std::make_shared<size_t>(0);
  Call call{"POST",
            key_,
            {{"uploadId", upload_id_}},
            {{"Content-Type", "application/xml"}},
            FromString(xml, pos),
            static_cast<int64_t>(xml->size()),
            [pos] {
              *pos = 0;
              return true;
            }};
  call.error_in_ok_reply = true;
  const SessionState& session = *bucket_.session_;
  int attempts = 0;
  Result<Response> reply = Exchange(session, bucket_.name(), call, &attempts);
  if (!reply.ok()) {
    return reply.error();
  }
  // A repeat finds the upload gone when the attempt before it completed the
  // object but its reply was lost; the HEAD that follows an upload shows
  // whether the object is there.
  if (attempts > 1 && ErrorCode(reply.value()) == "NoSuchUpload") {
    return {};  // no ETag known: the caller's proof has only its own
  }
  if (!Succeeded(reply.value())) {
    return ReplyError(reply.value(), false);
  }
  // The service may report a failed assembly in the body of a 200 reply.
  if (ParseErrorReply(reply->body)) {
    return ReplyError(reply.value(), false);
  }
  if (etag != nullptr) {
    *etag = ParseCompleteEtag(reply->body);
  }
  return {};
}

Error Multi::Abort() const {
  Call call{"DELETE", key_, {{"uploadId", upload_id_}}, {}, nullptr, 0, nullptr};
  // After an interrupt: one request, which the interrupt does not stop.
  call.after_interrupt = Interrupted();
  int attempts = 0;
  Result<Response> reply = Exchange(*bucket_.session_, bucket_.name(), call, &attempts);
  if (!reply.ok()) {
    return reply.error();
  }
  // A repeat finds the upload gone when the attempt before it removed it.
  if (Succeeded(reply.value()) || (attempts > 1 && ErrorCode(reply.value()) == "NoSuchUpload")) {
    return {};
  }
  return ReplyError(reply.value(), false);
}

}  // namespace qrw::s3
