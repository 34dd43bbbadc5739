// SPDX-License-Identifier: BSD-2-Clause
// The primitives: ov_pid_file_write() writes the PID file and hands its path
// to the caller; ov_pid_file_delete() removes the file that write made, in
// the process that made it, and releases the path. What tells that file
// from a newer one is kept here, beside the pointer handed out, since the
// caller may as well hand back a path it made itself.
#include "vornutil.h"

#include "internal.h"
#include "platform.h"

#include <stdlib.h>

namespace vornutil::detail {

char *write_pid_file_named(const char *name, bool privileged, bool absolute, pid_t pid,
                           file_stamp *stamp) noexcept
{
    char *path = pid_file_path(name, privileged, absolute);
    if (path == nullptr)
        return nullptr;
    if (write_pid_file(path, pid, stamp) != 0) {
        errno_keeper keep;
        free(path);
        return nullptr;
    }
    return path;
}

} // namespace vornutil::detail

namespace {

using vornutil::detail::file_stamp;
using vornutil::detail::process_id;

// A path handed out, the file its write made and the process that made it.
// An entry is free while its path is null; it is claimed, filled, then
// published, so that threads writing at once never share one.
struct written {
    char *path;
    unsigned long long key;
    file_stamp stamp;
    process_id writer;
};

// Paths released with free() leave their entry behind: beyond this many,
// a path is not recorded, and its file is removed as the path names it.
constexpr size_t kept_paths = 16;
written records[kept_paths];
char claimed;

// Claims the entry r for path, filled from the rest: a free one, or, with
// stale set, one that path left when it was released with free().
bool claim(written &r, char *path, const file_stamp &stamp, const process_id &writer,
           bool stale) noexcept
{
    char *expected = stale ? path : nullptr;
    // GCOVR_EXCL_BR_START: another thread claims it between the load and the exchange
    if (__atomic_load_n(&r.path, __ATOMIC_RELAXED) != expected ||
        !__atomic_compare_exchange_n(&r.path, &expected, &claimed, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED))
        // GCOVR_EXCL_BR_STOP
        return false;
    r.key = vornutil::detail::path_key(path);
    r.stamp = stamp;
    r.writer = writer;
    __atomic_store_n(&r.path, path, __ATOMIC_RELEASE);
    return true;
}

void keep_record(char *path, const file_stamp &stamp, const process_id &writer) noexcept
{
    // The same pointer, allocated again, takes over the entry it left;
    // else a free entry.
    for (int stale = 1; stale >= 0; --stale) {
        for (written &r : records) {
            if (claim(r, path, stamp, writer, stale != 0))
                return;
        }
    }
}

// Takes the record of path into out, if it is one handed out here and still
// holds the same string (a pointer freed and allocated again may not).
bool take_record(char *path, written &out) noexcept
{
    for (written &r : records) {
        if (__atomic_load_n(&r.path, __ATOMIC_ACQUIRE) != path)
            continue;
        out = r;
        __atomic_store_n(&r.path, nullptr, __ATOMIC_RELEASE);
        return out.key == vornutil::detail::path_key(path);
    }
    return false;
}

} // namespace

char *ov_pid_file_write(const char *progname) noexcept
{
    if (progname == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    const process_id self = vornutil::detail::current_process();
    file_stamp stamp;
    char *path = vornutil::detail::write_pid_file_named(progname, platform_issuid(), false,
                                                        self.pid, &stamp);
    if (path != nullptr)
        keep_record(path, stamp, self);
    return path;
}

void ov_pid_file_delete(char **filename) noexcept
{
    if (filename == nullptr || *filename == nullptr)
        return;
    written r;
    if (!take_record(*filename, r))
        vornutil::detail::remove_pid_file(*filename, nullptr, getpid());
    else if (vornutil::detail::is_current(r.writer))
        vornutil::detail::remove_pid_file(*filename, &r.stamp, r.writer.pid);
    // Otherwise this is a forked child: the file stays the writer's.
    free(*filename);
    *filename = nullptr;
}
