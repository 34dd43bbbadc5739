// SPDX-License-Identifier: BSD-2-Clause
// A PID file rewritten where it stands, under the lock: emptied, then
// written, so that whenever its writer is killed it holds the old ID, none,
// or the new one; emptied again when the write or its close fails. The
// writer that may not make files beside its file uses this, and so does the
// handle, which holds its file for good.
#include "internal.h"

namespace vornutil::detail {
namespace {

// What a file rewritten in place keeps of its mode: the permission bits,
// and read for the owner, so that the exit handler can read what it wrote.
// A PID file has no use for set-user-ID, set-group-ID or sticky bits.
constexpr mode_t kept_mode_bits = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;

} // namespace

int overwrite(int fd, off_t size, const pid_text &text, file_stamp *stamp) noexcept
{
    // Emptying a file does not fail once it could be opened for writing.
    if (size != 0 && ftruncate(fd, 0) != 0) // GCOVR_EXCL_BR_LINE: see above
        return -1;                          // GCOVR_EXCL_LINE
    // A close that reports a failed write-back is asked while the file can
    // still be emptied.
    if (write_at_start(fd, text.text, text.len) == text.len && check_close(fd) == 0) {
        if (stamp != nullptr) {
            struct stat st;
            // An open descriptor's fstat does not fail.
            if (fstat(fd, &st) == 0) // GCOVR_EXCL_BR_LINE: see above
                *stamp = stamp_of(st);
        }
        return 0;
    }
    errno_keeper keep;
    if (ftruncate(fd, 0) != 0) { // GCOVR_EXCL_BR_LINE: see above
    }
    return -1;
}

int rewrite_in_place(const char *path, const pid_text &text, file_stamp *stamp) noexcept
{
    int fd = open(path, O_WRONLY | safe_open_flags);
    if (fd < 0)
        return -1;
    struct stat st;
    int why = fstat(fd, &st) != 0 ? errno : not_ours(st); // GCOVR_EXCL_BR_LINE: as above
    if (why == 0) {
        // The owner may change the mode of a file it could open for writing.
        const mode_t mode = (st.st_mode & kept_mode_bits) | S_IRUSR;
        if ((st.st_mode & 07777) != mode && fchmod(fd, mode) != 0) // GCOVR_EXCL_BR_LINE
            why = errno;                                           // GCOVR_EXCL_LINE
    }
    if (why == 0 && lock_soon(fd) != 0)
        why = errno;
    // Its size is known only once the lock is held: -1, emptied anyway.
    if (why == 0 && overwrite(fd, -1, text, stamp) != 0)
        why = errno;
    if (why != 0) {
        (void)close(fd);
        errno = why;
        return -1;
    }
    return close_checked(fd);
}

} // namespace vornutil::detail
