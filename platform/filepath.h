// Lexical path operations on "/"-separated paths. They never touch the disk
// (except Abs, which asks for the working directory).
//
//   Clean("a//b/./c/..") == "a/b"     Clean("") == "."     Clean("/../x") == "/x"
//   Join("a", "", "b/") == "a/b"      Join() == ""
//   Base("a/b/") == "b"               Base("") == "."      Base("///") == "/"
//   Dir("a/b") == "a"                 Dir("a") == "."      Dir("/a") == "/"
//
// Unlike std::filesystem::path::lexically_normal, Clean never keeps a
// trailing separator, turns "" into ".", and drops ".." right after the root.
#ifndef QRW_PLATFORM_FILEPATH_H_
#define QRW_PLATFORM_FILEPATH_H_

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qrw::filepath {

inline constexpr char kSeparator = '/';

// The shortest path equivalent to `path`: repeated separators collapsed, "."
// elements dropped, ".." resolved against the element before it, no trailing
// separator; "" becomes ".".
std::string Clean(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when all
// elements are empty.
std::string Join(std::initializer_list<std::string_view> elems);
template <typename... Parts>
std::string Join(const Parts&... parts) {
  return Join({std::string_view(parts)...});
}

// The last element, trailing separators removed; "." for "", "/" for a path
// of separators only.
std::string Base(std::string_view path);

// Everything but the last element, cleaned; "." when there is none.
std::string Dir(std::string_view path);

bool IsAbs(std::string_view path);

// The absolute, cleaned form of `path`, relative paths taken against the
// current working directory.
Result<std::string> Abs(std::string_view path);

// Whether the cleaned `path` lies inside the cleaned `dir` (or is `dir`).
bool IsWithin(std::string_view dir, std::string_view path);

}  // namespace qrw::filepath

#endif  // QRW_PLATFORM_FILEPATH_H_
