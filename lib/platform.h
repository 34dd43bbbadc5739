// SPDX-License-Identifier: BSD-2-Clause
/*
 * Stand-ins for what a platform may lack, chosen when configuring.
 * Private to the library: everything here has internal linkage, so nothing
 * clashes with the C library, libbsd or a program that defines the same
 * names, and nothing outside the library can change what these answer.
 */
#ifndef VORNUTIL_PLATFORM_H
#define VORNUTIL_PLATFORM_H

#include "config.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"
#if !VORNUTIL_HAVE_ISSETUGID && VORNUTIL_HAVE_GETAUXVAL
#include <sys/auxv.h>
#endif
#if VORNUTIL_PIN_AT_RUNTIME
#include <dlfcn.h>
#endif
#if defined(__linux__)
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#endif
#if (VORNUTIL_HAVE_GETRANDOM || VORNUTIL_HAVE_GETENTROPY) && __has_include(<sys/random.h>)
#include <sys/random.h>
#endif
#if VORNUTIL_HAVE_PIDFILE && VORNUTIL_HAVE_UTIL_H
#include <util.h>
#elif VORNUTIL_HAVE_PIDFILE && VORNUTIL_HAVE_LIBUTIL_H
#include <libutil.h>
#endif

namespace {

// Whether the process runs with privileges its invoker lacks. The library
// asks this copy, never the exported issuid(), which a program may replace.
inline bool platform_issuid() noexcept
{
#if VORNUTIL_HAVE_ISSETUGID
    return issetugid() != 0;
#elif VORNUTIL_HAVE_GETAUXVAL
    // The kernel sets AT_SECURE for set-user-ID, set-group-ID and
    // capability-raising executables alike, once, at exec: asked once per
    // process. 0 is not asked yet, 1 no, 2 yes; threads that race store the
    // same answer.
    static int answer;
    int known = __atomic_load_n(&answer, __ATOMIC_RELAXED);
    if (known == 0) {
        known = getauxval(AT_SECURE) != 0 ? 2 : 1;
        __atomic_store_n(&answer, known, __ATOMIC_RELAXED);
    }
    return known == 2;
#else
    return getuid() != geteuid() || getgid() != getegid();
#endif
}

// The running program's short name, valid for the life of the process.
inline const char *platform_progname() noexcept
{
#if VORNUTIL_HAVE_GETPROGNAME
    return ::getprogname();
#elif VORNUTIL_HAVE_PROGRAM_INVOCATION_SHORT_NAME
    return program_invocation_short_name;
#else
#error "no way to learn the program's short name on this platform"
#endif
}

// The program's name as its invoker cannot choose it: the last component of
// the executable's own path, in buf of size bytes. Returns null when that
// cannot be learned. Where the system gives no such path, the short name.
inline const char *platform_exe_name(char *buf, size_t size) noexcept
{
#if defined(__linux__)
    ssize_t n = readlink("/proc/self/exe", buf, size);
    // The kernel gives at most PATH_MAX - 1 bytes here.
    if (n <= 0 || static_cast<size_t>(n) >= size) // GCOVR_EXCL_BR_LINE: no longer path
        return nullptr;
    buf[n] = '\0';
    // A second name of the executable is whatever its maker called it, and
    // anyone may make one where hard links are not protected.
    struct stat st;
    if (stat("/proc/self/exe", &st) != 0) // GCOVR_EXCL_BR_LINE: the link was just read
        return nullptr;                   // GCOVR_EXCL_LINE
    if (st.st_nlink > 1)
        return nullptr;
    // The kernel marks an executable removed since it started; only one with
    // no name left has its mark taken off, since a name may end so too.
    constexpr char deleted[] = " (deleted)";
    constexpr size_t deleted_len = sizeof deleted - 1;
    size_t len = static_cast<size_t>(n);
    // GCOVR_EXCL_BR_START: the kernel marks every executable with no name
    if (st.st_nlink == 0 && len > deleted_len &&
        memcmp(buf + len - deleted_len, deleted, deleted_len) == 0)
        buf[len - deleted_len] = '\0';
    // GCOVR_EXCL_BR_STOP
    // The kernel gives an absolute path, whose last component is not empty.
    const char *slash = strrchr(buf, '/');
    if (slash == nullptr || slash[1] == '\0') // GCOVR_EXCL_BR_LINE: the path is absolute
        return nullptr;                       // GCOVR_EXCL_LINE
    return slash + 1;
#else
    (void)buf;
    (void)size;
    return platform_progname();
#endif
}

// A file's modification time.
inline struct timespec platform_mtime(const struct stat &st) noexcept
{
#if defined(__APPLE__)
    return st.st_mtimespec;
#else
    return st.st_mtim;
#endif
}

// Whether a child can be another process with the same ID: Linux's PID
// namespaces. Where they exist, the namespace of this process into ns, when
// the system shows it (/proc mounted).
#if defined(__linux__)
constexpr bool platform_has_pid_namespaces = true;

inline bool platform_pid_namespace(vornutil::detail::file_id *ns) noexcept
{
    struct stat st;
    if (stat("/proc/self/ns/pid", &st) != 0)
        return false;
    *ns = {st.st_dev, st.st_ino};
    return true;
}
#else
constexpr bool platform_has_pid_namespaces = false;

inline bool platform_pid_namespace(vornutil::detail::file_id * /* ns */) noexcept
{
    return false;
}
#endif

// Fills buf with size bytes, at most 256, from the system's entropy source.
// Returns false when it has none to give yet, early at boot: a PID file is
// written early, and never waits for the entropy pool.
inline bool platform_random(void *buf, size_t size) noexcept
{
#if VORNUTIL_HAVE_GETRANDOM
    return getrandom(buf, size, GRND_NONBLOCK) == static_cast<ssize_t>(size);
#elif VORNUTIL_HAVE_GETENTROPY
    return getentropy(buf, size) == 0;
#elif VORNUTIL_HAVE_ARC4RANDOM_BUF
    arc4random_buf(buf, size);
    return true;
#else
#error "no entropy source on this platform (getrandom, getentropy or arc4random_buf)"
#endif
}

// The platform's own PID-file routine, where it has one; its result is of
// no interest. Elsewhere there is nothing to hand the name to.
inline void platform_pidfile(const char *name) noexcept
{
#if VORNUTIL_HAVE_PIDFILE
    (void)::pidfile(name);
#else
    (void)name;
#endif
}

// Keeps the shared library loaded until the process exits, where its
// linker could not mark it so: an exit handler registered from it must run
// at the exit, not at a dlclose(). inside is any address in the library.
inline void platform_pin_library(const void *inside) noexcept
{
#if VORNUTIL_PIN_AT_RUNTIME
    Dl_info info;
    // The handle is never closed: that is the pin.
    if (dladdr(inside, &info) != 0 && info.dli_fname != nullptr)
        (void)dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
#else
    (void)inside;
#endif
}

// ---- What the status check may look at

// Whether the system shows, without anyone taking a lock, which files are
// flock-locked (/proc/locks), through which descriptor a process holds
// such a lock (/proc/PID/fdinfo) and when a process started
// (/proc/PID/stat): Linux's /proc, when it is mounted for the caller's PID
// namespace. Elsewhere none of it.
#if defined(__linux__)
constexpr bool platform_has_proc = true;
#else
constexpr bool platform_has_proc = false;
#endif

// A file's device as /proc/locks writes it, "MAJOR:MINOR:" in hex, into out
// of size bytes; false where the system has no such view.
inline bool platform_lock_dev(dev_t dev, char *out, size_t size) noexcept
{
#if defined(__linux__)
    const int n = snprintf(out, size, "%02x:%02x:", major(dev), minor(dev));
    return n > 0 && static_cast<size_t>(n) < size; // GCOVR_EXCL_BR_LINE: it fits
#else
    (void)dev;
    (void)out;
    (void)size;
    return false;
#endif
}

// How far, in nanoseconds, the realtime clock, which file times follow,
// is now ahead of the clock /proc counts process start times on
// (CLOCK_BOOTTIME, which counts time suspended too). False where unknown.
inline bool platform_start_clock_offset(long long *ns) noexcept
{
#if defined(__linux__)
    struct timespec real;
    struct timespec boot;
    // GCOVR_EXCL_START: both clocks exist
    if (clock_gettime(CLOCK_REALTIME, &real) != 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
        return false;
    // GCOVR_EXCL_STOP
    *ns = (static_cast<long long>(real.tv_sec) - boot.tv_sec) * 1000000000LL +
          (real.tv_nsec - boot.tv_nsec);
    return true;
#else
    (void)ns;
    return false;
#endif
}

// Descriptors that stand for a process whatever becomes of its ID
// (pidfd_open(2), pidfd_send_signal(2)), through syscall(2), since not
// every C library has them; the numbers are the same on every architecture
// but Alpha's, where the headers do not say.
#if defined(__linux__)
#if defined(SYS_pidfd_open)
constexpr long platform_nr_pidfd_open = SYS_pidfd_open;
#elif defined(__alpha__)
constexpr long platform_nr_pidfd_open = 544;
#else
constexpr long platform_nr_pidfd_open = 434;
#endif
#if defined(SYS_pidfd_send_signal)
constexpr long platform_nr_pidfd_send_signal = SYS_pidfd_send_signal;
#elif defined(__alpha__)
constexpr long platform_nr_pidfd_send_signal = 534;
#else
constexpr long platform_nr_pidfd_send_signal = 424;
#endif
#endif

// A close-on-exec descriptor that stands for process pid, or -1 with errno
// set: ESRCH for no such process, EINVAL for a thread that leads none,
// ENOSYS (or, under some sandboxes, EPERM) where the system has no such
// descriptors.
inline int platform_pidfd_open(pid_t pid) noexcept
{
#if defined(__linux__)
    return static_cast<int>(syscall(platform_nr_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Sends sig to the process pidfd stands for: 0, or -1 with errno set
// (ESRCH once it has been waited for, whatever process has its ID since).
inline int platform_pidfd_signal(int pidfd, int sig) noexcept
{
#if defined(__linux__)
    return static_cast<int>(syscall(platform_nr_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
    (void)pidfd;
    (void)sig;
    errno = ENOSYS;
    return -1;
#endif
}

// Whether the process pidfd stands for has ended: its descriptor reads as
// ready. A failed look does not say that it runs.
inline bool platform_pidfd_ended(int pidfd) noexcept
{
    struct pollfd p = {pidfd, POLLIN, 0};
    return poll(&p, 1, 0) != 0;
}

} // namespace

#endif
