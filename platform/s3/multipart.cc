// Finding unfinished multipart uploads again and checking the parts they
// hold against a local file, so that another run can continue one.
#include "platform/s3/multipart.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "platform/interrupt.h"
#include "platform/ordered_run.h"
#include "platform/s3/put_body.h"
#include "platform/s3/request.h"
#include "platform/s3/xml.h"
#include "platform/strformat.h"
#include "platform/strings.h"

namespace qrw::s3 {

namespace {

// Where a listing of unfinished uploads stands: the markers it was asked
// with, those it has been asked with before, and the uploads seen.
struct UploadsCursor {
  std::string key_marker;
  std::string upload_id_marker;
  std::set<std::pair<std::string, std::string>> markers;
  std::set<std::string> seen;
  int pages = 0;

  // Takes the page's uploads of `key` into *found, and moves on to its
  // next markers; an error when the page does not move the listing on.
  Error Take(UploadsPage& page, const std::string& key, std::vector<Upload>* found) {
    for (Upload& upload : page.uploads) {
      if (!seen.insert(upload.key + '\n' + upload.upload_id).second) {
        return Errorf("the listing of multipart uploads lists the upload %s of '%s' twice",
                      upload.upload_id, upload.key);
      }
      if (upload.key == key && !upload.upload_id.empty()) {
        found->push_back(std::move(upload));
      }
    }
    if (!page.is_truncated) {
      return {};
    }
    markers.emplace(key_marker, upload_id_marker);
    if (page.uploads.empty() || page.next_key_marker.empty() ||
        page.next_key_marker < key_marker ||
        !markers.emplace(page.next_key_marker, page.next_upload_id_marker).second) {
      return Error::New("the listing of multipart uploads does not move on past a page");
    }
    if (++pages >= kMaxUploadPages) {
      return Errorf("the listing of multipart uploads runs past %d pages", kMaxUploadPages);
    }
    key_marker = page.next_key_marker;
    upload_id_marker = page.next_upload_id_marker;
    return {};
  }
};

// Whether a page of ListParts asked with `marker` belongs to the upload
// asked for and moves the listing on; the error when not.
Error CheckPartsPage(const PartsPage& page, const std::string& upload_id, const std::string& key,
                     int marker, int64_t most) {
  if ((!page.upload_id.empty() && page.upload_id != upload_id) ||
      (!page.key.empty() && page.key != key)) {
    return Error::New(ErrorKind::kMismatch,
                      Sprintf("the service listed the parts of the upload %s of '%s' for the "
                              "upload %s of '%s'",
                              page.upload_id, page.key, upload_id, key));
  }
  int last = marker;
  for (const Part& part : page.parts) {
    if (part.number <= last) {
      return Error::New("the listing of stored parts does not move on past a page");
    }
    if (part.number > most) {
      return Error::New(ErrorKind::kMismatch,
                        Sprintf("part %d is past the file's %d parts", part.number, most));
    }
    last = part.number;
  }
  if (page.is_truncated && (page.parts.empty() || page.next_part_number_marker < last)) {
    return Error::New("the listing of stored parts does not move on past a page");
  }
  return {};
}

}  // namespace

Result<std::vector<Upload>> Bucket::ListUploads(const std::string& key) const {
  std::vector<Upload> found;
  UploadsCursor cursor;
  for (;;) {
    QueryList query = {{"uploads", ""}, {"prefix", key}};
    if (!cursor.key_marker.empty()) {
      query.emplace_back("key-marker", cursor.key_marker);
      query.emplace_back("upload-id-marker", cursor.upload_id_marker);
    }
    Result<Response> reply = internal::SendQuery(*session_, name_, "GET", "", std::move(query));
    if (!reply.ok()) {
      return reply.error();
    }
    Result<UploadsPage> page = ParseUploadsReply(reply->body);
    if (!page.ok()) {
      return page.error();
    }
    if (Error err = cursor.Take(page.value(), key, &found); err.failed()) {
      return err;
    }
    if (!page->is_truncated) {
      return found;
    }
  }
}

Multi Bucket::ContinueMulti(const Upload& upload) const {
  return Multi(*this, upload.key, upload.upload_id);
}

Result<std::vector<Part>> Multi::ListParts(int64_t most) const {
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
    if (Error err = CheckPartsPage(page.value(), upload_id_, key_, marker, most); err.failed()) {
      return err;
    }
    parts.insert(parts.end(), page->parts.begin(), page->parts.end());
    if (!page->is_truncated) {
      return parts;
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
    if (failure.ok() && Interrupted()) {
      failure = InterruptedError();  // a check of terabytes is not waited for
    }
    if (failure.failed() || next >= parts.size()) return false;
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
        if (failure.ok()) {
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
  if (check.failure.failed()) {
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
