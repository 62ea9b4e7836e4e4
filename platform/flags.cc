/*
 * Turns argument strings into typed values, written straight through pointers that each
 * declaration sets up. Parse drives ParseOne over the arguments with one shared index; ParseOne
 * splits off the name, looks it up and hands the option to AssignValue, which may move the index
 * past a separate value. A false from either ends the loop, and Parse then tells an error, a help
 * request and a plain end apart by what was filled in. Options must be declared before parsing,
 * since unknown names are errors.
 */
#include "platform/flags.h"

#include <limits>

#include "platform/strformat.h"

namespace qrw {

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

// A name declared again replaces its earlier Option, and the storage inside that one goes with it,
// so declare each name once.
FlagSet::Option& FlagSet::Declare(const std::string& name, Kind kind, const std::string& help,
                                  std::string default_text) {
  auto opt = std::make_unique<Option>();
  opt->kind = kind;
  opt->help = help;
  opt->default_text = std::move(default_text);
  Option& ref = *opt;
  options_[name] = std::move(opt);
  return ref;
}

void FlagSet::BoolVar(bool* target, const std::string& name, bool default_value,
                      const std::string& help) {
  Declare(name, Kind::kBool, help, default_value ? "true" : "false").bool_value = target;
  *target = default_value;
}

void FlagSet::StringVar(std::string* target, const std::string& name,
                        const std::string& default_value, const std::string& help) {
  Declare(name, Kind::kString, help, Quote(default_value)).string_value = target;
  *target = default_value;
}

void FlagSet::IntVar(int64_t* target, const std::string& name, int64_t default_value,
                     const std::string& help) {
  Declare(name, Kind::kInt, help, std::to_string(default_value)).int_value = target;
  *target = default_value;
}

bool* FlagSet::Bool(const std::string& name, bool default_value, const std::string& help) {
  Option& opt = Declare(name, Kind::kBool, help, default_value ? "true" : "false");
  // The value lives inside the heap-allocated Option, so later declarations of other names do not
  // move it and the caller's pointer holds.
  opt.bool_value = &opt.own_bool;
  opt.own_bool = default_value;
  return opt.bool_value;
}

std::string* FlagSet::String(const std::string& name, const std::string& default_value,
                             const std::string& help) {
  Option& opt = Declare(name, Kind::kString, help, Quote(default_value));
  opt.string_value = &opt.own_string;
  opt.own_string = default_value;
  return opt.string_value;
}

int64_t* FlagSet::Int(const std::string& name, int64_t default_value, const std::string& help) {
  Option& opt = Declare(name, Kind::kInt, help, std::to_string(default_value));
  opt.int_value = &opt.own_int;
  opt.own_int = default_value;
  return opt.int_value;
}

void FlagSet::PrintUsage(std::ostream& err) const {
  err << Sprintf("Usage of %s:\n", program_);
  for (const auto& [name, opt] : options_) {
    err << Sprintf("  -%s=%s: %s\n", name, opt->default_text, opt->help);
  }
}

bool FlagSet::ParseOne(const std::vector<std::string>& args, size_t* i, std::string* error,
                       bool* help) {
  const std::string& arg = args[*i];
  if (arg.size() < 2 || arg[0] != '-') {
    return false;  // first non-option
  }
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the options
      ended_by_double_dash_ = true;
      ++*i;
      return false;
    }
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *error = Sprintf("bad flag syntax: %s", arg);
    return false;
  }
  // Step past the option first: AssignValue expects *i at the argument after it.
  ++*i;
  bool has_value = false;
  std::string value;
  // Only the first "=" splits, so "-config=a=b" gives the value "a=b". The value is copied before
  // resize cuts it off.
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  auto it = options_.find(name);
  if (it == options_.end()) {
    if (name == "help" || name == "h") {
      *help = true;
      return false;
    }
    *error = Sprintf("flag provided but not defined: -%s", name);
    return false;
  }
  // Recorded before the value is assigned because AssignValue raises arg_count on the last entry.
  // An option whose value is then rejected stays in the list.
  given_.push_back({name, *i - 1, 1});
  return AssignValue(*it->second, name, has_value ? &value : nullptr, args, i, error);
}

bool FlagSet::AssignValue(Option& opt, const std::string& name,
                          const std::string* inline_value,
                          const std::vector<std::string>& args, size_t* i,
                          std::string* error) {
  // A boolean never takes the next argument: in "-verbose false" the word "false" becomes the
  // first positional argument.
  if (opt.kind == Kind::kBool) {
    if (inline_value == nullptr) {
      *opt.bool_value = true;
    } else if (!ParseBool(*inline_value, opt.bool_value)) {
      *error = Sprintf("invalid boolean value %q for -%s: %v", *inline_value, name,
                       "parse error");
      return false;
    }
    return true;
  }
  std::string value;
  if (inline_value != nullptr) {
    value = *inline_value;
  } else if (*i >= args.size()) {
    *error = Sprintf("flag needs an argument: -%s", name);
    return false;
  } else {
    // Taken whatever it looks like: "-config -limit" stores "-limit" as the text.
    value = args[(*i)++];
    given_.back().arg_count = 2;
  }
  if (opt.kind == Kind::kString) {
    *opt.string_value = value;
    return true;
  }
  std::string why;
  if (!ParseInt(value, opt.int_value, &why)) {
    *error = Sprintf("invalid value %q for flag -%s: %v", value, name, why);
    return false;
  }
  return true;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  size_t i = 0;
  std::string error;
  bool help = false;
  // State from an earlier call is dropped, but option values are not put back to their defaults.
  given_.clear();
  ended_by_double_dash_ = false;
  while (i < args.size() && ParseOne(args, &i, &error, &help)) {
  }
  if (!error.empty()) {
    err << error << '\n';
    PrintUsage(err);
    return Outcome::kError;
  }
  if (help) {
    PrintUsage(err);
    return Outcome::kHelp;
  }
  positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::optional<std::string> FlagSet::OptionName(const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '-') {
    return std::nullopt;
  }
  std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
  return name.substr(0, name.find('='));
}

bool ParseBool(const std::string& text, bool* value) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (text == t) {
      *value = true;
      return true;
    }
  }
  for (const char* f : kFalse) {
    if (text == f) {
      *value = false;
      return true;
    }
  }
  return false;
}

bool ParseInt(const std::string& text, int64_t* value, std::string* why) {
  *why = "parse error";
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  unsigned base = 10;
  // A prefix needs a character after the 0, so a lone "0" stays decimal, while "010" is read in
  // base 8 and gives 8.
  if (text.size() - i >= 2 && text[i] == '0') {
    char p = text[i + 1];
    if (p == 'x' || p == 'X') {
      base = 16;
      i += 2;
    } else if (p == 'o' || p == 'O') {
      base = 8;
      i += 2;
    } else if (p == 'b' || p == 'B') {
      base = 2;
      i += 2;
    } else {
      base = 8;
      i += 1;
    }
  }
  // No digits are left, as in "", "-" or "0x".
  if (i >= text.size()) {
    return false;
  }
  // The negative side reaches one further, to 2^63, which the unsigned 0 - n below turns into the
  // smallest int64_t.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    if (d >= base) {
      return false;
    }
    // Tests n * base + d > limit without computing it. With limit 9223372036854775807 and n =
    // 922337203685477580 in base 10, d = 7 gives a bound equal to n and passes; d = 8 gives one
    // less and overflows.
    if (!overflow && n > (limit - d) / base) {
      // The loop goes on so that a bad character later still reports a parse error instead of a
      // range error.
      overflow = true;
    }
    if (!overflow) {
      n = n * base + d;
    }
  }
  if (overflow) {
    *why = "value out of range";
    return false;
  }
  *value = negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return true;
}

}  // namespace qrw
