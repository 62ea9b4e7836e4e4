/*
 * Copies environment variables into strings, giving an empty one when nothing is set.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace qrw {

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

FirstSetting FirstSetInEnvironment(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') {
      // The name is the caller's pointer, not a copy of its text.
      return FirstSetting{name, value};
    }
  }
  return FirstSetting{};
}

}  // namespace qrw
