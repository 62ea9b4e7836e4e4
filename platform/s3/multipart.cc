// Finding unfinished multipart uploads again and checking the parts they
// hold against a local file, so that another run can continue one.

#include <algorithm>
#include <mutex>

#include "platform/interrupt.h"
#include "platform/ordered_run.h"
#include "platform/s3/session.h"
#include "platform/s3/put_body.h"
#include "platform/s3/request.h"
#include "platform/s3/xml.h"
#include "platform/strformat.h"
#include "platform/strings.h"

namespace qrw::s3 {

Result<std::vector<Upload>> Bucket::ListUploads(const std::string& key) const {
  std::vector<Upload> found;
  std::string key_marker;
  std::string upload_id_marker;
  for (;;) {
    QueryList query = {{"uploads", ""}, {"prefix", key}};
    if (!key_marker.empty()) {
      query.emplace_back("key-marker", key_marker);
      query.emplace_back("upload-id-marker", upload_id_marker);
    }
    Result<Response> reply = internal::SendQuery(*session_, name_, "GET", "", std::move(query));
    if (!reply.ok()) {
      return reply.error();
    }
    Result<UploadsPage> page = ParseUploadsReply(reply->body);
    if (!page.ok()) {
      return page.error();
    }
    for (Upload& upload : page->uploads) {
      if (upload.key == key && !upload.upload_id.empty()) {
        found.push_back(std::move(upload));
      }
    }
    if (!page->is_truncated) {
      return found;
    }
    // A truncated page must move the listing on, or it would never end.
    if (page->next_key_marker.empty() || (page->next_key_marker == key_marker &&
                                          page->next_upload_id_marker == upload_id_marker)) {
      return Error::New("the listing of multipart uploads does not move on past a page");
    }
    key_marker = page->next_key_marker;
    upload_id_marker = page->next_upload_id_marker;
  }
}

Multi Bucket::ContinueMulti(const Upload& upload) const {
  return Multi(*this, upload.key, upload.upload_id);
}

Result<std::vector<Part>> Multi::ListParts() const {
  std::vector<Part> parts;
  int marker = 0;
  for (;;) {
    QueryList query = {{"uploadId", upload_id_}};
    if (marker > 0) {
      query.emplace_back("part-number-marker", std::to_string(marker));
    }
    Result<Response> reply =
        internal::SendQuery(*bucket_.session_, bucket_.name(), "GET", key_, std::move(query));
    if (!reply.ok()) {
      return reply.error();
    }
    Result<PartsPage> page = ParsePartsReply(reply->body);
    if (!page.ok()) {
      return page.error();
    }
    parts.insert(parts.end(), page->parts.begin(), page->parts.end());
    if (!page->is_truncated) {
      return parts;
    }
    if (page->next_part_number_marker <= marker) {
      return Error::New("the listing of stored parts does not move on past a page");
    }
    marker = page->next_part_number_marker;
  }
}

namespace {

// Why a stored part does not hold the file's bytes of its number, or ""
// when it does (then *md5 is their MD5 in hex).
Result<std::string> PartMismatch(const internal::PartLayout& layout, const Part& part,
                                 std::string* md5) {
  const int64_t count = PartCount(layout.size, layout.part_size);
  if (part.number < 1 || part.number > count) {
    return Sprintf("part %d is past the file's %d parts", part.number, count);
  }
  const int64_t offset = layout.offset(part.number - 1);
  const int64_t length = layout.length(part.number - 1);
  if (part.size != length) {
    return Sprintf("part %d holds %d bytes where the file has %d", part.number, part.size,
                   length);
  }
  Result<std::vector<uint8_t>> digest = internal::FileMd5(layout.file, offset, length);
  if (!digest.ok()) {
    return digest.error();
  }
  *md5 = HexEncode(digest.value());
  if (AsciiLower(part.etag) != "\"" + *md5 + "\"") {
    return Sprintf("part %d has the ETag %s where the file's bytes have the MD5 %s", part.number,
                   part.etag, *md5);
  }
  return std::string();
}

// What the threads of one MatchStoredParts share: the parts, sorted by
// number, that each gets its MD5 in turn, and the first failure.
struct PartCheck {
  PartCheck(const internal::PartLayout& l, std::vector<Part>& p) : layout(l), parts(p) {}

  const internal::PartLayout layout;
  std::vector<Part>& parts;
  std::mutex mu;  // guards what follows
  size_t next = 0;
  Error failure;

  // The next part to check, or false once none is left or one has failed.
  bool Claim(size_t* index) {
    std::lock_guard<std::mutex> lock(mu);
    if (!failure && Interrupted()) {
      failure = InterruptedError();  // a check of terabytes is not waited for
    }
    if (failure || next >= parts.size()) return false;
    *index = next++;
    return true;
  }

  // Checks parts until none is left or one has failed.
  void Work() {
    size_t index;
    while (Claim(&index)) {
      std::string md5;
      Result<std::string> why = PartMismatch(layout, parts[index], &md5);
      std::lock_guard<std::mutex> lock(mu);
      if (!why.ok() || !why->empty()) {
        if (!failure) {
          failure = why.ok() ? Error::New(ErrorKind::kMismatch, why.value()) : why.error();
        }
        return;
      }
      parts[index].md5 = md5;
    }
  }
};

}  // namespace

Result<std::vector<Part>> MatchStoredParts(const io::File& file, int64_t part_size,
                                           const std::vector<Part>& stored, int concurrency) {
  if (part_size <= 0) {
    return Errorf("invalid part size %d", part_size);
  }
  const Result<int64_t> size = file.Size();
  if (!size.ok()) {
    return size.error();
  }
  std::vector<Part> parts = stored;
  std::sort(parts.begin(), parts.end(),
            [](const Part& a, const Part& b) { return a.number < b.number; });
  // Read on a few threads: the file's bytes, not one core's MD5, should set
  // the pace. The first failure stops the others.
  PartCheck check(internal::PartLayout{file, part_size, size.value()}, parts);
  const size_t workers = std::clamp<size_t>(static_cast<size_t>(std::max(concurrency, 1)), 1,
                                            std::max<size_t>(parts.size(), 1));
  RunWorkers(workers - 1, [&check](size_t) { check.Work(); }, [&check] { check.Work(); });
  if (check.failure) {
    return check.failure;
  }
  // A number listed twice would be sent in the completion twice.
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].number == parts[i - 1].number) {
      return Error::New(ErrorKind::kMismatch,
                        Sprintf("part %d is listed twice", parts[i].number));
    }
  }
  return parts;
}

}  // namespace qrw::s3
