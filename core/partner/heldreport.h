// The lines one file of a run writes while it is worked on beside others,
// held until it is the file's turn to be reported: to standard output and
// to standard error, in the order they were written, so that the run's
// report reads as if the files had gone one after another.
//
//   HeldReport report;                 // on the worker's thread
//   report.out() << "[INFO]  Sending a.tar ...\n";
//   report.err() << "[INFO]  Continuing the unfinished upload ...\n";
//   ...
//   report.WriteTo(std::cout, std::cerr);  // on the reporting thread, in turn
//
// A HeldReport is used by one thread at a time.
#ifndef QRW_CORE_PARTNER_HELDREPORT_H_
#define QRW_CORE_PARTNER_HELDREPORT_H_

#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace qrw {

class HeldReport {
 public:
  HeldReport() : outBuf_(this, false), errBuf_(this, true), out_(&outBuf_), err_(&errBuf_) {}
  HeldReport(const HeldReport&) = delete;
  HeldReport& operator=(const HeldReport&) = delete;

  std::ostream& out() { return out_; }
  std::ostream& err() { return err_; }

  // Writes what was held, each stretch to its stream and flushed, and
  // forgets it.
  void WriteTo(std::ostream& out, std::ostream& err);

 private:
  struct Stretch {
    bool toErr;
    std::string text;
  };
  class Buffer : public std::streambuf {
   public:
    Buffer(HeldReport* report, bool toErr) : report_(report), toErr_(toErr) {}

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    HeldReport* report_;
    bool toErr_;
  };
  void add(bool toErr, const char* s, size_t n);

  std::vector<Stretch> held_;
  Buffer outBuf_;
  Buffer errBuf_;
  std::ostream out_;
  std::ostream err_;
};

}  // namespace qrw

#endif  // QRW_CORE_PARTNER_HELDREPORT_H_
