// SPDX-License-Identifier: BSD-2-Clause
// Which file is ours. One rule for every interface that holds, rewrites or
// empties a file where it stands, with one order of errors, and for the
// status check that trusts a file to name a process; and the stamp
// that tells the very file a write made from whatever later stands at its
// path.
#include "internal.h"
#include "platform.h"

#include <string.h>

namespace vornutil::detail {

int not_regular(const struct stat &st) noexcept
{
    if (S_ISREG(st.st_mode))
        return 0;
    return S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
}

// Another user's file, or one others may write, may be held open for
// writing by someone already; a second name is whatever its maker chose.
int not_ours(const struct stat &st) noexcept
{
    if (int why = not_regular(st))
        return why;
    if (st.st_nlink == 0)
        return ENOENT;
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return EPERM;
    return st.st_nlink != 1 ? EMLINK : 0;
}

// Root could have written anything anyway: a file of root's that only root
// may write is as good as one of the caller's.
int not_trusted(const struct stat &st) noexcept
{
    const int why = not_ours(st);
    if (why == EPERM && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return st.st_nlink != 1 ? EMLINK : 0;
    return why;
}

file_stamp stamp_of(const struct stat &st) noexcept
{
    const struct timespec t = platform_mtime(st);
    return {{st.st_dev, st.st_ino}, static_cast<long long>(t.tv_sec), t.tv_nsec};
}

bool is_stamp(const struct stat &st, const file_stamp &stamp) noexcept
{
    const file_stamp now = stamp_of(st);
    return same_id(now.id, stamp.id) && now.sec == stamp.sec && now.nsec == stamp.nsec;
}

bool holds(int fd, const pid_text &text) noexcept
{
    char buf[pid_text_max + 1];
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    return n == static_cast<ssize_t>(text.len) && memcmp(buf, text.text, text.len) == 0;
}

} // namespace vornutil::detail
