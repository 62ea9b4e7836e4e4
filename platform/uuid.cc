/*
 * Has libuuid write 36 characters and a NUL into a stack buffer.
 */
#include "platform/uuid.h"

#include <uuid/uuid.h>

namespace qrw {

std::string NewUuidV4() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text);
}

}  // namespace qrw
