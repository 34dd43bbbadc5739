// SPDX-License-Identifier: BSD-2-Clause
// The handle: one instance at a time. ov_pidfh_open() holds the lock on the
// PID file, before the daemon detaches, and tells a second starter who holds
// it; ov_pidfh_open_path() does the same for the caller's own path and
// mode; ov_pidfh_write() writes the ID in place under that lock;
// ov_pidfh_remove() removes the file, in the process that wrote the ID, only
// if it is still the file held. The lock lives on the inode, so the file held
// is never replaced; a file that is not safe to hold as it stands is
// replaced by a locked one of the caller's, under the old file's lock.
#include "vornutil.h"

#include "internal.h"
#include "platform.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

using vornutil::detail::errno_keeper;
using vornutil::detail::file_id;
using vornutil::detail::pid_text;
using vornutil::detail::process_id;

// A process, as the handle keeps it: of plain types only, so that the
// public type holds nothing of the library's hidden ones.
struct ov_pidfh_process {
    pid_t pid; // 0: none
    bool ns_known;
    dev_t ns_dev;
    ino_t ns_ino;
};

struct ov_pidfh {
    int fd;
    char *path;
    dev_t dev;
    ino_t ino;
    // The file belongs to the process whose ID it holds, written through this
    // handle, or to its opener while it holds none. The copy a fork makes is
    // the child's: its write is not seen in the parent's.
    ov_pidfh_process opener;
    ov_pidfh_process writer;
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

// How an open ended, when no descriptor came of it.
enum : int {
    open_failed = -1, // errno says why
    open_again = -2,  // the path changed meanwhile: start again
};

// Whether the path still names the file open at fd, which held describes
// then.
bool still_named(int fd, const char *path, struct stat &held) noexcept
{
    struct stat named;
    // GCOVR_EXCL_BR_START: an open descriptor's fstat does not fail
    return fstat(fd, &held) == 0 && lstat(path, &named) == 0 &&
           vornutil::detail::is_file(named, {held.st_dev, held.st_ino});
    // GCOVR_EXCL_BR_STOP
}

bool still_named(int fd, const char *path) noexcept
{
    struct stat held;
    return still_named(fd, path, held);
}

// The ID the file fd gives, if its holder has written one; 0 when it has
// written none yet, or is writing, or the file holds no ID. The ID must be
// the holder's by the status check's rule: so a killed holder's ID, which
// the new holder has not emptied yet, is none, whether no process has it
// or the one that took it since started after the file was written. Where
// starts are not shown, a live process's ID is taken.
pid_t written_id(int fd) noexcept
{
    const pid_t pid = vornutil::detail::read_pid(fd);
    struct stat st;
    if (pid == 0 || fstat(fd, &st) != 0) // GCOVR_EXCL_BR_LINE: an open file's fstat()
        return 0;
    const auto held = vornutil::detail::is_holder_id(pid, st);
    if (held != vornutil::detail::answer::unknown)
        return held == vornutil::detail::answer::yes ? pid : 0;
    return kill(pid, 0) == 0 || errno != ESRCH ? pid : 0;
}

// The ID of whoever holds the file fd, which the path named when it was
// opened: the same whole ID seen twice, a look apart, while the path still
// names the file, since a new holder empties a killed one's ID only just
// after taking the lock. Waits a short while for a holder that has not
// written yet; 0 when it still has not, or when read is not set (a file
// whose content anyone may have chosen); -1 when the path no longer names
// the file, which another starter removed or replaced meanwhile.
pid_t holder_of(int fd, const char *path, bool read) noexcept
{
    pid_t seen = 0;
    for (unsigned look = 0; look != holder_looks; ++look) {
        const pid_t pid = read ? written_id(fd) : 0;
        if (!still_named(fd, path))
            return -1;
        if (pid != 0 && pid == seen)
            return pid;
        seen = pid;
        const struct timespec pause = {0, holder_look_ns};
        (void)nanosleep(&pause, nullptr);
    }
    return 0;
}

// Takes the lock on fd without waiting. Returns fd; or, held by another
// process, closes it and returns open_failed with EEXIST and *holder set
// (the holder's ID when tell is set and it can be learned, else 0), or
// open_again when the path stopped naming it meanwhile.
int lock_or_tell(int fd, const char *path, bool tell, pid_t *holder) noexcept
{
    if (vornutil::detail::lock_now(fd) == 0)
        return fd;
    const int err = errno;
    *holder = err == EWOULDBLOCK ? holder_of(fd, path, tell) : 0;
    (void)close(fd);
    if (*holder < 0)
        return open_again;
    errno = err == EWOULDBLOCK ? EEXIST : err;
    return open_failed;
}

// A file open and locked that is not safe to hold, and why.
struct unsafe_file {
    int fd;
    int why;
};

// Replaces the file old, at path, with a fresh file of the caller's, of
// mode, locked before it takes the path. The old file's lock makes
// replacements take turns, and the path is checked to name it still, so
// that of two starters one alone puts its file there. Where the directory
// is not the caller's, the file is refused with old's reason. Returns the
// descriptor, or one of the open_ values.
int replace_unsafe(const unsafe_file &unsafe, const char *path, mode_t mode) noexcept
{
    const int old = unsafe.fd;
    const int why = unsafe.why;
    int fd = open_again;
    if (still_named(old, path)) {
        vornutil::detail::temp_name temp;
        fd = vornutil::detail::make_temp(path, O_RDWR, mode, temp);
        if (fd >= 0 && rename(temp.text, path) != 0) {
            const int err = errno;
            (void)unlink(temp.text);
            (void)close(fd);
            errno = err;
            fd = err == ENOENT ? open_again : open_failed;
        }
        // The directory is not the caller's: the file is refused.
        if (fd == open_failed && vornutil::detail::refused_by_directory(errno))
            errno = why;
    }
    vornutil::detail::close_quietly(old);
    return fd;
}

// Opens and locks the file that already stands at path: as it stands when
// it is safe to hold, or replaced by one of mode when it is not. Returns
// the descriptor, or one of the open_ values; EEXIST, with *holder set,
// when another process holds it.
int open_existing(const char *path, mode_t mode, pid_t *holder) noexcept
{
    struct stat seen;
    // The open just found a name there: only its removal, or a directory
    // changed in between, makes this look fail.
    if (lstat(path, &seen) != 0)
        return errno == ENOENT ? open_again : open_failed; // GCOVR_EXCL_BR_LINE: see above
    if (int why = vornutil::detail::not_regular(seen)) {
        errno = why;
        return open_failed;
    }
    // Another user's file may be readable only: enough to lock it while
    // it is replaced.
    bool writable = true;
    int fd = open(path, hold_flags);
    if (fd < 0 && errno == EACCES) {
        writable = false;
        fd = open(path, O_RDONLY | vornutil::detail::safe_open_flags);
    }
    if (fd < 0)
        return errno == ENOENT ? open_again : open_failed;
    // What was opened is what was looked at, or the path changed meanwhile.
    struct stat st;
    // GCOVR_EXCL_BR_START: an open descriptor's fstat does not fail
    // A thing of another kind given the freed inode number is not the same.
    if (fstat(fd, &st) != 0 || !vornutil::detail::is_file(st, {seen.st_dev, seen.st_ino}) ||
        (st.st_mode & S_IFMT) != (seen.st_mode & S_IFMT)) {
        // GCOVR_EXCL_BR_STOP
        (void)close(fd);
        return open_again;
    }
    const int why = vornutil::detail::not_ours(st);
    if (why != 0) {
        // An unsafe file never tells who holds it: anyone may have put any
        // ID in it.
        fd = lock_or_tell(fd, path, false, holder);
        return fd < 0 ? fd : replace_unsafe({fd, why}, path, mode);
    }
    if (!writable) {
        (void)close(fd);
        errno = EACCES;
        return open_failed;
    }
    fd = lock_or_tell(fd, path, true, holder);
    // A killed holder's ID goes at once: until the write, a reader finds
    // none. Emptying a file open for writing does not fail.
    if (fd >= 0 && ftruncate(fd, 0) != 0) { // GCOVR_EXCL_BR_LINE: see above
    }
    return fd;
}

// Opens and locks the file at path for holding: made anew with mode, or the
// one that stands there. Returns the descriptor, or one of the open_ values.
int open_and_lock(const char *path, mode_t mode, pid_t *holder) noexcept
{
    int fd = open(path, hold_flags | O_CREAT | O_EXCL, mode);
    if (fd < 0)
        return errno == EEXIST ? open_existing(path, mode, holder) : open_failed;
    fd = lock_or_tell(fd, path, true, holder);
    // A file just made that cannot be locked at all (ENOLCK) is not left.
    if (fd == open_failed && errno != EEXIST) { // GCOVR_EXCL_BR_LINE: EEXIST only in a race
        errno_keeper keep;
        (void)unlink(path);
    }
    return fd;
}

process_id as_process(const ov_pidfh_process &p) noexcept
{
    return {p.pid, p.ns_known, {p.ns_dev, p.ns_ino}};
}

ov_pidfh_process this_process() noexcept
{
    const process_id p = vornutil::detail::current_process();
    return {p.pid, p.ns_known, p.ns.dev, p.ns.ino};
}

// Whether the file held, whose state st gives, belongs to this process: it
// holds the ID this process wrote through the handle, or none, and this
// process opened it. A starter whose daemon, forked from it, wrote its ID
// owns nothing of it.
bool belongs_here(const struct ov_pidfh *fh, const struct stat &st) noexcept
{
    if (st.st_size == 0)
        return vornutil::detail::is_current(as_process(fh->opener));
    return fh->writer.pid != 0 && vornutil::detail::is_current(as_process(fh->writer)) &&
           vornutil::detail::holds(fh->fd, pid_text(fh->writer.pid));
}

// Whether the handle's descriptor still holds the file it opened, which st
// then describes: a daemon may have closed it, and its number gone to
// another file. EBADF if not.
bool still_held(const struct ov_pidfh *fh, struct stat &st) noexcept
{
    if (fstat(fh->fd, &st) == 0 && vornutil::detail::is_file(st, {fh->dev, fh->ino}))
        return true;
    errno = EBADF;
    return false;
}

// Empties the file held where the directory refused to let it go, so that
// readers find no process rather than this one, once it is gone. Keeps
// errno.
void empty_if_refused(const struct ov_pidfh *fh) noexcept
{
    if (!vornutil::detail::refused_by_directory(errno))
        return;
    errno_keeper keep;
    if (ftruncate(fh->fd, 0) != 0) { // GCOVR_EXCL_BR_LINE: see open_existing()
    }
}

// Removes the file held by its name, after a look at it: for a name too
// long for a private one beside it. Returns 0, or -1 with errno set.
int remove_named(const struct ov_pidfh *fh) noexcept
{
    struct stat st;
    // GCOVR_EXCL_BR_START: the rename that failed found the file there (Linux
    // reports a file gone as ENOENT before a name too long)
    if (lstat(fh->path, &st) != 0 || !vornutil::detail::is_file(st, {fh->dev, fh->ino}))
        // GCOVR_EXCL_BR_STOP
        return 0;
    if (unlink(fh->path) == 0)
        return 0;
    empty_if_refused(fh);
    return -1;
}

// Removes the file held: moved to a private name first, so that what is
// removed is what was checked; another file found there goes back, unless
// a newer one has taken the path meanwhile. Where the directory refuses,
// the file stays, emptied. Returns 0, or -1 with errno set.
int remove_held(const struct ov_pidfh *fh) noexcept
{
    vornutil::detail::temp_name aside;
    int rc = vornutil::detail::draw_temp_name(fh->path, aside);
    if (rc == 0) // GCOVR_EXCL_BR_LINE: the path was opened, so its private name fits
        rc = rename(fh->path, aside.text);
    if (rc != 0) {
        if (errno == ENOENT)
            return 0;
        if (errno == ENAMETOOLONG)
            return remove_named(fh);
        empty_if_refused(fh);
        return -1;
    }
    struct stat st;
    // GCOVR_EXCL_BR_START: the file was just moved to this private name
    if (lstat(aside.text, &st) == 0 && vornutil::detail::is_file(st, {fh->dev, fh->ino})) {
        // GCOVR_EXCL_BR_STOP
        if (unlink(aside.text) == 0)
            return 0;
        {
            errno_keeper keep;
            (void)rename(aside.text, fh->path);
        }
        empty_if_refused(fh);
        return -1;
    }
    // A writer other than a handle replaced the file held: its file goes
    // back. A newer file takes the path before the link only in a race.
    if (link(aside.text, fh->path) == 0 || errno == EEXIST) // GCOVR_EXCL_BR_LINE: see above
        (void)unlink(aside.text);
    else
        (void)rename(aside.text, fh->path);
    return 0;
}

// Frees the handle, closing its descriptor when held says it still holds
// the file; returns 0, or -1 with errno set.
int release(struct ov_pidfh *fh, bool held) noexcept
{
    const int rc = held ? vornutil::detail::close_checked(fh->fd) : -1;
    errno_keeper keep;
    free(fh->path);
    free(fh);
    return rc;
}

// Opens and locks the file at path, which the handle takes over, made anew
// with mode; frees path on failure.
struct ov_pidfh *open_path(char *path, mode_t mode, pid_t *otherpid) noexcept
{
    auto *fh = static_cast<struct ov_pidfh *>(malloc(sizeof(struct ov_pidfh)));
    // GCOVR_EXCL_START: a few bytes, just after the path's allocation
    if (fh == nullptr) {
        free(path);
        errno = ENOMEM;
        return nullptr;
    }
    // GCOVR_EXCL_STOP
    pid_t holder = 0;
    for (unsigned n = 0;; ++n) {
        // Another starter kept changing the path: it is taking the file.
        if (n == open_tries) {
            errno = EEXIST;
            break;
        }
        holder = 0;
        const int fd = open_and_lock(path, mode, &holder);
        if (fd == open_again)
            continue;
        if (fd < 0)
            break;
        // Locked: but another starter may have removed a stale file, or
        // replaced an unsafe one, since it was opened. Held only while the
        // path names it.
        struct stat held;
        if (!still_named(fd, path, held)) { // GCOVR_EXCL_BR_LINE: a race
            (void)close(fd);                // GCOVR_EXCL_LINE
            continue;                       // GCOVR_EXCL_LINE
        }
        fh->fd = fd;
        fh->path = path;
        fh->dev = held.st_dev;
        fh->ino = held.st_ino;
        fh->opener = this_process();
        fh->writer = {};
        vornutil::detail::reclaim_leftovers(path, fh->opener.pid);
        return fh;
    }
    // The last try may have found the path changed: no holder known.
    if (errno == EEXIST && otherpid != nullptr)
        *otherpid = holder > 0 ? holder : 0;
    errno_keeper keep;
    free(fh);
    free(path);
    return nullptr;
}

// The mode a caller may give its file: permission bits that let its owner
// read and write it (the next start opens it so) and nobody else write it.
bool is_file_mode(mode_t mode) noexcept
{
    constexpr mode_t allowed = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;
    constexpr mode_t needed = S_IRUSR | S_IWUSR;
    return (mode & ~allowed) == 0 && (mode & needed) == needed;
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
    return open_path(path, vornutil::detail::pid_file_mode, otherpid);
}

struct ov_pidfh *ov_pidfh_open_path(const char *path, mode_t mode, pid_t *otherpid) noexcept
{
    if (path == nullptr || !is_file_mode(mode)) {
        errno = EINVAL;
        return nullptr;
    }
    if (path[0] == '\0') {
        errno = ENOENT;
        return nullptr;
    }
    char *owned = vornutil::detail::absolute_path(path);
    if (owned == nullptr)
        return nullptr;
    return open_path(owned, mode, otherpid);
}

int ov_pidfh_write(struct ov_pidfh *fh) noexcept
{
    if (fh == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (!still_held(fh, st))
        return -1;
    const ov_pidfh_process self = this_process();
    const pid_text text(self.pid);
    if (vornutil::detail::check_size_limit(text.len) != 0 ||
        vornutil::detail::overwrite(fh->fd, st.st_size, text, nullptr) != 0)
        return -1;
    fh->writer = self;
    return 0;
}

int ov_pidfh_close(struct ov_pidfh *fh) noexcept
{
    if (fh == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    return release(fh, still_held(fh, st));
}

int ov_pidfh_remove(struct ov_pidfh *fh) noexcept
{
    if (fh == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // A process the file does not belong to (a forked child that wrote no
    // ID, the starter of a daemon that wrote its own) only closes its
    // handle.
    struct stat st;
    const bool held = still_held(fh, st);
    if (held && belongs_here(fh, st) && remove_held(fh) != 0) {
        errno_keeper keep;
        (void)release(fh, true);
        return -1;
    }
    return release(fh, held);
}

int ov_pidfh_fileno(const struct ov_pidfh *fh) noexcept
{
    if (fh == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    return still_held(fh, st) ? fh->fd : -1;
}

const char *ov_pidfh_path(const struct ov_pidfh *fh) noexcept
{
    if (fh == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return fh->path;
}
