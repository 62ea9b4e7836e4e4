/*
 * Normalizes, joins, splits and compares paths as plain text. Clean does the central work: it cuts
 * a path into elements, resolves them on a stack and puts the remainder together again. Join, Dir,
 * Abs and IsWithin all pass their input through it, so their callers get or compare normal forms,
 * while Base only trims and cuts.
 */
#include "platform/filepath.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qrw::filepath {

std::string Clean(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path[0] == kSeparator;
  // Used as a stack of views into `path`; their text is copied only when `out` is built.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == kSeparator) {
      ++i;
    }
    size_t start = i;
    while (i < path.size() && path[i] != kSeparator) {
      ++i;
    }
    std::string_view elem = path.substr(start, i - start);
    if (elem.empty() || elem == ".") {
      continue;
    }
    if (elem == "..") {
      // A kept ".." can't be cancelled by another: "../.." stays whole, while "a/../.." pops "a"
      // and then keeps one "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // leading ".." of a relative path stays
      }
      continue;  // ".." at the root is the root
    }
    parts.push_back(elem);
  }
  std::string out;
  if (rooted) {
    out += kSeparator;
  }
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) {
      out += kSeparator;
    }
    out += parts[k];
  }
  // Happens when a relative path cancels out, as "a/.." does.
  if (out.empty()) {
    return ".";
  }
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) {
      continue;
    }
    if (any) {
      joined += kSeparator;
    }
    joined += e;
    any = true;
  }
  // Clean would turn the empty text into ".".
  if (!any) {
    return "";
  }
  return Clean(joined);
}

std::string Base(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  while (path.size() > 0 && path.back() == kSeparator) {
    path.remove_suffix(1);
  }
  if (path.empty()) {
    return std::string(1, kSeparator);
  }
  size_t slash = path.rfind(kSeparator);
  if (slash != std::string_view::npos) {
    path = path.substr(slash + 1);
  }
  return std::string(path);
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind(kSeparator);
  // The separator stays in the cut so that "/a" gives "/" and not an empty text, which Clean would
  // make ".".
  std::string_view dir = slash == std::string_view::npos ? std::string_view()
                                                         : path.substr(0, slash + 1);
  return Clean(dir);
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == kSeparator; }

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) {
    return Clean(path);
  }
  std::vector<char> buf(4096);
  // ERANGE means the buffer is too small for the directory's name, so it doubles until the name
  // fits; other errors end the call.
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      return ErrnoError("getwd", "", errno);
    }
    buf.resize(buf.size() * 2);
  }
  return Join(std::string_view(buf.data()), path);
}

bool IsWithin(std::string_view dir, std::string_view path) {
  std::string d = Clean(dir);
  std::string p = Clean(path);
  if (p == d) {
    return true;
  }
  if (d == ".") {
    // Matching "../" only at the start lets a name such as "..a" count as inside.
    return !IsAbs(p) && p != ".." && p.rfind("../", 0) != 0;
  }
  if (d == "/") {
    return IsAbs(p);
  }
  // The separator check keeps "/dl2/a" out of "/dl", though the text is a prefix.
  if (!(p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == kSeparator)) {
    return false;
  }
  // A relative dir made of ".." elements ("..", "../..") is a prefix of paths
  // that climb further up; in a clean path those extra ".." come right after it.
  std::string_view rest = std::string_view(p).substr(d.size() + 1);
  return rest != ".." && rest.rfind("../", 0) != 0;
}

}  // namespace qrw::filepath
