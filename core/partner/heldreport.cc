/*
 * Gathers what is written to two streams into one list of stretches, a new one beginning whenever
 * the stream changes, so that the order between the two survives until playback.
 */
#include "core/partner/heldreport.h"

namespace qrw {

void HeldReport::add(bool toErr, const char* s, size_t n) {
  if (held_.empty() || held_.back().toErr != toErr) {
    held_.push_back(Stretch{toErr, std::string()});
  }
  held_.back().text.append(s, n);
}

HeldReport::Buffer::int_type HeldReport::Buffer::overflow(int_type c) {
  // An eof carries no character; the answer only has to differ from eof, which would mean failure.
  if (traits_type::eq_int_type(c, traits_type::eof())) {
    return traits_type::not_eof(c);
  }
  const char ch = traits_type::to_char_type(c);
  report_->add(toErr_, &ch, 1);
  return c;
}

std::streamsize HeldReport::Buffer::xsputn(const char* s, std::streamsize n) {
  report_->add(toErr_, s, static_cast<size_t>(n));
  return n;
}

void HeldReport::WriteTo(std::ostream& out, std::ostream& err) {
  // Flushing each stretch keeps the order when both streams end in one terminal.
  for (const Stretch& stretch : held_) {
    (stretch.toErr ? err : out) << stretch.text << std::flush;
  }
  held_.clear();
}

}  // namespace qrw
