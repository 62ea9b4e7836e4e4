#include "platform/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/progress.h"

namespace qrw::io {

Result<File> File::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return ErrnoError("open", path, errno);
  }
  return File(fd, path);
}

Result<File> File::Create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return ErrnoError("open", path, errno);
  }
  return File(fd, path);
}

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() { (void)Close(); }

Error File::Close() {
  if (fd_ < 0) {
    return {};
  }
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) {
    return ErrnoError("close", path_, errno);
  }
  return {};
}

Result<size_t> File::Read(void* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) {
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) {
      return ErrnoError("read", path_, errno);
    }
  }
}

Result<size_t> File::ReadAt(void* buf, size_t size, int64_t offset) const {
  for (;;) {
    ssize_t n = ::pread(fd_, buf, size, static_cast<off_t>(offset));
    if (n >= 0) {
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) {
      return ErrnoError("read", path_, errno);
    }
  }
}

Error File::Write(const void* buf, size_t size) {
  const char* p = static_cast<const char*>(buf);
  while (size > 0) {
    ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return ErrnoError("write", path_, errno);
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Result<size_t> StringReader::Read(void* buf, size_t size) {
  size_t n = text_.copy(static_cast<char*>(buf), std::min(size, max_read_), pos_);
  pos_ += n;
  return n;
}

Error MultiWriter::Write(const void* buf, size_t size) {
  for (Writer* w : writers_) {
    if (Error err = w->Write(buf, size)) {
      return err;
    }
  }
  return {};
}

Result<int64_t> Copy(Writer& dst, Reader& src, int64_t* copied) {
  std::unique_ptr<char[]> buf(new char[kCopyBufferSize]);
  int64_t total = 0;
  auto fail = [&](Error err) -> Result<int64_t> {
    if (copied != nullptr) {
      *copied = total;
    }
    return err;
  };
  for (;;) {
    Result<size_t> n = src.Read(buf.get(), kCopyBufferSize);
    if (!n.ok()) {
      return fail(n.error());
    }
    if (n.value() == 0) {
      break;
    }
    if (Error err = dst.Write(buf.get(), n.value())) {
      return fail(err);
    }
    total += static_cast<int64_t>(n.value());
    progress::CountBytes(static_cast<int64_t>(n.value()));
  }
  if (copied != nullptr) {
    *copied = total;
  }
  return total;
}

}  // namespace qrw::io
