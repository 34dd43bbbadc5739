// SPDX-License-Identifier: BSD-2-Clause
// The plumbing every writer shares: all of a buffer written, a close whose
// failure is seen, and the file size limit asked before anything is written.
#include "internal.h"

#include <stdint.h>
#include <sys/resource.h>

namespace vornutil::detail {
namespace {

// Which kind of integer a limit is, known when compiling.
template <bool is_signed> struct signedness {
};

template <typename T> constexpr bool is_negative(T value, signedness<true> /* kind */) noexcept
{
    return value < 0;
}

template <typename T>
constexpr bool is_negative(T /* value */, signedness<false> /* kind */) noexcept
{
    return false;
}

// Whether a file size limit leaves room for len bytes. rlim_t is unsigned
// on Linux and signed on FreeBSD, where a negative limit leaves room for
// nothing.
template <typename Limit>
constexpr bool limit_fits(Limit limit, Limit infinity, size_t len) noexcept
{
    if (limit == infinity)
        return true;
    constexpr bool limit_is_signed = static_cast<Limit>(-1) < static_cast<Limit>(0);
    // Where rlim_t is unsigned, no limit is negative.
    if (is_negative(limit, signedness<limit_is_signed>())) // GCOVR_EXCL_BR_LINE: see above
        return false;                                      // GCOVR_EXCL_LINE
    return static_cast<uintmax_t>(limit) >= len;
}

// Both kinds, whichever this system has, so that a build with warnings as
// errors fails here on a comparison of mixed signs on every system.
static_assert(!limit_fits<long long>(-1, -2, 0), "a negative limit leaves no room");
static_assert(limit_fits<long long>(2, -2, 2) && !limit_fits<long long>(1, -2, 2),
              "a signed limit is compared with the length");
static_assert(limit_fits<unsigned long long>(2, ~0ULL, 2) &&
                  !limit_fits<unsigned long long>(1, ~0ULL, 2) &&
                  limit_fits<unsigned long long>(~0ULL, ~0ULL, 2),
              "an unsigned limit is compared with the length");

} // namespace

size_t write_at_start(int fd, const char *buf, size_t len) noexcept
{
    size_t done = 0;
    while (done != len) {
        ssize_t n = pwrite(fd, buf + done, len - done, static_cast<off_t>(done));
        if (n < 0) {
            // A write to a regular file is not interrupted before it has
            // transferred something, on the systems we know.
            if (errno == EINTR) // GCOVR_EXCL_BR_LINE: the kernel does not give it
                continue;       // GCOVR_EXCL_LINE
            break;
        }
        // Nor does a regular file take none of a write that does not fail.
        if (n == 0) {    // GCOVR_EXCL_BR_LINE: the kernel does not give it
            errno = EIO; // GCOVR_EXCL_LINE
            break;       // GCOVR_EXCL_LINE
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

// EINTR still releases the descriptor on the systems we know, and the data
// has reached the file by then.
int close_checked(int fd) noexcept
{
    return close(fd) != 0 && errno != EINTR ? -1 : 0;
}

// A copy is closed: the lock belongs to the open file, which the original
// descriptor keeps.
int check_close(int fd) noexcept
{
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return copy < 0 ? -1 : close_checked(copy);
}

// The limit is the invoker's to choose, and survives a set-user-ID exec:
// SIGXFSZ half-way would leave a file naming no process.
int check_size_limit(size_t len) noexcept
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_FSIZE, &lim) != 0) // GCOVR_EXCL_BR_LINE: cannot fail
        return -1;                          // GCOVR_EXCL_LINE
    if (limit_fits<rlim_t>(lim.rlim_cur, RLIM_INFINITY, len))
        return 0;
    errno = EFBIG;
    return -1;
}

} // namespace vornutil::detail
