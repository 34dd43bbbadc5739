// SPDX-License-Identifier: BSD-2-Clause
// The cycles of the interface and of their floors (bench/floors.h), for
// counting user-space instructions and heap allocations under valgrind,
// where time is too noisy to compare:
//
//   VORN_PIDFILE_DIR=DIR/ vornutil_instructions MODE COUNT
//
// MODE is one of
//   library, floor                    a new file written and removed
//   library-rewrite, floor-rewrite    a file already there replaced
//   floor-in-place                    the same, cut and written in place
//                                     with O_TRUNC (not atomic; reference)
//   handle, floor-handle              the handle opened, written, removed
//
// One cycle runs first, outside what is counted, so that the loader's lazy
// binding is not; then COUNT cycles, inside run_MODE() (a C name, which
// callgrind's --toggle-collect names). bench/count_instructions.sh runs it.
#include "vornutil.h"

#include "floors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

constexpr const char *name = "vornutil-bench";

__attribute__((noinline)) bool library_cycle()
{
    char *path = ov_pid_file_write(name);
    if (path == nullptr)
        return false;
    ov_pid_file_delete(&path);
    return true;
}

__attribute__((noinline)) bool floor_cycle()
{
    char *path = floors::write_new(name);
    if (path == nullptr)
        return false;
    floors::remove(&path);
    return true;
}

// A rewrite leaves its file, which the next one finds.
__attribute__((noinline)) bool library_rewrite_cycle()
{
    char *path = ov_pid_file_write(name);
    std::free(path);
    return path != nullptr;
}

__attribute__((noinline)) bool floor_rewrite_cycle()
{
    char *path = floors::replace(name);
    std::free(path);
    return path != nullptr;
}

__attribute__((noinline)) bool floor_in_place_cycle()
{
    char *path = floors::rewrite_in_place(name);
    std::free(path);
    return path != nullptr;
}

__attribute__((noinline)) bool handle_cycle()
{
    ov_pidfh *fh = ov_pidfh_open(name, nullptr);
    return fh != nullptr && ov_pidfh_write(fh) == 0 && ov_pidfh_remove(fh) == 0;
}

__attribute__((noinline)) bool floor_handle_cycle()
{
    floors::handle *h = floors::handle_open(name);
    return h != nullptr && floors::handle_write(h) == 0 && floors::handle_remove(h) == 0;
}

template <bool (*cycle)()> int run(long count)
{
    for (long i = 0; i < count; ++i) {
        if (!cycle())
            return -1;
    }
    return 0;
}

} // namespace

extern "C" {
__attribute__((noinline)) int run_library(long n)
{
    return run<library_cycle>(n);
}
__attribute__((noinline)) int run_floor(long n)
{
    return run<floor_cycle>(n);
}
__attribute__((noinline)) int run_library_rewrite(long n)
{
    return run<library_rewrite_cycle>(n);
}
__attribute__((noinline)) int run_floor_rewrite(long n)
{
    return run<floor_rewrite_cycle>(n);
}
__attribute__((noinline)) int run_floor_in_place(long n)
{
    return run<floor_in_place_cycle>(n);
}
__attribute__((noinline)) int run_handle(long n)
{
    return run<handle_cycle>(n);
}
__attribute__((noinline)) int run_floor_handle(long n)
{
    return run<floor_handle_cycle>(n);
}
}

int main(int argc, char **argv)
{
    const struct {
        const char *mode;
        bool (*cycle)();
        int (*run)(long);
        bool existing; // the cycle writes over a file already there
    } modes[] = {{"library", library_cycle, run_library, false},
                 {"floor", floor_cycle, run_floor, false},
                 {"library-rewrite", library_rewrite_cycle, run_library_rewrite, true},
                 {"floor-rewrite", floor_rewrite_cycle, run_floor_rewrite, true},
                 {"floor-in-place", floor_in_place_cycle, run_floor_in_place, true},
                 {"handle", handle_cycle, run_handle, false},
                 {"floor-handle", floor_handle_cycle, run_floor_handle, false}};
    const char *dir = std::getenv("VORN_PIDFILE_DIR");
    char *end = nullptr;
    const long count = argc == 3 ? std::strtol(argv[2], &end, 10) : -1;
    const auto *m = std::begin(modes);
    while (argc == 3 && m != std::end(modes) && std::strcmp(argv[1], m->mode) != 0)
        ++m;
    if (argc != 3 || dir == nullptr || end == argv[2] || *end != '\0' || count < 0 ||
        m == std::end(modes)) {
        std::fprintf(stderr, "usage: VORN_PIDFILE_DIR=DIR/ %s MODE COUNT\nMODE:", argv[0]);
        for (const auto &each : modes)
            std::fprintf(stderr, " %s", each.mode);
        std::fputc('\n', stderr);
        return 2;
    }
    char path[4096];
    std::snprintf(path, sizeof path, "%s%s.pid", dir, name);
    if (m->existing) {
        const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || close(fd) != 0) {
            std::fprintf(stderr, "%s: %s\n", path, std::strerror(errno));
            return 1;
        }
    }
    const bool ok = m->cycle() && m->run(count) == 0;
    const int saved = errno;
    if (m->existing)
        unlink(path);
    if (!ok) {
        std::fprintf(stderr, "%s: %s\n", m->mode, std::strerror(saved));
        return 1;
    }
    return 0;
}
