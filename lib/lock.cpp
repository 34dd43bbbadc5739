// SPDX-License-Identifier: BSD-2-Clause
// The one lock: flock(2), held by the open file, so that it survives a
// fork, is shared by threads through one descriptor only, dies with its
// last holder, and is not lost when a copy of the descriptor is closed.
// Anyone who can open a file can take it, so nothing here waits without
// bound: a try, and for a writer a few more over a short time, then EAGAIN.
// A shared lock taken and let go at once tells, where nothing else can,
// whether anyone holds it.
#include "internal.h"

#include <sys/file.h>
#include <time.h>

namespace vornutil::detail {
namespace {

// A writer waits at most tries pauses of pause_ns for a holder: about a
// tenth of a second, long enough for any writer, short against a reader
// who holds on.
constexpr unsigned tries = 50;
constexpr long pause_ns = 2000000;

} // namespace

int lock_now(int fd) noexcept
{
    int rc;
    while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) { // GCOVR_EXCL_BR_LINE
    }
    return rc;
}

int lock_soon(int fd) noexcept
{
    for (unsigned n = 0;; ++n) {
        if (lock_now(fd) == 0)
            return 0;
        // Without locks (a network file system without its lock service)
        // there is no rewriting in place.
        if (errno != EWOULDBLOCK)
            return -1;
        if (n == tries) {
            errno = EAGAIN;
            return -1;
        }
        const struct timespec pause = {0, pause_ns};
        (void)nanosleep(&pause, nullptr);
    }
}

answer lock_taken(int fd) noexcept
{
    int rc;
    while ((rc = flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) { // GCOVR_EXCL_BR_LINE
    }
    if (rc == 0) {
        (void)flock(fd, LOCK_UN);
        return answer::no;
    }
    // A file system without locks (a network one without its lock service).
    return errno == EWOULDBLOCK ? answer::yes : answer::unknown; // GCOVR_EXCL_BR_LINE
}

} // namespace vornutil::detail
