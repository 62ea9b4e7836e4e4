// Sets environment variables for the life of a scope and puts the previous
// values (or their absence) back afterwards.
//
//   ScopedEnv env({{"AWS_ENDPOINT_URL_S3", server->endpoint()},
//                  {"QRW_S3_SIGNATURE_VERSION", "2"}});
#ifndef QRW_TESTING_SCOPED_ENV_H_
#define QRW_TESTING_SCOPED_ENV_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qrw::testing {

class ScopedEnv {
 public:
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>>& values);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Removes the variable until the scope ends.
  void Unset(const std::string& name);

 private:
  void Remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace qrw::testing

#endif  // QRW_TESTING_SCOPED_ENV_H_
