// SPDX-License-Identifier: BSD-2-Clause
// A PID file removed: only the file its write made, while it still is that
// file; or, where the directory refuses (a pre-made file in a directory the
// caller may not change, a read-only file system), emptied, so that readers
// find no process rather than a dead one.
#include "internal.h"

namespace vornutil::detail {

void remove_pid_file(const char *path, const file_stamp *stamp, pid_t pid) noexcept
{
    errno_keeper keep;
    struct stat st;
    // A newer instance may have written the file since, or the inode may
    // have gone to another file.
    if (stamp != nullptr && (lstat(path, &st) != 0 || !is_stamp(st, *stamp)))
        return;
    if (unlink(path) == 0 || !refused_by_directory(errno))
        return;
    int fd = open(path, O_RDWR | safe_open_flags);
    if (fd < 0)
        return;
    // An open descriptor's fstat does not fail.
    if (fstat(fd, &st) != 0) { // GCOVR_EXCL_BR_LINE: see above
        (void)close(fd);       // GCOVR_EXCL_LINE
        return;                // GCOVR_EXCL_LINE
    }
    const bool ours = stamp != nullptr ? is_stamp(st, *stamp) : not_ours(st) == 0;
    // Whoever holds the lock is writing it: it stays theirs.
    if (ours && holds(fd, pid_text(pid)) && lock_now(fd) == 0) {
        // Emptying a file that could be opened for writing does not fail.
        if (ftruncate(fd, 0) != 0) { // GCOVR_EXCL_BR_LINE: see above
        }
    }
    (void)close(fd);
}

} // namespace vornutil::detail
