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

// A path handed out, the file its write made and the process that made it,
// and when, in the order of the writes. An entry is free while its path is
// null; it is claimed, filled, then published, so that threads writing at
// once never share one.
struct written {
    char *path;
    unsigned long long key;
    file_stamp stamp;
    process_id writer;
    unsigned long order;
};

// Paths released with free() leave their entry behind, and a pointer
// allocated again may stand in two: the later one is its. Once every entry
// is taken, the oldest goes to the next path, which is then removed as it
// names its file.
constexpr size_t kept_paths = 16;
written records[kept_paths];
unsigned long writes;
char claimed;

// Claims the entry r for path unless another thread has it, and fills it
// from the rest; with any set, whatever it holds, else only a free one.
bool claim(written &r, bool any, char *path, const file_stamp &stamp,
           const process_id &writer) noexcept
{
    char *held = __atomic_load_n(&r.path, __ATOMIC_RELAXED);
    // GCOVR_EXCL_START: another thread claims it between the look and the exchange
    if (held == &claimed || (!any && held != nullptr) ||
        !__atomic_compare_exchange_n(&r.path, &held, &claimed, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED))
        return false;
    // GCOVR_EXCL_STOP
    r.key = vornutil::detail::tail_key(path);
    r.stamp = stamp;
    r.writer = writer;
    __atomic_store_n(&r.order, __atomic_add_fetch(&writes, 1, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
    __atomic_store_n(&r.path, path, __ATOMIC_RELEASE);
    return true;
}

// A free entry, looked for from the one after the last claimed; else the
// oldest.
void keep_record(char *path, const file_stamp &stamp, const process_id &writer) noexcept
{
    const unsigned long start = __atomic_load_n(&writes, __ATOMIC_RELAXED);
    // GCOVR_EXCL_BR_START: the second pass claims its first entry but in a race
    for (int any = 0; any != 2; ++any) {
        for (size_t n = 0; n != kept_paths; ++n) {
            written &r = records[(start + n) % kept_paths];
            if ((any != 0 || __atomic_load_n(&r.path, __ATOMIC_RELAXED) == nullptr) &&
                claim(r, any != 0, path, stamp, writer))
                return;
        }
    }
    // GCOVR_EXCL_BR_STOP
}

// Takes the record of path into out, if it is one handed out here and still
// holds the same string (a pointer freed and allocated again may not): the
// latest of its entries. An entry taken over meanwhile is not this one's.
bool take_record(char *path, written &out) noexcept
{
    written *latest = nullptr;
    for (written &r : records) {
        if (__atomic_load_n(&r.path, __ATOMIC_ACQUIRE) == path &&
            (latest == nullptr || __atomic_load_n(&r.order, __ATOMIC_RELAXED) >
                                      __atomic_load_n(&latest->order, __ATOMIC_RELAXED)))
            latest = &r;
    }
    if (latest == nullptr)
        return false;
    out = *latest;
    char *expected = path;
    // GCOVR_EXCL_BR_START: another write takes the entry over only in a race
    const bool taken = __atomic_compare_exchange_n(&latest->path, &expected, nullptr, false,
                                                   __ATOMIC_RELEASE, __ATOMIC_RELAXED);
    // GCOVR_EXCL_BR_STOP
    return taken && out.key == vornutil::detail::tail_key(path); // GCOVR_EXCL_BR_LINE: see above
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
