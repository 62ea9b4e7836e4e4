// A command-line option parser for boolean, text and integer options.
//
// Syntax: an option has one or two leading dashes; a text or integer option
// takes its value after "=" or as the next argument; a boolean option is set
// by its bare name or by "=true"/"=false". Parsing stops at the first
// argument that is not an option ("-" alone counts as one) or after a lone
// "--"; everything from there on is positional.
//
// On a parse error, Parse writes one message line and then the generated
// option list to the error stream and returns kError; the caller ends with
// status 2. "-h" and "-help", when not declared, write the list alone and
// return kHelp (also status 2). The list is "Usage of <program>:" and one
// line "  -name=default: help" per option in alphabetical order, with text
// defaults in double quotes.
#ifndef QRW_PLATFORM_FLAGS_H_
#define QRW_PLATFORM_FLAGS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qrw {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  // `program` is the program path as invoked, shown in the option list.
  explicit FlagSet(std::string program);

  // Declare an option; the returned pointer stays valid for the set's life
  // and holds the default until Parse sets it.
  bool* Bool(const std::string& name, bool default_value, const std::string& help);
  std::string* String(const std::string& name, const std::string& default_value,
                      const std::string& help);
  int64_t* Int(const std::string& name, int64_t default_value, const std::string& help);

  // The same, storing into a variable of the caller's, which is set to the
  // default at once.
  void BoolVar(bool* target, const std::string& name, bool default_value,
               const std::string& help);
  void StringVar(std::string* target, const std::string& name, const std::string& default_value,
                 const std::string& help);
  void IntVar(int64_t* target, const std::string& name, int64_t default_value,
              const std::string& help);

  // Parses `args` (without the program name).
  Outcome Parse(const std::vector<std::string>& args, std::ostream& err);

  // The positional arguments after parsing.
  const std::vector<std::string>& Args() const { return positional_; }
  // Whether a lone "--" ended the options, so that the positional arguments
  // are meant as they stand, dashes and all.
  bool EndedByDoubleDash() const { return ended_by_double_dash_; }
  // Whether `name` (without dashes) is a declared option.
  bool Declared(const std::string& name) const { return options_.contains(name); }
  // The option name an argument would stand for if written before the
  // positional ones ("no-delete" for "--no-delete=true", "" for "--"), or
  // nothing when the parser would take it as positional ("-", "a.tar").
  static std::optional<std::string> OptionName(const std::string& arg);

  // One option as the command line gave it: its name and the arguments it
  // took (positions in the list given to Parse; two for "-name value").
  struct Given {
    std::string name;
    size_t first_arg = 0;
    size_t arg_count = 1;
  };
  // Every option parsed, in command-line order (repeats included).
  const std::vector<Given>& GivenOptions() const { return given_; }

  // Writes the generated option list.
  void PrintUsage(std::ostream& err) const;

 private:
  enum class Kind { kBool, kString, kInt };
  struct Option {
    Kind kind = Kind::kBool;
    std::string help;
    std::string default_text;
    bool own_bool = false;  // storage for options declared without a target
    std::string own_string;
    int64_t own_int = 0;
    bool* bool_value = nullptr;  // where the value goes
    std::string* string_value = nullptr;
    int64_t* int_value = nullptr;
  };

  Option& Declare(const std::string& name, Kind kind, const std::string& help,
                  std::string default_text);

  // Parses one option at args[*i]; false when parsing is over (no more
  // options). Sets *error to a message on failure.
  bool ParseOne(const std::vector<std::string>& args, size_t* i, std::string* error,
                bool* help);
  // Gives the named option its value: the inline one ("-name=value"), or
  // for a string or integer option the next argument, moving *i past it.
  bool AssignValue(Option& opt, const std::string& name, const std::string* inline_value,
                   const std::vector<std::string>& args, size_t* i, std::string* error);

  std::string program_;
  std::map<std::string, std::unique_ptr<Option>> options_;  // sorted by name
  std::vector<std::string> positional_;
  std::vector<Given> given_;
  bool ended_by_double_dash_ = false;
};

// Go-style integer parsing: optional sign, then a decimal number, or one with
// a 0x, 0o, 0b or leading-0 (octal) prefix. Returns false with "parse error"
// or "value out of range" in *why.
bool ParseInt(const std::string& text, int64_t* value, std::string* why);

// Go-style boolean parsing: 1 t T TRUE true True / 0 f F FALSE false False.
bool ParseBool(const std::string& text, bool* value);

}  // namespace qrw

#endif  // QRW_PLATFORM_FLAGS_H_
