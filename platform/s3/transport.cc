#include "platform/s3/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/s3/curl_failure.h"
#include "platform/s3/transfer_watch.h"
#include "platform/strformat.h"

namespace qrw::s3 {
namespace {

// Network buffers: large enough that a stream of gigabytes takes few calls,
// small enough that memory stays flat.
constexpr long kReceiveBufferSize = 512 * 1024;
constexpr long kUploadBufferSize = 1024 * 1024;
// The most a reply body read by Perform (XML) may hold.
constexpr size_t kMaxSmallBody = 64u << 20;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Trim(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) {
    return "";
  }
  size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

bool HasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (CanonicalHeaderKey(h.first) == CanonicalHeaderKey(name)) {
      return true;
    }
  }
  return false;
}

using Clock = TransferWatch::Clock;

// The state of one request on its own easy handle: the reply as it arrives,
// the request body's source, the idle clock and the first error of a
// callback. The easy handle lives exactly as long as the exchange.
class Exchange {
 public:
  // Where reply body bytes go: returns the bytes taken (all of them) or
  // CURL_WRITEFUNC_PAUSE.
  using BodySink = std::function<size_t(char* data, size_t size)>;

  Exchange(const HttpRequest& request, const TransportOptions& options, BodySink sink)
      : easy_(curl_easy_init()),
        request_(request),
        options_(options),
        sink_(std::move(sink)),
        watch_(options, request.after_interrupt) {}
  ~Exchange() {
    if (easy_ != nullptr) {
      curl_easy_cleanup(easy_);  // its connection stays in the shared cache
    }
    curl_slist_free_all(header_list_);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  CURL* easy() const { return easy_; }

  // Sets every option of the request on the easy handle.
  void Setup(CURLSH* share) {
    error_buffer_[0] = '\0';
    watch_.Start();
    curl_easy_setopt(easy_, CURLOPT_SHARE, share);
    curl_easy_setopt(easy_, CURLOPT_URL, request_.url.c_str());
    // Keys go out as written: left to itself, curl would resolve "." and ".."
    // segments, and a key "../other-bucket/x" would name another bucket.
    curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request_.ca_bundle.empty()) {  // instead of the system's store, not besides it
      curl_easy_setopt(easy_, CURLOPT_CAINFO, request_.ca_bundle.c_str());
      curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // Under a cap, reply bodies arrive in slices of the cap's size, so
    // that each waits for no more than its share.
    const Bandwidth* cap = options_.bandwidth.get();
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE,
                     cap != nullptr ? std::min(kReceiveBufferSize, static_cast<long>(cap->slice()))
                                    : kReceiveBufferSize);
    curl_easy_setopt(easy_, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    // Called about once a second even when nothing moves: the idle clock
    // and the interrupt are checked there.
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &Exchange::OnProgress);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
    // The idle clock starts once the connection stands; before that the
    // connect time-out counts.
    curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &Exchange::OnConnected);
    curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
    const int connect = options_.connect_timeout_seconds;
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, connect > 0 ? connect * 1000L : LONG_MAX);
    SetupMethod();
    SetupHeaders();
  }

 private:
  void SetupMethod() {
    const std::string& method = request_.method;
    if (method == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (method == "PUT") {
      curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE,
                       static_cast<curl_off_t>(request_.body_length));
    } else if (method == "POST") {
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request_.body_length));
    } else if (method != "GET") {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (method == "PUT" || method == "POST") {
      curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Exchange::OnRead);
      curl_easy_setopt(easy_, CURLOPT_READDATA, this);
      curl_easy_setopt(easy_, CURLOPT_SEEKFUNCTION, &Exchange::OnSeek);
      curl_easy_setopt(easy_, CURLOPT_SEEKDATA, this);
    }
  }

  void SetupHeaders() {
    for (const auto& [name, value] : request_.headers) {
      // curl drops a header written "Name:" with nothing after it; "Name;"
      // sends it empty, as it was signed.
      bool empty = value.find_first_not_of(" \t") == std::string::npos;
      header_list_ =
          curl_slist_append(header_list_, (empty ? name + ";" : name + ": " + value).c_str());
    }
    // curl's own defaults would be sent unsigned, or (Expect) cost a round
    // trip per upload.
    for (const char* name : {"Content-Type", "Accept", "Expect"}) {
      if (!HasHeader(request_.headers, name)) {
        header_list_ = curl_slist_append(header_list_, (std::string(name) + ":").c_str());
      }
    }
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
  }

 public:
  // The error of a finished transfer (CURLE_OK gives none), with its kind.
  Error Finish(CURLcode code) {
    // A body shorter than announced, whether the reply claims to be done or
    // the connection closed early, names what came of what was due.
    int64_t expected = ContentLength();
    if ((code == CURLE_OK || code == CURLE_PARTIAL_FILE) && request_.method != "HEAD" &&
        expected >= 0 && received_ < expected && response_.status < 300) {
      return Errorf("reply body ended after %d of %d bytes", received_, expected)
          .WithKind(ErrorKind::kTransient);
    }
    if (code == CURLE_OK) {
      return {};
    }
    if (callback_error_.failed()) {
      return callback_error_;
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
      return Errorf("no connection within the connect time-out of %d s",
                    options_.connect_timeout_seconds)
          .WithKind(ErrorKind::kTransient);
    }
    std::string text = error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(code);
    return Error::New(KindOf(code), Trim(text)).WithTransportCause(CauseOf(code));
  }

  // Leaves `away` out of the stall clock: the transfer stood still while
  // its reader did other work, which is no slowness of the peer.
  void Exclude(Clock::duration away) { watch_.Exclude(away); }

  Response& response() { return response_; }
  const Response& response() const { return response_; }
  bool headers_done() const { return headers_done_; }
  int64_t received() const { return received_; }

 private:
  int64_t ContentLength() const {
    std::string value = response_.Header("Content-Length");
    if (value.empty()) {
      return -1;
    }
    try {
      return std::stoll(value);
    } catch (...) {
      return -1;
    }
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Exchange*>(self_ptr);
    std::string_view line(data, size * count);
    self->watch_.AddHeaderBytes(static_cast<int64_t>(line.size()));
    if (line.rfind("HTTP/", 0) == 0) {  // a new reply (after a 100 Continue, too)
      self->response_.status_line = Trim(line);
      self->response_.headers.clear();
      size_t space = line.find(' ');
      self->response_.status =
          space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
      return size * count;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      self->response_.headers[CanonicalHeaderKey(Trim(line.substr(0, colon)))].push_back(
          Trim(line.substr(colon + 1)));
    } else if (Trim(line).empty() && self->response_.status >= 200) {
      self->headers_done_ = true;
    }
    return size * count;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Exchange*>(self_ptr);
    size_t n = size * count;
    self->headers_done_ = true;
    if (self->callback_error_.failed()) {
      return 0;  // curl may deliver after a failed resume (see StreamImpl::Read)
    }
    if (self->response_.status >= 300 || !self->sink_) {
      // An error reply (or a small one): kept whole, within reason.
      if (self->response_.body.size() + n > kMaxSmallBody) {
        self->Fail(Error::New(ErrorKind::kRefused, "reply body too large"));
        return 0;
      }
      self->response_.body.append(data, n);
      self->received_ += static_cast<int64_t>(n);
      return self->Pace(n) ? n : 0;
    }
    size_t taken = self->sink_(data, n);
    if (taken != CURL_WRITEFUNC_PAUSE) {
      self->received_ += static_cast<int64_t>(taken);
      if (!self->Pace(taken)) {
        return 0;  // curl ends the transfer; Finish gives the interrupt
      }
    }
    return taken;
  }

  static size_t OnRead(char* buf, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Exchange*>(self_ptr);
    if (!self->request_.body) {
      return 0;
    }
    size_t room = size * count;
    if (self->options_.bandwidth) {
      room = std::min(room, self->options_.bandwidth->slice());
    }
    Result<size_t> n = self->request_.body(buf, room);
    if (!n.ok()) {
      // The body's own failure: its kind if it has one, never a network one.
      ErrorKind kind = Retryable(n.error().kind()) ? ErrorKind::kOther : n.error().kind();
      self->Fail(n.error().WithKind(kind));
      return CURL_READFUNC_ABORT;
    }
    return self->Pace(n.value()) ? n.value() : CURL_READFUNC_ABORT;
  }

  // Waits the turn of `bytes` at the bandwidth cap (TransferWatch::Pace).
  // False when the wait was cut short; the reason is recorded.
  bool Pace(size_t bytes) {
    if (Error stop = watch_.Pace(bytes); stop.failed()) {
      Fail(std::move(stop));
      return false;
    }
    return true;
  }

  static int OnProgress(void* self_ptr, curl_off_t, curl_off_t dlnow, curl_off_t,
                        curl_off_t ulnow) {
    auto* self = static_cast<Exchange*>(self_ptr);
    if (Error stop = self->watch_.Progress(dlnow, ulnow); stop.failed()) {
      return self->Fail(std::move(stop));
    }
    return 0;
  }

  static int OnConnected(void* self_ptr, char*, char*, int, int) {
    static_cast<Exchange*>(self_ptr)->watch_.Connected();
    return CURL_PREREQFUNC_OK;
  }

  // Records a callback's failure; returns the value that stops the transfer.
  int Fail(Error err) {
    callback_error_ = std::move(err);
    return 1;
  }

  static int OnSeek(void* self_ptr, curl_off_t offset, int origin) {
    auto* self = static_cast<Exchange*>(self_ptr);
    if (offset == 0 && origin == SEEK_SET && self->request_.rewind && self->request_.rewind()) {
      return CURL_SEEKFUNC_OK;
    }
    return CURL_SEEKFUNC_CANTSEEK;
  }

  CURL* easy_;
  const HttpRequest& request_;
  const TransportOptions& options_;
  BodySink sink_;
  curl_slist* header_list_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE];
  Response response_;
  bool headers_done_ = false;
  int64_t received_ = 0;
  TransferWatch watch_;
  Error callback_error_;
};

}  // namespace

std::string Response::Header(const std::string& canonical_name) const {
  auto it = headers.find(canonical_name);
  return it == headers.end() || it->second.empty() ? "" : it->second.front();
}

int64_t Response::ContentLength() const {
  const std::string length = Header("Content-Length");
  return length.empty() ? -1 : std::strtoll(length.c_str(), nullptr, 10);
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

Transport::Transport(TransportOptions options) : options_(options) {
  GlobalInit();
  CURLSH* share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  share_ = share;
}

Transport::~Transport() { curl_share_cleanup(static_cast<CURLSH*>(share_)); }

Result<Response> Transport::Perform(const HttpRequest& request) {
  Exchange exchange(request, options_, nullptr);
  if (exchange.easy() == nullptr) {
    return Error::New("cannot start an HTTP request");
  }
  exchange.Setup(static_cast<CURLSH*>(share_));
  Error err = exchange.Finish(curl_easy_perform(exchange.easy()));
  if (err.failed()) {
    return err;
  }
  return std::move(exchange.response());
}

// A reply body pulled through a curl multi handle: Read drives the transfer
// until the caller's buffer is full, and pauses it when curl has more than
// the buffer can take. At most one network buffer is held back.
class StreamImpl : public Transport::Stream {
 public:
  StreamImpl(std::shared_ptr<Transport> transport, const HttpRequest& request)
      : transport_(std::move(transport)),
        request_(request),
        multi_(curl_multi_init()),
        exchange_(request_, transport_->options_,
                  [this](char* data, size_t n) { return Take(data, n); }),
        easy_(exchange_.easy()) {}

  ~StreamImpl() override {
    if (added_) {
      curl_multi_remove_handle(multi_, easy_);
    }
    curl_multi_cleanup(multi_);
  }

  // Starts the request and waits for the reply's headers (and, for an error
  // reply, its whole body).
  Error Start() {
    if (easy_ == nullptr || multi_ == nullptr) {
      return Error::New("cannot start an HTTP request");
    }
    exchange_.Setup(static_cast<CURLSH*>(transport_->share_));
    curl_multi_add_handle(multi_, easy_);
    added_ = true;
    while (!done_ && !exchange_.headers_done()) {
      Drive();
    }
    while (!done_ && exchange_.response().status >= 300) {
      Drive();
    }
    returned_at_ = Clock::now();  // the caller's time until its first Read
    // Once a reply has begun, a failure belongs to reading its body.
    if (done_ && error_.failed() && exchange_.response().status == 0) {
      return error_;
    }
    return {};
  }

  const Response& response() const override { return exchange_.response(); }

  Result<size_t> Read(void* buf, size_t size) override {
    if (returned_at_ != Clock::time_point{}) {
      exchange_.Exclude(Clock::now() - returned_at_);
    }
    struct Returning {
      Clock::time_point* at;
      ~Returning() { *at = Clock::now(); }
    } returning{&returned_at_};
    target_ = static_cast<char*>(buf);
    target_size_ = size;
    filled_ = 0;
    TakePending();
    while (filled_ < target_size_ && !done_) {
      if (paused_) {
        paused_ = false;
        // May hand over data at once; when that fails, curl drops the rest
        // of what it held and would go on with later bytes.
        if (const CURLcode code = curl_easy_pause(easy_, CURLPAUSE_CONT); code != CURLE_OK) {
          Finish(exchange_.Finish(code));
        }
        continue;
      }
      Drive();
    }
    target_ = nullptr;
    if (!done_ || error_.ok()) CheckAccounted();
    if (filled_ > 0) {
      return filled_;
    }
    if (error_.failed()) {
      return error_;  // sticky: every later read fails the same way
    }
    return size_t{0};
  }

 private:
  // One round of the transfer: wait for the socket, move what is ready.
  void Drive() {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) {
      Finish(Error::New(ErrorKind::kOther, curl_multi_strerror(mc)));
      return;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        Finish(exchange_.Finish(msg->data.result));
      }
    }
    if (!done_ && running > 0 && !paused_ && !Satisfied()) {
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  bool Satisfied() const { return target_ != nullptr && filled_ == target_size_; }

  // Unless paused, curl's count of the body equals the bytes that came
  // through Take; else bytes were lost, this read's (of no known place) are
  // dropped, and the body fails as cut short. Chunked bodies are left out.
  void CheckAccounted() {
    curl_off_t received = 0;
    if (paused_ || !exchange_.response().Header("Transfer-Encoding").empty() ||
        curl_easy_getinfo(easy_, CURLINFO_SIZE_DOWNLOAD_T, &received) != CURLE_OK ||
        received == exchange_.received()) {
      return;
    }
    filled_ = pending_offset_ = 0;
    pending_.clear();
    Finish(Errorf("%d bytes of the reply body were received but not delivered in order",
                  static_cast<int64_t>(received) - exchange_.received())
               .WithKind(ErrorKind::kTransient));
  }

  void Finish(Error err) {
    done_ = true;
    error_ = std::move(err);
  }

  // The body callback: fill the caller's buffer, keep the rest of this one
  // delivery, and pause when a delivery is already kept.
  size_t Take(char* data, size_t n) {
    if (pending_offset_ < pending_.size()) {
      paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    size_t room = target_ == nullptr ? 0 : target_size_ - filled_;
    size_t now = std::min(room, n);
    if (now > 0) {
      std::memcpy(target_ + filled_, data, now);
      filled_ += now;
    }
    pending_.assign(data + now, data + n);
    pending_offset_ = 0;
    return n;
  }

  void TakePending() {
    size_t now = std::min(pending_.size() - pending_offset_, target_size_ - filled_);
    if (now > 0) {
      std::memcpy(target_ + filled_, pending_.data() + pending_offset_, now);
      filled_ += now;
      pending_offset_ += now;
    }
  }

  std::shared_ptr<Transport> transport_;
  HttpRequest request_;
  CURLM* multi_;
  Exchange exchange_;
  CURL* easy_;
  bool added_ = false;
  bool done_ = false;
  bool paused_ = false;
  Error error_;
  std::vector<char> pending_;
  size_t pending_offset_ = 0;
  char* target_ = nullptr;
  size_t target_size_ = 0;
  size_t filled_ = 0;
  Clock::time_point returned_at_;  // when Read last returned
};

Result<std::unique_ptr<Transport::Stream>> Transport::Open(std::shared_ptr<Transport> self,
                                                           const HttpRequest& request) {
  auto stream = std::make_unique<StreamImpl>(std::move(self), request);
  Error err = stream->Start();
  if (err.failed()) {
    return err;
  }
  return std::unique_ptr<Transport::Stream>(std::move(stream));
}

}  // namespace qrw::s3
