// SPDX-License-Identifier: BSD-2-Clause
// Write+delete cycles, and rewrites of a file already there, for counting user-space instructions
// and heap allocations under valgrind, where time is too noisy to compare:
//
//   vornutil_instructions library|floor|library-rewrite|floor-rewrite COUNT
//
// with VORN_PIDFILE_DIR naming the directory. bench/count_instructions.sh runs
// it under callgrind and memcheck. The cycles run in functions of their own,
// with C names, so that callgrind can count them alone.
#include "vornutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

constexpr int create_flags =
    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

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

// The same bytes and system calls by hand: the prefix read from the
// environment, the path composed with snprintf into a stack buffer, the ID
// read and formatted, each time.
__attribute__((noinline)) int run_floor(long count)
{
    for (long i = 0; i < count; ++i) {
        char path[4096];
        std::snprintf(path, sizeof path, "%s%s.pid", std::getenv("VORN_PIDFILE_DIR"),
                      "vornutil-bench");
        int fd = open(path, create_flags, 0644);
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

// The same calls by hand: the exclusive open that fails, lstat, the
// exclusive open of a temporary name, getpid, write, close, rename.
__attribute__((noinline)) int run_floor_rewrite(long count)
{
    for (long i = 0; i < count; ++i) {
        char path[4096], temp[4096 + 32];
        std::snprintf(path, sizeof path, "%s%s.pid", std::getenv("VORN_PIDFILE_DIR"),
                      "vornutil-bench");
        if (open(path, create_flags, 0644) >= 0 || errno != EEXIST)
            return -1;
        struct stat st;
        if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode))
            return -1;
        unsigned long pid = static_cast<unsigned long>(getpid());
        std::snprintf(temp, sizeof temp, "%s.%lu~", path, pid);
        int fd = open(temp, create_flags, 0644);
        if (fd < 0)
            return -1;
        char text[24];
        int len = std::snprintf(text, sizeof text, "%lu\n", pid);
        if (write(fd, text, static_cast<size_t>(len)) != len)
            return -1;
        close(fd);
        if (rename(temp, path) != 0)
            return -1;
    }
    return 0;
}
}

int main(int argc, char **argv)
{
    if (argc != 3 || std::getenv("VORN_PIDFILE_DIR") == nullptr) {
        std::fprintf(stderr,
                     "usage: VORN_PIDFILE_DIR=DIR/ %s library|floor|library-rewrite|floor-rewrite "
                     "COUNT\n",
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
                 {"floor-rewrite", run_floor_rewrite, true}};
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
