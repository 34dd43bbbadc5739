// SPDX-License-Identifier: BSD-2-Clause
// Write+delete cycles, and rewrites of a file already there, for counting user-space instructions
// and heap allocations under valgrind, where time is too noisy to compare:
//
//   vornutil_instructions MODE COUNT
//
// with VORN_PIDFILE_DIR naming the directory, and MODE one of library, floor
// (write+delete cycles), library-rewrite, floor-rewrite (replacing a file
// already there), floor-truncate (writing over it in place with O_TRUNC,
// which the library never does: what replacing costs above that), and
// handle, floor-handle (open+write+remove cycles of the handle).
// The floors are bench/floors.h. bench/count_instructions.sh runs it under
// callgrind and memcheck. The cycles run in functions of their own, with C
// names, so that callgrind can count them alone.
#include "vornutil.h"

#include "floors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

__attribute__((noinline)) int run_library(long count)
{
    for (long i = 0; i < count; ++i) {
        char *path = ov_pid_file_write("vornutil-bench");
        if (path == nullptr)
            return -1;
        ov_pid_file_delete(&path);
    }
    return 0;
}

__attribute__((noinline)) int run_floor(long count)
{
    for (long i = 0; i < count; ++i) {
        char *path = floors::write_new("vornutil-bench");
        if (path == nullptr)
            return -1;
        floors::remove(&path);
    }
    return 0;
}

// Writing over a file that is already there, which stays.
__attribute__((noinline)) int run_library_rewrite(long count)
{
    for (long i = 0; i < count; ++i) {
        char *path = ov_pid_file_write("vornutil-bench");
        if (path == nullptr)
            return -1;
        std::free(path);
    }
    return 0;
}

__attribute__((noinline)) int run_floor_rewrite(long count)
{
    for (long i = 0; i < count; ++i) {
        char *path = floors::replace("vornutil-bench");
        if (path == nullptr)
            return -1;
        std::free(path);
    }
    return 0;
}

// An open+write+remove cycle of the handle.
__attribute__((noinline)) int run_handle(long count)
{
    for (long i = 0; i < count; ++i) {
        ov_pidfh *fh = ov_pidfh_open("vornutil-bench", nullptr);
        if (fh == nullptr || ov_pidfh_write(fh) != 0 || ov_pidfh_remove(fh) != 0)
            return -1;
    }
    return 0;
}

__attribute__((noinline)) int run_floor_handle(long count)
{
    for (long i = 0; i < count; ++i) {
        floors::handle *h = floors::handle_open("vornutil-bench");
        if (h == nullptr || floors::handle_write(h) != 0 || floors::handle_remove(h) != 0)
            return -1;
    }
    return 0;
}

__attribute__((noinline)) int run_floor_truncate(long count)
{
    for (long i = 0; i < count; ++i) {
        char *path = floors::rewrite_truncating("vornutil-bench");
        if (path == nullptr)
            return -1;
        std::free(path);
    }
    return 0;
}
}

int main(int argc, char **argv)
{
    if (argc != 3 || std::getenv("VORN_PIDFILE_DIR") == nullptr) {
        std::fprintf(stderr,
                     "usage: VORN_PIDFILE_DIR=DIR/ %s "
                     "library|floor|library-rewrite|floor-rewrite|floor-truncate|handle|floor-"
                     "handle COUNT\n",
                     argv[0]);
        return 2;
    }
    long count = std::strtol(argv[2], nullptr, 10);
    const struct {
        const char *mode;
        int (*run)(long);
        bool existing; // the cycle writes over a file already there
    } modes[] = {{"library", run_library, false},
                 {"floor", run_floor, false},
                 {"library-rewrite", run_library_rewrite, true},
                 {"floor-rewrite", run_floor_rewrite, true},
                 {"floor-truncate", run_floor_truncate, true},
                 {"handle", run_handle, false},
                 {"floor-handle", run_floor_handle, false}};
    int rc = -2;
    for (const auto &m : modes) {
        if (std::strcmp(argv[1], m.mode) != 0)
            continue;
        char path[4096];
        std::snprintf(path, sizeof path, "%svornutil-bench.pid", std::getenv("VORN_PIDFILE_DIR"));
        if (m.existing) {
            int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || close(fd) != 0)
                return 1;
        }
        rc = m.run(count);
        if (m.existing)
            unlink(path);
    }
    if (rc != 0) {
        std::fprintf(stderr, "%s: %s\n", argv[1], rc == -2 ? "unknown mode" : std::strerror(errno));
        return 1;
    }
    return 0;
}
