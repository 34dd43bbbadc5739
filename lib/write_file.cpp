// SPDX-License-Identifier: BSD-2-Clause
// A PID file written at a path: a new file, made exclusively; a regular file
// already there replaced whole by a temporary file renamed over it; or,
// where the directory is not the caller's to change, the caller's own file
// rewritten in place.
#include "internal.h"

#include <stdio.h>

namespace vornutil::detail {
namespace {

// How often a writer looks again at a path that other writers make and
// remove under it.
constexpr unsigned write_tries = 8;

// Records in stamp, when asked, which file fd is now.
void record(int fd, file_stamp *stamp) noexcept
{
    struct stat st;
    // A zero inode number names no file: the exit handler then removes none.
    if (stamp != nullptr) // GCOVR_EXCL_BR_LINE: both writers ask for it
        *stamp = fstat(fd, &st) == 0 ? stamp_of(st) : file_stamp{}; // GCOVR_EXCL_BR_LINE
}

// Writes text to the new file fd at name, then closes it; on failure the
// file is removed: a short or empty PID file misleads whoever reads it.
int fill(int fd, const char *name, const pid_text &text, file_stamp *stamp) noexcept
{
    if (write_at_start(fd, text.text, text.len) != text.len) {
        close_quietly(fd);
    } else {
        record(fd, stamp);
        if (close_checked(fd) == 0)
            return 0;
    }
    errno_keeper keep;
    (void)unlink(name);
    return -1;
}

// Makes a new file at path holding text. EEXIST: something stands there.
int create_pid_file(const char *path, const pid_text &text, file_stamp *stamp) noexcept
{
    int fd = open(path, O_WRONLY | create_flags, pid_file_mode);
    return fd < 0 ? -1 : fill(fd, path, text, stamp);
}

// Replaces the regular file at path with a new one holding text, written
// whole at a temporary name and renamed over it: the path names the old
// file or the new one, each whole, and nobody who reached the old inode
// reaches the new. The temporary file stays locked until it has its name,
// so that no reclaim takes it. Where the directory is not the caller's,
// rewrites the file in place.
int replace_pid_file(const char *path, const pid_text &text, file_stamp *stamp) noexcept
{
    for (unsigned n = 0; n != write_tries; ++n) {
        temp_name temp;
        int fd = make_temp(path, O_WRONLY, pid_file_mode, temp);
        if (fd < 0) {
            // The file was made beforehand for this caller, as an init
            // script does.
            if (refused_by_directory(errno))
                return rewrite_in_place(path, text, stamp);
            return -1;
        }
        if (write_at_start(fd, text.text, text.len) == text.len && check_close(fd) == 0) {
            record(fd, stamp);
            if (rename(temp.text, path) == 0) {
                // What the file holds reached it before the rename; this
                // only lets the lock go.
                (void)close(fd);
                return 0;
            }
        }
        const int err = errno;
        (void)unlink(temp.text);
        (void)close(fd);
        errno = err;
        // Taken for a dead writer's before it was locked: another name.
        if (err != ENOENT)
            return -1;
    }
    return -1;
}

// Replaces what st says stands at path, if it is a regular file. What
// stands there was looked at, never opened: a device planted there sees
// nothing, and a link is not followed.
int replace_existing(const char *path, const struct stat &st, const pid_text &text,
                     file_stamp *stamp) noexcept
{
    if (int why = not_regular(st)) {
        errno = why;
        return -1;
    }
    return replace_pid_file(path, text, stamp);
}

} // namespace

int write_pid_file(const char *path, pid_t pid, file_stamp *stamp) noexcept
{
    const pid_text text(pid);
    if (check_size_limit(text.len) != 0)
        return -1;
    int rc = -1;
    // Made by another writer between the look and the exclusive open, it is
    // replaced like any other, unless it is gone again by the next look.
    for (unsigned n = 0; n != write_tries; ++n) {
        struct stat st;
        if (lstat(path, &st) == 0) {
            rc = replace_existing(path, st, text, stamp);
            break;
        }
        if (errno != ENOENT)
            return -1;
        rc = create_pid_file(path, text, stamp);
        if (rc == 0 || errno != EEXIST)
            break;
    }
    if (rc == 0)
        reclaim_leftovers(path, pid);
    return rc;
}

} // namespace vornutil::detail
