// SPDX-License-Identifier: BSD-2-Clause
// Write+delete cycles for counting user-space instructions and heap
// allocations under valgrind, where time is too noisy to compare:
//
//   vornutil_instructions library|floor COUNT
//
// with VORN_PIDFILE_DIR naming the folder. bench/count_instructions.sh runs
// it under callgrind and memcheck. The cycles run in functions of their own,
// with C names, so that callgrind can count them alone.
#include "vornutil.h"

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

// The same bytes and system calls by hand: the path composed with snprintf
// into a stack buffer, the ID read and formatted each time.
__attribute__((noinline)) int run_floor(long count)
{
    const char *dir = std::getenv("VORN_PIDFILE_DIR");
    for (long i = 0; i < count; ++i) {
        char path[4096];
        std::snprintf(path, sizeof path, "%s%s.pid", dir, "vornutil-bench");
        int fd =
            open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                 0644);
        if (fd < 0)
            return -1;
        char text[24];
        int len = std::snprintf(text, sizeof text, "%lu\n", static_cast<unsigned long>(getpid()));
        if (write(fd, text, static_cast<size_t>(len)) != len)
            return -1;
        close(fd);
        unlink(path);
    }
    return 0;
}
}

int main(int argc, char **argv)
{
    if (argc != 3 || std::getenv("VORN_PIDFILE_DIR") == nullptr) {
        std::fprintf(stderr, "usage: VORN_PIDFILE_DIR=DIR/ %s library|floor COUNT\n", argv[0]);
        return 2;
    }
    long count = std::strtol(argv[2], nullptr, 10);
    int rc = std::strcmp(argv[1], "library") == 0 ? run_library(count)
             : std::strcmp(argv[1], "floor") == 0 ? run_floor(count)
                                                  : -2;
    if (rc != 0) {
        std::fprintf(stderr, "%s: %s\n", argv[1], rc == -2 ? "unknown mode" : std::strerror(errno));
        return 1;
    }
    return 0;
}
