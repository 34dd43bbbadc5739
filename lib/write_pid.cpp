// SPDX-License-Identifier: BSD-2-Clause
// The primitives: ov_pid_file_write() writes the PID file and hands its path
// to the caller; ov_pid_file_delete() removes it and releases the path.
#include "vornutil.h"

#include "internal.h"
#include "platform.h"

#include <stdlib.h>

namespace vornutil::detail {

// Writes the PID file of process pid named after name and returns its
// path. With absolute set, a relative path is made absolute against the
// working directory first, so that it names the same file after a chdir().
char *write_pid_file_named(const char *name, bool privileged, bool absolute, pid_t pid,
                           file_id *id) noexcept
{
    char *path = pid_file_path(name, privileged, absolute);
    if (path == nullptr)
        return nullptr;
    if (write_pid_file(path, privileged, pid, id) != 0) {
        errno_keeper keep;
        free(path);
        return nullptr;
    }
    return path;
}

} // namespace vornutil::detail

namespace {

void delete_pid_file(char **filename) noexcept
{
    if (filename == nullptr || *filename == nullptr)
        return;
    // A file already gone is no error: the path is released all the same.
    vornutil::detail::remove_pid_file(*filename, nullptr, 0);
    free(*filename);
    *filename = nullptr;
}

} // namespace

char *ov_pid_file_write(const char *progname) noexcept
{
    if (progname == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return vornutil::detail::write_pid_file_named(progname, platform_issuid(), false, getpid(),
                                                  nullptr);
}

void ov_pid_file_delete(char **filename) noexcept
{
    delete_pid_file(filename);
}
