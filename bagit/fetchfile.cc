/*
 * Turns fetch text into entries and problems, each line read giving one or the other. LineReader
 * cuts the lines, two fields are taken off the front of each, and what remains is the path. The
 * checks on a line run in a fixed order and stop at the first that fails, while parsing goes on
 * with the next line.
 */
#include "bagit/fetchfile.h"

#include <charconv>
#include <string>

#include "bagit/linereader.h"
#include "platform/filepath.h"
#include "platform/io.h"
#include "platform/strformat.h"

namespace qrw::bagit {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The field that starts `rest` (after any blanks), taken off its front.
std::string_view TakeField(std::string_view& rest) {
  // "  a b" gives the field "a" and leaves " b"; when just blanks are left, the field and the rest
  // both come out empty.
  size_t at = 0;
  while (at < rest.size() && IsBlank(rest[at])) ++at;
  size_t end = at;
  while (end < rest.size() && !IsBlank(rest[end])) ++end;
  std::string_view field = rest.substr(at, end - at);
  rest.remove_prefix(end);
  return field;
}

// A scheme (a letter, then letters, digits, '+', '-', '.') and a colon.
bool HasScheme(std::string_view url) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (url.empty() || !alpha(url[0])) {
    return false;
  }
  // The colon must follow a letter and scheme characters alone: "a:" passes, "data/x:y" stops at
  // the slash.
  for (size_t i = 1; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') {
      return true;
    }
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return false;
}

std::optional<uint64_t> ParseLength(std::string_view text, bool* ok) {
  *ok = true;
  // An absent value is a valid answer here; a bad length is told by *ok alone.
  if (text == "-") {
    return std::nullopt;
  }
  uint64_t value = 0;
  // For an unsigned type, from_chars takes neither white space nor a sign. "12x" fails since
  // parsing ends before the x, and a number too large for 64 bits fails through ec.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  *ok = !text.empty() && ec == std::errc() && end == text.data() + text.size();
  return value;
}

bool HasDotDotElement(std::string_view path) {
  size_t start = 0;
  // Whole elements are compared, so "data/a..b" passes and "data/.." does not.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// The entry of one line, or the problem with it.
Result<FetchEntry> ParseLine(int64_t number, std::string_view line) {
  std::string_view rest = line;
  const std::string_view url = TakeField(rest);
  const std::string_view length = TakeField(rest);
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  // Blanks inside or after the path belong to it: "x:y 12  data/a b" gives "data/a b".
  const std::string_view path = rest;
  if (url.empty() || length.empty() || path.empty()) {
    return Errorf("line %d is not of the form <URL> <LENGTH> <PATH>", number);
  }
  if (!HasScheme(url)) {
    return Errorf("line %d has the URL '%s', which is no absolute URI", number, url);
  }
  bool lengthOk = false;
  std::optional<uint64_t> octets = ParseLength(length, &lengthOk);
  if (!lengthOk) {
    return Errorf("line %d has the length '%s', which is neither a number nor '-'", number,
                  length);
  }
  if (path.front() == '/') {
    return Errorf("line %d has the path %s, which is absolute", number, path);
  }
  if (HasDotDotElement(path)) {
    return Errorf("line %d has the path %s, which holds a '..' element", number, path);
  }
  if (!filepath::Clean(path).starts_with("data/")) {
    return Errorf("line %d has the path %s, which is not inside data/", number, path);
  }
  // Copied, since url and path are views of a line that is gone at the next call of Next.
  return FetchEntry{number, std::string(url), octets, std::string(path)};
}

}  // namespace

FetchFile ParseFetchFile(std::string_view text) {
  FetchFile fetch;
  io::ViewReader reader(text);
  LineReader lines(reader);
  int64_t number = 0;
  while (lines.Next()) {
    Result<FetchEntry> entry = ParseLine(++number, lines.line());
    if (entry.ok()) {
      fetch.Entries.push_back(std::move(entry).value());
    } else {
      fetch.Problems.push_back(entry.error());
    }
  }
  if (lines.error().failed()) {
    fetch.Problems.push_back(lines.error());
  }
  return fetch;
}

}  // namespace qrw::bagit
