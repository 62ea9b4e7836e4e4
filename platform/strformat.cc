/*
 * Expands printf-style formats over type-tagged arguments. SprintfArgs walks the format once,
 * copying plain bytes; at a '%' ParseSpec reads flags and width, and FormatVerb renders the next
 * argument to a string that Pad then fits to the width. The argument's kind, not the verb alone,
 * decides the rendering, so a mismatched verb still prints something. Mistakes in a format show up
 * as "%!" marks in the output instead of failing the call.
 */
#include "platform/strformat.h"

#include <fmt/format.h>

namespace qrw {
namespace {

// Widths beyond this are refused (printed as "%!(BADWIDTH)" and ignored),
// so a number in a format cannot ask for gigabytes of padding.
constexpr size_t kMaxWidth = 1000000;

// The flags and width of one verb. A width of 0 means no padding, since no body is shorter than
// that.
struct Spec {
  bool left = false;
  bool zero = false;
  bool plus = false;
  size_t width = 0;
};

// Widths count bytes, not characters, and a body that is too long is never cut. The left flag wins
// over the zero flag, and zeros are used only when the caller calls the body numeric.
void Pad(std::string& out, std::string_view body, const Spec& spec, bool numeric) {
  if (body.size() >= spec.width) {
    out += body;
    return;
  }
  size_t fill = spec.width - body.size();
  if (spec.left) {
    out += body;
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    // The zeros go between sign and digits: "-42" at width 5 has a fill of 2 and becomes "-0042",
    // not "00-42".
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// The common rendering behind %s, %d, %v and %q, and the fallback for unknown verbs. Every kind
// has a form here, and a character gives its number. The plus flag affects only signed integers
// and characters.
std::string Decimal(const FormatArg& arg, const Spec& spec) {
  switch (arg.kind()) {
    case FormatArg::Kind::kSigned:
    case FormatArg::Kind::kChar:
      return spec.plus ? fmt::format("{:+d}", arg.as_signed())
                       : fmt::format("{:d}", arg.as_signed());
    case FormatArg::Kind::kUnsigned:
      return fmt::format("{:d}", arg.as_unsigned());
    case FormatArg::Kind::kBool:
      return arg.as_signed() ? "true" : "false";
    case FormatArg::Kind::kFloat:
      return fmt::format("{}", arg.as_float());
    case FormatArg::Kind::kText:
      return std::string(arg.text());
    case FormatArg::Kind::kBytes:
      return HexEncode(arg.bytes());
  }
  return {};
}

// Differs from Decimal only for a character, whose number is printed without regard to the plus
// flag.
std::string DefaultForm(const FormatArg& arg, const Spec& spec) {
  if (arg.kind() == FormatArg::Kind::kChar) {
    return fmt::format("{:d}", arg.as_signed());
  }
  return Decimal(arg, spec);
}

std::string Hex(const FormatArg& arg) {
  switch (arg.kind()) {
    case FormatArg::Kind::kSigned:
    case FormatArg::Kind::kChar:
      // Negated as an unsigned number: INT64_MIN has no signed opposite.
      return arg.as_signed() < 0
                 ? fmt::format("-{:x}", uint64_t{0} - static_cast<uint64_t>(arg.as_signed()))
                 : fmt::format("{:x}", arg.as_signed());
    case FormatArg::Kind::kUnsigned:
      return fmt::format("{:x}", arg.as_unsigned());
    case FormatArg::Kind::kText: {
      std::string_view t = arg.text();
      return HexEncode({reinterpret_cast<const uint8_t*>(t.data()), t.size()});
    }
    case FormatArg::Kind::kBytes:
      return HexEncode(arg.bytes());
    // Booleans and floating point numbers have no hexadecimal form and print as they do in
    // Decimal.
    default:
      return Decimal(arg, Spec{});
  }
}

// A text gives its first byte, or nothing when empty. A number is taken as a code point and
// written in UTF-8: 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
std::string Character(const FormatArg& arg) {
  if (arg.kind() == FormatArg::Kind::kText) {
    return std::string(arg.text().substr(0, 1));
  }
  uint64_t cp = arg.kind() == FormatArg::Kind::kUnsigned
                    ? arg.as_unsigned()
                    : static_cast<uint64_t>(arg.as_signed());
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | ((cp >> 18) & 0x07));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Reads the flags and width that follow a '%' from format[i], leaving i at
// the verb. A width over kMaxWidth is reported in out and dropped.
Spec ParseSpec(std::string_view format, size_t& i, std::string& out) {
  Spec spec;
  // A '0' counts as a flag only before the width's first other digit: "05" is the zero flag and
  // width 5, while "10" is width 10.
  for (; i < format.size(); ++i) {
    char f = format[i];
    if (f == '-') {
      spec.left = true;
    } else if (f == '0') {
      spec.zero = true;
    } else if (f == '+') {
      spec.plus = true;
    } else {
      break;
    }
  }
  bool badWidth = false;
  for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
    // The width is at most kMaxWidth before each step, so the multiplication cannot overflow
    // however many digits follow. Once too large, it is held at 0 while the remaining digits are
    // still consumed, which leaves i at the verb.
    spec.width = spec.width * 10 + static_cast<size_t>(format[i] - '0');
    badWidth = badWidth || spec.width > kMaxWidth;
    if (badWidth) {
      spec.width = 0;
    }
  }
  if (badWidth) {
    out += "%!(BADWIDTH)";
  }
  return spec;
}

// Appends one argument as its verb asks; an unknown verb prints
// "%!<verb>(<value>)".
void FormatVerb(std::string& out, char verb, const FormatArg& arg, const Spec& spec) {
  switch (verb) {
    case 's':
      Pad(out, Decimal(arg, spec), spec, false);
      break;
    case 'v':
      // The zero flag works for every kind but text here, while %s never pads with zeros.
      Pad(out, DefaultForm(arg, spec), spec, arg.kind() != FormatArg::Kind::kText);
      break;
    case 'd':
      Pad(out, DefaultForm(arg, spec), spec, true);
      break;
    case 'q':
      // Quoting comes before padding, so the quotes and escapes count towards the width.
      Pad(out, arg.kind() == FormatArg::Kind::kText ? Quote(arg.text())
                                                    : Quote(Decimal(arg, spec)),
          spec, false);
      break;
    case 'x':
      Pad(out, Hex(arg), spec, true);
      break;
    case 'c':
      Pad(out, Character(arg), spec, false);
      break;
    default:
      out += "%!";
      out += verb;
      out += '(';
      out += Decimal(arg, spec);
      out += ')';
  }
}

}  // namespace

std::string HexEncode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    // As a signed char, a UTF-8 byte such as 0xC3 would be negative, pass the c < 0x20 test below
    // and be escaped.
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);  // printable ASCII and UTF-8 bytes
        }
    }
  }
  out += '"';
  return out;
}

std::string SprintfArgs(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  // Arguments are taken strictly in order. Those left over when the format ends are ignored.
  auto next = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    if (format[i] != '%') {
      out += format[i++];
      continue;
    }
    ++i;
    // A "%!(BADWIDTH)" mark goes to out here, ahead of the argument's own text.
    Spec spec = ParseSpec(format, i, out);
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i++];
    // Tested before the arguments, so "%%" uses none up and works when none are left.
    if (verb == '%') {
      out += '%';
    } else if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    } else {
      FormatVerb(out, verb, *next++, spec);
    }
  }
  return out;
}

}  // namespace qrw
