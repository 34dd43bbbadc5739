// SPDX-License-Identifier: BSD-2-Clause
// Removing a PID file: unlinked, or, where the directory refuses, emptied
// while it is still the file written, holding the writer's ID.
#include "internal.h"

#include <string.h>

namespace vornutil::detail {

// Whether the open file fd holds exactly text.
static bool reads_as(int fd, const pid_text &text) noexcept
{
    char buf[pid_text_max + 1];
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    return n == static_cast<ssize_t>(text.len) && memcmp(buf, text.text, text.len) == 0;
}

// Whether the file at path is the regular file id, when given (otherwise
// a lone regular file of the caller's), holding exactly text. Opened with
// flags and, when lock is set, held under the writers' lock.
int open_if_ours(const char *path, int flags, const file_id *id, const pid_text &text,
                 bool lock) noexcept
{
    int fd = open(path, flags | safe_open_flags);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) // GCOVR_EXCL_BR_LINE: fails only on a bad descriptor
        st.st_mode = 0;      // GCOVR_EXCL_LINE
    const bool same = id != nullptr ? is_file(st, *id) : st.st_nlink == 1 && st.st_uid == geteuid();
    bool ours = S_ISREG(st.st_mode) && same;
    if (ours && lock && lock_for_writing(fd) != 0) // GCOVR_EXCL_BR_LINE: see lock_for_writing()
        ours = false;                              // GCOVR_EXCL_LINE
    if (ours && reads_as(fd, text))
        return fd;
    (void)close(fd);
    return -1;
}

// Removes the PID file at path. Where the directory refuses (a pre-made
// file in a directory the caller may not change, or a read-only file
// system), the file is emptied instead, if it is still the one written (id,
// when known) holding text, so that readers find no process rather than a
// dead one; pid 0 stands for this process. Keeps errno.
void remove_pid_file(const char *path, const file_id *id, pid_t pid) noexcept
{
    errno_keeper keep;
    if (unlink(path) == 0 || !refused_by_directory(errno))
        return;
    int fd = open_if_ours(path, O_RDWR, id, pid_text(pid != 0 ? pid : getpid()), true);
    if (fd < 0)
        return;
    // Emptying a file does not fail; nothing would be reported if it did.
    if (ftruncate(fd, 0) != 0) { // GCOVR_EXCL_BR_LINE: shrinks
    }
    (void)close(fd);
}

} // namespace vornutil::detail
