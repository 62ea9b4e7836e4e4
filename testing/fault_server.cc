/*
 * Serves scripted HTTP replies, including deliberately broken ones. For each connection Serve
 * calls ServeOne until it returns false; ServeOne reads a whole request, logs and numbers it, asks
 * the handler for a reply and lets Answer send it or misbehave as told. The log and the handler
 * share one mutex, while sending happens outside it, so a stalled connection does not hold up the
 * others. ObjectReply is a ready-made answer that handlers can return for object reads.
 */
#include "testing/fault_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "testing/loopback_socket.h"

namespace qrw::testing {
namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string Trim(const std::string& text) {
  size_t b = text.find_first_not_of(" \t");
  size_t e = text.find_last_not_of(" \t\r");
  // A blank text has no first character to keep and gives "". Otherwise both ends are kept: " a
  // b\r" has b = 1 and e = 3, which gives "a b".
  return b == std::string::npos ? "" : text.substr(b, e - b + 1);
}

// The request line and headers (names in lower case) of one request head.
FaultRequest ParseHead(const std::string& head) {
  FaultRequest request;
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  size_t sp1 = first.find(' ');
  size_t sp2 = first.find(' ', sp1 + 1);
  request.method = first.substr(0, sp1);
  // For "GET /b/k?uploads HTTP/1.1" the spaces are at 3 and 16, so the target is the 12 characters
  // from 4 on; its "?" at 4 splits it into the path "/b/k" and the query "uploads".
  std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = target.find('?');
  request.path = target.substr(0, q);
  request.query = q == std::string::npos ? "" : target.substr(q + 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    // The caller cuts the head before its closing blank line, so the last header has no "\r\n"
    // after it and next is npos there.
    size_t next = head.find("\r\n", pos);
    std::string line = head.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      request.headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
    }
    pos = next == std::string::npos ? head.size() : next + 2;
  }
  return request;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 412: return "Precondition Failed";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Holds the connection open, sending nothing, until the peer closes it or
// the server stops (which shuts the socket down).
void HoldOpen(int fd) {
  char c;
  while (::recv(fd, &c, 1, 0) > 0) {
  }
}

// Sends `at_once`, then `slowly` one byte a second, until the peer has
// closed or all is sent.
void Trickle(int fd, const std::string& slowly, const std::string& at_once) {
  if (!SendAll(fd, at_once)) {
    return;
  }
  for (char c : slowly) {
    if (!SendAll(fd, std::string(1, c))) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace

// The If-Match test comes first, so a changed object gives 412 even when a range is asked for.
// With 10 bytes of content, "bytes=4-" gives start 4 and last 9: six bytes and "bytes 4-9/10".
// "bytes=4-100" gives the same, as the end is clipped to the content.
FaultReply ObjectReply(const FaultRequest& request, const std::string& content,
                       const std::string& etag) {
  auto match = request.headers.find("if-match");
  if (match != request.headers.end() && match->second != etag) {
    return FaultReply{412, {}, "<Error><Code>PreconditionFailed</Code><Message>At least one of "
                               "the pre-conditions you specified did not hold</Message></Error>"};
  }
  auto range = request.headers.find("range");
  const std::string prefix = "bytes=";
  if (range == request.headers.end() || range->second.rfind(prefix, 0) != 0) {
    return FaultReply{200, {{"ETag", etag}}, content};
  }
  char* rest = nullptr;
  size_t start = std::strtoull(range->second.c_str() + prefix.size(), &rest, 10);
  // For empty content this wraps to the largest size_t, but then start >= content.size() holds for
  // every start and the reply is 416 before last is used.
  size_t last = content.size() - 1;
  if (rest != nullptr && rest[0] == '-' && rest[1] != '\0') {
    last = std::min<size_t>(last, std::strtoull(rest + 1, nullptr, 10));
  }
  if (start >= content.size() || last < start) {
    return FaultReply{416, {}, "<Error><Code>InvalidRange</Code></Error>"};
  }
  return FaultReply{206,
                    {{"ETag", etag},
                     {"Content-Range", "bytes " + std::to_string(start) + "-" +
                                           std::to_string(last) + "/" +
                                           std::to_string(content.size())}},
                    content.substr(start, last - start + 1)};
}

// listener_ is the last member and so is built last: handler_, mu_ and log_ exist before a
// connection can reach Serve.
FaultServer::FaultServer(Handler handler)
    : handler_(std::move(handler)), listener_([this](int fd) { Serve(fd); }) {}

std::string FaultServer::endpoint() const {
  return "http://127.0.0.1:" + std::to_string(listener_.port());
}

int FaultServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(log_.size());
}

std::vector<FaultRequest> FaultServer::log() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

void FaultServer::Serve(int fd) {
  // Kept across the requests of a connection, because one recv may bring the start of the next
  // request along with the end of this one.
  std::string buffer;
  while (ServeOne(fd, buffer)) {
  }
}

bool FaultServer::ServeOne(int fd, std::string& buffer) {
  char chunk[64 * 1024];
  auto fill = [&]() {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      return false;
    }
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  };
  // The request line and headers.
  size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) {
      return false;
    }
  }
  FaultRequest request = ParseHead(buffer.substr(0, end));
  // The 4 is the length of the blank-line marker; what stays in the buffer is the start of the
  // body or of the next request.
  buffer.erase(0, end + 4);
  // The body, by its Content-Length.
  int64_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    length = std::strtoll(it->second.c_str(), nullptr, 10);
  }
  constexpr size_t kKept = 1u << 20;
  while (request.body_size < length) {
    if (buffer.empty() && !fill()) {
      return false;
    }
    size_t take = static_cast<size_t>(
        std::min<int64_t>(length - request.body_size, static_cast<int64_t>(buffer.size())));
    // Bytes past the first MiB are counted but not stored: a 3 MiB upload ends with body_size
    // 3145728 and a body of 1048576 bytes.
    if (request.body.size() < kKept) {
      request.body.append(buffer, 0, std::min(take, kKept - request.body.size()));
    }
    buffer.erase(0, take);
    request.body_size += static_cast<int64_t>(take);
  }

  FaultReply reply;
  {
    // Held during the handler call too, so numbers, log order and handler calls agree across
    // connections. The mutex is not recursive: a handler must not call requests() or log() on this
    // server, or it would block itself.
    std::lock_guard<std::mutex> lock(mu_);
    request.number = static_cast<int>(log_.size()) + 1;
    log_.push_back(request);
    reply = handler_(request);
  }
  return Answer(fd, request, reply);
}

// The fault flags are tested in a fixed order and the first one set wins: drop, never_answer, raw,
// stall_after, then the trickles. Only a raw reply or a complete ordinary one can keep the
// connection open for another request.
bool FaultServer::Answer(int fd, const FaultRequest& request, const FaultReply& reply) {
  if (reply.drop) {
    return false;
  }
  if (reply.never_answer) {
    HoldOpen(fd);
    return false;
  }
  if (!reply.raw.empty()) {
    return SendAll(fd, reply.raw);
  }
  // With a 5-byte body and announced_length 10, the header promises 10, the 5 bytes go out, and
  // the final test 10 <= 5 fails, so the connection closes and the client sees a short body.
  int64_t announced = reply.announced_length >= 0 ? reply.announced_length
                                                  : static_cast<int64_t>(reply.body.size());
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
  if (!reply.no_length) {
    out += "Content-Length: " + std::to_string(announced) + "\r\n";
  }
  for (const auto& [name, value] : reply.headers) {
    out += name + ": " + value + "\r\n";
  }
  out += "\r\n";
  // A HEAD reply carries no body, yet the Content-Length above still tells the size the body would
  // have.
  std::string body = request.method == "HEAD" ? "" : reply.body;
  if (reply.stall_after >= 0) {
    // The min keeps resize from padding a shorter body with zero bytes.
    body.resize(std::min(body.size(), static_cast<size_t>(reply.stall_after)));
    if (SendAll(fd, out + body)) {
      HoldOpen(fd);
    }
    return false;
  }
  if (reply.trickle_headers || reply.trickle_body) {
    Trickle(fd, reply.trickle_headers ? out + body : body, reply.trickle_headers ? "" : out);
    return false;
  }
  // A body cut short, or one without a length, ends with the connection.
  return SendAll(fd, out + body) && !reply.no_length &&
         announced <= static_cast<int64_t>(reply.body.size());
}

}  // namespace qrw::testing
