/*
 * Changes process environment variables and records each one's earlier state first, so that
 * destruction can put it back.
 */
#include "testing/scoped_env.h"

#include <cstdlib>

namespace qrw::testing {

ScopedEnv::ScopedEnv(const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    Remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

ScopedEnv::~ScopedEnv() {
  // Newest first: if A was x, was set to 1 and then unset, the undo gives 1, then x.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::Unset(const std::string& name) {
  Remember(name);
  ::unsetenv(name.c_str());
}

void ScopedEnv::Remember(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
}

}  // namespace qrw::testing
