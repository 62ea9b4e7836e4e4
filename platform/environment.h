// Settings read from the process's environment.
#ifndef QRW_PLATFORM_ENVIRONMENT_H_
#define QRW_PLATFORM_ENVIRONMENT_H_

#include <initializer_list>
#include <string>

namespace qrw {

// The variable's value, or "" when it is unset.
std::string Getenv(const char* name);

// The first of the variables, in order, that is set and not empty.
struct FirstSetting {
  const char* name = nullptr;  // nullptr when none is set
  std::string value;
};
FirstSetting FirstSetInEnvironment(std::initializer_list<const char*> names);

}  // namespace qrw

#endif  // QRW_PLATFORM_ENVIRONMENT_H_
