// SPDX-License-Identifier: BSD-2-Clause
// The handle: one instance at a time. ov_pidfh_open() holds an exclusive
// flock on the PID file, before the daemon detaches, and tells a second
// starter who holds it; ov_pidfh_write() writes the ID in place under that
// lock; ov_pidfh_remove() removes the file only while the path still names
// it. The lock lives on the inode, so the file held is never replaced.
#include "vornutil.h"

#include "internal.h"
#include "platform.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

using vornutil::detail::errno_keeper;
using vornutil::detail::file_id;
using vornutil::detail::pid_text;

struct ov_pidfh {
    int fd;
    char *path;
    file_id id;
};

namespace {

constexpr int hold_flags = O_RDWR | vornutil::detail::safe_open_flags;

// How often an open starts again after the path changed under it: another
// starter removed a stale file, or replaced an unsafe one, meanwhile.
constexpr unsigned open_tries = 16;

// How long a second starter waits for a holder that has not written its ID
// yet: 100 looks, 5 ms apart.
constexpr unsigned holder_looks = 100;
constexpr long holder_look_ns = 5000000;

// Why the file st may not be held as it stands, or 0: another user's file,
// one that others may write (they may hold it open for writing), or one
// with a second name, whose other name anyone may have made.
int unsafe_to_hold(const struct stat &st) noexcept
{
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return EPERM;
    return st.st_nlink != 1 ? EMLINK : 0;
}

// The ID the file fd gives, if its holder has written one: digits and a
// line feed; 0 when it has written none yet, or is writing, or the file
// holds no ID. An ID of no live process is a killed holder's, which the new
// holder has not emptied yet: none either.
pid_t written_id(int fd) noexcept
{
    char buf[vornutil::detail::pid_text_max + 1];
    const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    unsigned long id = 0;
    ssize_t i = 0;
    for (; i < n && buf[i] >= '0' && buf[i] <= '9' && id <= 0x7fffffff; ++i)
        id = id * 10 + static_cast<unsigned long>(buf[i] - '0');
    if (i == 0 || i == n || buf[i] != '\n' || id > 0x7fffffff)
        return 0;
    const auto pid = static_cast<pid_t>(id);
    return kill(pid, 0) == 0 || errno != ESRCH ? pid : 0;
}

// The ID of whoever holds the file fd, which the path named when it was
// opened: the same whole ID seen twice, a look apart, while the path still
// names the file, since a new holder empties a killed one's ID only just
// after taking the lock, and one replacing an unsafe file holds its lock
// meanwhile. Waits a short while for a holder that has not written yet; 0
// when it still has not; -1 when the path no longer names the file, which
// another starter removed or replaced meanwhile.
pid_t holder_of(int fd, const char *path) noexcept
{
    pid_t seen = 0;
    for (unsigned look = 0; look != holder_looks; ++look) {
        const pid_t pid = written_id(fd);
        struct stat held;
        struct stat named;
        if (fstat(fd, &held) != 0 || lstat(path, &named) != 0 || // GCOVR_EXCL_BR_LINE: a race
            !vornutil::detail::is_file(named, {held.st_dev, held.st_ino}))
            return -1; // GCOVR_EXCL_LINE
        if (pid != 0 && pid == seen)
            return pid;
        seen = pid;
        const struct timespec pause = {0, holder_look_ns};
        (void)nanosleep(&pause, nullptr);
    }
    return 0;
}

#if defined(__linux__) && defined(SYS_renameat2)
// Exchanges the names from and to, as renameat2(2) with flags does: the C
// library's, where it has one, else the system call.
int exchange_names(const char *from, const char *to, unsigned flags) noexcept
{
#if VORNUTIL_HAVE_RENAMEAT2
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
#else
    return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, flags));
#endif
}
#endif

// How replacing an unsafe file ended, when no descriptor came of it.
enum : int {
    replace_failed = -1, // errno says why
    replace_again = -2,  // the path changed meanwhile: start again
};

// Replaces the unsafe file x at path, refused for why, with a fresh file of
// the caller's, locked before it takes the path: the two names are
// exchanged, and the exchange is undone unless the file that left the path
// is x itself, so that of two starters replacing x, one alone keeps its
// file there. Where names cannot be exchanged, or the directory is not the
// caller's to make files in, the file is refused with why. Returns the
// descriptor, locked, or one of the replace_ values.
int replace_unsafe(const char *path, const struct stat &x, int why) noexcept
{
#if defined(__linux__) && defined(SYS_renameat2)
    // RENAME_EXCHANGE, which not every C library's headers name.
    constexpr unsigned exchange = 1U << 1;
    char temp[PATH_MAX + vornutil::detail::temp_extra + 1];
    const size_t len = strlen(path);
    int fd = -1;
    // GCOVR_EXCL_BR_START: names drawn from the entropy source are not taken
    for (unsigned n = 0; fd < 0 && n != open_tries; ++n) {
        vornutil::detail::temp_name(temp, path, len);
        fd = open(temp, hold_flags | O_CREAT | O_EXCL, vornutil::detail::pid_file_mode);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    // GCOVR_EXCL_BR_STOP
    if (fd < 0) {
        // The directory is not the caller's: the file is refused.
        errno = vornutil::detail::refused_by_directory(errno) ? why : errno;
        return replace_failed;
    }
    vornutil::detail::hold(fd);
    if (exchange_names(temp, path, exchange) != 0) {
        // A file system that cannot exchange names refuses with EINVAL.
        const int err = errno == EINVAL || errno == ENOSYS ? why : errno;
        (void)unlink(temp);
        (void)close(fd);
        errno = err;
        return err == ENOENT ? replace_again : replace_failed;
    }
    // GCOVR_EXCL_START: only a writer other than a handle changes the path
    // while its file is locked
    struct stat was;
    const bool ours = lstat(temp, &was) == 0 && was.st_dev == x.st_dev && was.st_ino == x.st_ino;
    if (!ours) // another file left the path: it goes back
        (void)exchange_names(temp, path, exchange);
    (void)unlink(temp);
    if (ours)
        return fd;
    (void)close(fd);
    return replace_again;
    // GCOVR_EXCL_STOP
#else
    (void)path, (void)x;
    errno = why;
    return replace_failed;
#endif
}

// Takes the lock on fd without waiting. Returns fd; or, held by another
// process, closes it and returns replace_failed with EEXIST and *holder
// set, or replace_again when the path stopped naming it meanwhile.
int lock_or_tell_holder(int fd, const char *path, pid_t *holder) noexcept
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return fd;
    const int err = errno;
    *holder = err == EWOULDBLOCK ? holder_of(fd, path) : 0; // GCOVR_EXCL_BR_LINE: see below
    (void)close(fd);
    if (*holder < 0)
        return replace_again;
    errno = err == EWOULDBLOCK ? EEXIST : err; // GCOVR_EXCL_BR_LINE: flock() gives no other
    return replace_failed;
}

// Opens and locks the file at path for holding: made anew, or as it stands
// when it is safe to hold, or replaced when it is not. Whoever replaces an
// unsafe file holds its lock meanwhile, so that replacements of one file
// take turns. Returns the descriptor, or one of the replace_ values;
// EEXIST, with *holder set, when another process holds it.
int open_and_lock(const char *path, pid_t *holder) noexcept
{
    int fd = open(path, hold_flags | O_CREAT | O_EXCL, vornutil::detail::pid_file_mode);
    if (fd < 0) {
        if (errno != EEXIST || vornutil::detail::check_existing(path) != 0)
            return replace_failed;
        // Another user's file may be readable only: enough to lock it while
        // it is replaced.
        bool writable = true;
        fd = open(path, hold_flags);
        if (fd < 0 && errno == EACCES) {
            writable = false;
            fd = open(path, O_RDONLY | vornutil::detail::safe_open_flags);
        }
        if (fd < 0)
            return errno == ENOENT ? replace_again : replace_failed;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) { // GCOVR_EXCL_BR_LINE: a race
            (void)close(fd);                               // GCOVR_EXCL_LINE
            errno = ENXIO;                                 // GCOVR_EXCL_LINE
            return replace_failed;                         // GCOVR_EXCL_LINE
        }
        const int why = unsafe_to_hold(st);
        if (why == 0 && !writable) {
            (void)close(fd);
            errno = EACCES;
            return replace_failed;
        }
        if (why != 0) {
            const int unsafe = lock_or_tell_holder(fd, path, holder);
            if (unsafe < 0)
                return unsafe;
            fd = replace_unsafe(path, st, why);
            errno_keeper keep;
            (void)close(unsafe);
            return fd;
        }
    }
    fd = lock_or_tell_holder(fd, path, holder);
    // A killed holder's ID goes at once: until the write, a reader finds
    // none.
    if (fd >= 0 && ftruncate(fd, 0) != 0) { // GCOVR_EXCL_BR_LINE: shrinks
    }
    return fd;
}

// Closes the handle's descriptor and frees it; returns 0, or -1 with errno
// set by the close.
int release(struct ov_pidfh *fh) noexcept
{
    const int rc = vornutil::detail::close_checked(fh->fd);
    errno_keeper keep;
    free(fh->path);
    free(fh);
    return rc;
}

} // namespace

struct ov_pidfh *ov_pidfh_open(const char *name, pid_t *otherpid) noexcept
{
    if (name == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    char *path = vornutil::detail::pid_file_path(name, platform_issuid(), true);
    if (path == nullptr)
        return nullptr;
    auto *fh = static_cast<struct ov_pidfh *>(malloc(sizeof(struct ov_pidfh)));
    // GCOVR_EXCL_START: a few bytes, just after the path's allocation
    if (fh == nullptr) {
        free(path);
        errno = ENOMEM;
        return nullptr;
    }
    // GCOVR_EXCL_STOP
    for (unsigned n = 0; n != open_tries; ++n) {
        pid_t holder = 0;
        const int fd = open_and_lock(path, &holder);
        if (fd == replace_again)
            continue;
        if (fd < 0) {
            if (errno == EEXIST && otherpid != nullptr)
                *otherpid = holder;
            break;
        }
        // Locked: but another starter may have removed a stale file, or
        // replaced an unsafe one, since it was opened. Held only while the
        // path names it.
        struct stat held;
        struct stat named;
        // GCOVR_EXCL_START: a race with another starter
        if (fstat(fd, &held) != 0 || lstat(path, &named) != 0 || held.st_dev != named.st_dev ||
            held.st_ino != named.st_ino) {
            (void)close(fd);
            continue;
        }
        // GCOVR_EXCL_STOP
        *fh = {fd, path, {held.st_dev, held.st_ino}};
        return fh;
    }
    errno_keeper keep;
    free(fh);
    free(path);
    return nullptr;
}

int ov_pidfh_write(struct ov_pidfh *fh) noexcept
{
    if (fh == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const pid_text text(getpid());
    // Written in place: a limit that leaves no room fails before the write.
    if (!vornutil::detail::fits_file_size_limit(text.len)) {
        errno = EFBIG;
        return -1;
    }
    // Overwritten, then cut: a reader's first line is the new ID.
    if (lseek(fh->fd, 0, SEEK_SET) != 0) // GCOVR_EXCL_BR_LINE: a regular file
        return -1;                       // GCOVR_EXCL_LINE
    const size_t done = vornutil::detail::write_all(fh->fd, text.text, text.len);
    if (done != text.len) {
        errno_keeper keep;
        // Part of an ID would name another process: none at all.
        if (ftruncate(fh->fd, 0) != 0) { // GCOVR_EXCL_BR_LINE: shrinks
        }
        return -1;
    }
    if (ftruncate(fh->fd, static_cast<off_t>(text.len)) != 0) // GCOVR_EXCL_BR_LINE: shrinks
        return -1;                                            // GCOVR_EXCL_LINE
    return 0;
}

int ov_pidfh_close(struct ov_pidfh *fh) noexcept
{
    if (fh == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return release(fh);
}

int ov_pidfh_remove(struct ov_pidfh *fh) noexcept
{
    if (fh == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Only while the path still names the file held.
    struct stat st;
    int rc = 0;
    if (lstat(fh->path, &st) == 0 && vornutil::detail::is_file(st, fh->id) &&
        unlink(fh->path) != 0) {
        rc = -1;
        // A directory that refuses: readers find no process rather than
        // this one, once it is gone.
        if (vornutil::detail::refused_by_directory(errno)) {
            errno_keeper keep;
            if (ftruncate(fh->fd, 0) != 0) { // GCOVR_EXCL_BR_LINE: shrinks
            }
        }
    }
    if (rc != 0) {
        errno_keeper keep;
        (void)release(fh);
        return rc;
    }
    return release(fh);
}

int ov_pidfh_fileno(const struct ov_pidfh *fh) noexcept
{
    if (fh == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return fh->fd;
}
