// SPDX-License-Identifier: BSD-2-Clause
// The ID a PID file gives: what its writer wrote, read back. One reading
// for the starter that asks who holds a file and for the status check.
#include "internal.h"

namespace vornutil::detail {

// Digits and a line feed, within a pid_t: "%lu\n" as pid_text writes it.
// Anything else (an empty file, one being written, a sign, a leading
// space, a number too large) names no process.
pid_t read_pid(int fd) noexcept
{
    char buf[pid_text_max];
    const ssize_t n = pread(fd, buf, sizeof buf, 0);
    constexpr unsigned long most = 0x7fffffff;
    unsigned long id = 0;
    ssize_t i = 0;
    for (; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
        const auto digit = static_cast<unsigned long>(buf[i] - '0');
        if (id > (most - digit) / 10)
            return 0;
        id = id * 10 + digit;
    }
    if (i == 0 || i == n || buf[i] != '\n' || id == 0)
        return 0;
    return static_cast<pid_t>(id);
}

} // namespace vornutil::detail
