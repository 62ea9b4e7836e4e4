#include "platform/strings.h"

#include <cstring>

namespace qrw {

std::vector<std::string_view> SplitAll(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(separator, start);
    if (pos == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower;
}

// Replaces every `from` in `text` by `to` in one pass. A `to` no longer
// than `from` (the user's folder in place of the private one below it) is
// written over the text itself, so a report of millions of lines is neither
// copied nor moved once per replacement.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty() || text.find(from) == std::string::npos) {
    return;
  }
  if (to.size() > from.size()) {
    std::string out;
    size_t done = 0;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, done)) {
      out.append(text, done, at - done);
      out += to;
      done = at + from.size();
    }
    out.append(text, done, std::string::npos);
    text = std::move(out);
    return;
  }
  // What is written never passes what is still to be read.
  char* data = text.data();
  size_t write = 0;
  size_t read = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, read)) {
    std::memmove(data + write, data + read, at - read);
    write += at - read;
    std::memcpy(data + write, to.data(), to.size());
    write += to.size();
    read = at + from.size();
  }
  const size_t rest = text.size() - read;
  std::memmove(data + write, data + read, rest);
  text.resize(write + rest);
}

}  // namespace qrw
