// RE2's header, without its side effect on the including file: re2.h turns
// -Wmissing-field-initializers off from its line on and never back, which
// silenced that warning for the rest of every file that included it (and
// for every file that included one of those). Include this instead.
#ifndef QRW_PLATFORM_RE2_H_
#define QRW_PLATFORM_RE2_H_

#pragma GCC diagnostic push
#include <re2/re2.h>
#pragma GCC diagnostic pop

#endif  // QRW_PLATFORM_RE2_H_
