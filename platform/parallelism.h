// How many threads one task may use when several tasks run side by side.
//
// A program that runs N tasks at once (qrw_validate --jobs=N validating N
// bags) says so once with SetConcurrentTasks(N). Code that spreads one task
// over a pool of threads (checking a bag's files, say) sizes the pool with
// ThreadsPerTask(), so that the tasks together keep about one thread per core
// busy rather than N per core, which would spend the time on creating and
// switching threads.
#ifndef QRW_PLATFORM_PARALLELISM_H_
#define QRW_PLATFORM_PARALLELISM_H_

#include <cstddef>

namespace qrw {

// The number of tasks the program runs at once (1 unless said otherwise;
// 0 counts as 1).
void SetConcurrentTasks(size_t tasks);

// The cores shared out among the concurrent tasks: at least 1.
size_t ThreadsPerTask();

}  // namespace qrw

#endif  // QRW_PLATFORM_PARALLELISM_H_
