// Properties of the running process.
#ifndef QRW_PLATFORM_PROCESS_H_
#define QRW_PLATFORM_PROCESS_H_

#include "platform/error.h"

namespace qrw {

// Marks the process as not dumpable: a crash writes no core file, and no
// other process of the same user may attach to it or read its memory
// (/proc/<pid>/mem), so that the credentials it holds stay inside it. Lasts
// for the life of the process (an exec of another program resets it).
Error MakeNonDumpable();

}  // namespace qrw

#endif  // QRW_PLATFORM_PROCESS_H_
