// SPDX-License-Identifier: BSD-2-Clause
// The control side: ov_pidfile_signal() and ov_pidfile_signal_path() say
// whether the process that holds a PID file runs, and signal it, and no
// other process. The holder is the live process the file names that
// started no later than the file was last written, since whoever took a
// dead writer's ID started after it, and unless another live process took
// the file's lock and holds it. The process is pinned (a pidfd, where the
// system has them) before the ties are looked at, the file is looked at
// again afterwards, and the signal goes through the pin. Where the system
// shows who took a lock, nothing here takes it, nor holds any file of
// another process for an instant, so that no starter finds the file held
// because of a check.
#include "vornutil.h"

#include "internal.h"
#include "platform.h"

#include <signal.h>
#include <stdlib.h>

using vornutil::detail::answer;

namespace {

// How often a check starts again when the file changes under it.
constexpr unsigned look_tries = 8;

// How a look ended.
enum : int {
    look_failed = -1, // errno says why
    look_done = 0,    // the holder runs, and was signalled if asked
    look_again = 1,   // the file changed meanwhile
};

// The process a file names, as looked at: pinned by a pidfd where the
// system has them, and seen through its /proc directory where it shows
// one. Both close when it goes.
struct process_view {
    int pidfd = -1;
    int proc = -1;

    process_view() noexcept = default;
    process_view(const process_view &) = delete;
    process_view &operator=(const process_view &) = delete;
    ~process_view()
    {
        if (pidfd >= 0)
            vornutil::detail::close_quietly(pidfd);
        if (proc >= 0)
            vornutil::detail::close_quietly(proc);
    }
};

int not_running() noexcept
{
    errno = ESRCH;
    return look_failed;
}

// Whether sig is 0 or a signal the system has.
bool is_signal(int sig) noexcept
{
    sigset_t set;
    (void)sigemptyset(&set);
    return sig == 0 || sigaddset(&set, sig) == 0;
}

// A privileged caller's signal reaches processes its invoker's could not.
bool privileged() noexcept
{
    return geteuid() == 0 || platform_issuid();
}

// Whether the process p, named by the file st, holds it. 1, 0, or -1 with
// errno set.
int ties(const process_view &p, pid_t named, const struct stat &st) noexcept
{
    const int held = vornutil::detail::is_holder(p.proc, st, named);
    if (held < 0) { // GCOVR_EXCL_BR_LINE: see below
        // GCOVR_EXCL_START: it ended, or became another user's under
        // hidepid, since its directory was opened
        if (errno == ENOENT || errno == ESRCH)
            return 0;
        if (errno == EPERM)
            errno = EACCES;
        return -1;
        // GCOVR_EXCL_STOP
    }
    return held;
}

// Whether the process p, named, runs: as its pidfd tells, or its ID.
bool runs(const process_view &p, pid_t named) noexcept
{
    if (p.pidfd >= 0)
        return !platform_pidfd_ended(p.pidfd);
    return kill(named, 0) == 0 || errno == EPERM;
}

// Where the system shows neither holders nor start times: the lock, which
// is taken shared for an instant to learn whether anyone holds it, and the
// process named, if it exists. A file nobody holds cannot be told from a
// dead writer's whose ID another process took: ENOTSUP.
int ties_blind(int fd, const process_view &p, pid_t named) noexcept
{
    if (vornutil::detail::lock_taken(fd) == answer::yes)
        return runs(p, named) ? 1 : 0;
    errno = ENOTSUP;
    return -1;
}

// Whether the file st may name a process to this caller: look_done;
// look_again when it is gone meanwhile; EPERM, as anyone could have put any
// ID in a file another user could write.
int trust(const struct stat &st, int sig) noexcept
{
    if (sig == 0 && !privileged())
        return look_done;
    const int why = vornutil::detail::not_trusted(st);
    if (why == 0)
        return look_done;
    // Removed since it was opened: another look.
    if (why == ENOENT)     // GCOVR_EXCL_BR_LINE: a race of a few instructions
        return look_again; // GCOVR_EXCL_LINE
    errno = EPERM;
    return look_failed;
}

// Pins the process named by the file st open at fd into p, and tells
// whether it holds the file: 1, 0, or -1 with errno set.
int tie(int fd, const struct stat &st, pid_t named, process_view &p) noexcept
{
    p.pidfd = platform_pidfd_open(named);
    if (p.pidfd < 0) {
        // A thread's ID is no process's: EINVAL from some kernels, ENOENT
        // from others.
        if (errno == ESRCH || errno == EINVAL || errno == ENOENT) // GCOVR_EXCL_BR_LINE
            return 0;
        // Without pidfds, the process is signalled by its ID.
        if (errno != ENOSYS && errno != EPERM)
            return -1;
    }
    if (!vornutil::detail::sees_processes())
        return ties_blind(fd, p, named);
    p.proc = vornutil::detail::open_process(named);
    if (p.proc < 0) {
        const int err = errno;
        // A process that runs but may not be looked at, or has no
        // directory there, is hidden from the caller (hidepid).
        if (err == EPERM || (err == ENOENT && runs(p, named))) {
            errno = EACCES;
            return -1;
        }
        if (err == ENOENT)
            return 0;
        errno = err;
        return -1;
    }
    // Without a pidfd, nothing has told a thread from a process yet, and a
    // signal to a thread's ID reaches its whole process.
    if (p.pidfd < 0 && vornutil::detail::process_of(p.proc) != named)
        return 0;
    return ties(p, named, st);
}

// Judges the file st open at fd, at path, and signals its holder if it
// runs. *told is set to the ID the file names, once it is trusted to name
// one.
int judge(const char *path, int fd, const struct stat &st, int sig, pid_t *told) noexcept
{
    const int trusted = trust(st, sig);
    if (trusted != look_done)
        return trusted;
    const pid_t named = vornutil::detail::read_pid(fd);
    *told = named;
    if (named == 0)
        return not_running();
    process_view p;
    const int tied = tie(fd, st, named, p);
    if (tied < 0)
        return look_failed;
    if (tied == 0)
        return not_running();
    // The pinned process lived through every look, so they were all at it.
    if (p.pidfd >= 0 && platform_pidfd_ended(p.pidfd)) // GCOVR_EXCL_BR_LINE: it ended just now
        return not_running();                          // GCOVR_EXCL_LINE
    // What was judged is still the file, unchanged, at the path.
    struct stat now;
    struct stat at_path;
    // fstat() of an open file, and lstat() of the path just opened (unless
    // it is removed in that instant), do not fail.
    if (fstat(fd, &now) != 0 || // GCOVR_EXCL_BR_LINE: see above
        !vornutil::detail::is_stamp(now, vornutil::detail::stamp_of(st)))
        return look_again;
    if (lstat(path, &at_path) != 0 || // GCOVR_EXCL_BR_LINE: see above
        !vornutil::detail::is_file(at_path, {st.st_dev, st.st_ino}))
        return look_again;
    if (sig == 0)
        return look_done;
    const int rc = p.pidfd >= 0 ? platform_pidfd_signal(p.pidfd, sig) : kill(named, sig);
    return rc == 0 ? look_done : look_failed;
}

// One look at path: what stands there is judged before anything is opened,
// so that a link, a FIFO or a device is never opened.
int look(const char *path, int sig, pid_t *told) noexcept
{
    *told = 0;
    struct stat seen;
    if (lstat(path, &seen) != 0)
        return errno == ENOENT ? not_running() : look_failed;
    if (const int why = vornutil::detail::not_regular(seen)) {
        errno = why;
        return look_failed;
    }
    const int fd = open(path, O_RDONLY | vornutil::detail::safe_open_flags);
    if (fd < 0)
        return errno == ENOENT ? look_again : look_failed;
    struct stat st;
    int rc = look_again;
    if (fstat(fd, &st) == 0 && // GCOVR_EXCL_BR_LINE: an open file's fstat() does not fail
        vornutil::detail::is_file(st, {seen.st_dev, seen.st_ino}))
        rc = judge(path, fd, st, sig, told);
    vornutil::detail::close_quietly(fd);
    return rc;
}

// *pid: the holder; the ID the file names when none of it runs, or when
// the signal was refused; else 0.
int signal_path(const char *path, int sig, pid_t *pid) noexcept
{
    pid_t told = 0;
    int rc = look_again;
    for (unsigned n = 0; n != look_tries && rc == look_again; ++n)
        rc = look(path, sig, &told);
    if (rc == look_again) {
        errno = EAGAIN;
        rc = look_failed;
    }
    if (pid != nullptr)
        *pid = rc == look_done || errno == ESRCH || errno == EPERM ? told : 0;
    return rc;
}

} // namespace

int ov_pidfile_signal(const char *name, int sig, pid_t *pid) noexcept
{
    if (pid != nullptr)
        *pid = 0;
    if (name == nullptr || !is_signal(sig)) {
        errno = EINVAL;
        return -1;
    }
    char *path = vornutil::detail::pid_file_path(name, platform_issuid(), false);
    if (path == nullptr) // GCOVR_EXCL_BR_LINE: a few bytes, and no working directory asked
        return -1;       // GCOVR_EXCL_LINE
    const int rc = signal_path(path, sig, pid);
    vornutil::detail::errno_keeper keep;
    free(path);
    return rc;
}

int ov_pidfile_signal_path(const char *path, int sig, pid_t *pid) noexcept
{
    if (pid != nullptr)
        *pid = 0;
    if (path == nullptr || !is_signal(sig)) {
        errno = EINVAL;
        return -1;
    }
    return signal_path(path, sig, pid);
}
