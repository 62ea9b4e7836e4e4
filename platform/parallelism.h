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

// Gives the calling thread a file descriptor table of its own, a copy of
// the process's: pool threads that each open and close thousands of files
// would otherwise contend for the lock of the one shared table. Descriptors
// the thread opens afterwards are in its table only (it closes them
// itself), and the copied ones stay open until it ends, so this suits a
// thread that lives for one batch of work. Where the system refuses (and
// in a ThreadSanitizer build), the thread goes on sharing the table.
void UsePrivateFileTable();

}  // namespace qrw

#endif  // QRW_PLATFORM_PARALLELISM_H_
