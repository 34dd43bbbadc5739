// SPDX-License-Identifier: BSD-2-Clause
// One PID file written and removed, and one written over an existing file,
// against the bare system calls that do
// the same (two floors) and, where libbsd is present, against its pidfile_*.
//
//   cmake --workflow --preset bench
//   [VORN_BENCH_DIR=/some/tmpfs/] build/bench/bench/vornutil_bench
//
// After the usual table it prints the ratios of the medians.
#include "vornutil.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#if defined(VORNUTIL_BENCH_LIBBSD)
#include <bsd/libutil.h>
#endif

namespace {

// A tmpfs directory, so the figures are the kernel's cheapest file operations
// and the library's own cost shows.
std::string bench_dir()
{
    const char *dir = std::getenv("VORN_BENCH_DIR");
    return dir != nullptr ? dir : "/dev/shm/";
}

void BM_library(benchmark::State &state)
{
    setenv("VORN_PIDFILE_DIR", bench_dir().c_str(), 1);
    for (auto _ : state) {
        char *path = ov_pid_file_write("vornutil-bench");
        if (path == nullptr) {
            state.SkipWithError(std::strerror(errno));
            break;
        }
        ov_pid_file_delete(&path);
    }
}

constexpr int floor_flags =
    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The system calls alone: path and text are made once, outside the loop.
void BM_floor_syscalls(benchmark::State &state)
{
    const std::string path = bench_dir() + "vornutil-bench.pid";
    char text[24];
    const int len = std::snprintf(text, sizeof text, "%lu\n", static_cast<unsigned long>(getpid()));
    for (auto _ : state) {
        int fd = open(path.c_str(), floor_flags, 0644);
        if (fd < 0) {
            state.SkipWithError(std::strerror(errno));
            break;
        }
        benchmark::DoNotOptimize(getpid());
        benchmark::DoNotOptimize(write(fd, text, static_cast<size_t>(len)));
        close(fd);
        unlink(path.c_str());
    }
}

// What a careful hand-written version pays each time: the path composed with
// snprintf into a stack buffer, and the ID read and formatted afresh (a
// forked child has another), then the same system calls.
void BM_floor(benchmark::State &state)
{
    const std::string dir = bench_dir();
    for (auto _ : state) {
        char path[4096];
        std::snprintf(path, sizeof path, "%s%s.pid", dir.c_str(), "vornutil-bench");
        int fd = open(path, floor_flags, 0644);
        if (fd < 0) {
            state.SkipWithError(std::strerror(errno));
            break;
        }
        char text[24];
        const int len =
            std::snprintf(text, sizeof text, "%lu\n", static_cast<unsigned long>(getpid()));
        benchmark::DoNotOptimize(write(fd, text, static_cast<size_t>(len)));
        close(fd);
        unlink(path);
    }
}

// Writing over a file that is already there: the library, and by hand the
// same calls (the exclusive open that fails, lstat, the exclusive open of a
// temporary name, getpid, write, close, rename).
bool make_existing(benchmark::State &state, const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || close(fd) != 0) {
        state.SkipWithError(std::strerror(errno));
        return false;
    }
    return true;
}

void BM_library_rewrite(benchmark::State &state)
{
    setenv("VORN_PIDFILE_DIR", bench_dir().c_str(), 1);
    const std::string existing = bench_dir() + "vornutil-bench.pid";
    if (!make_existing(state, existing))
        return;
    for (auto _ : state) {
        char *path = ov_pid_file_write("vornutil-bench");
        if (path == nullptr) {
            state.SkipWithError(std::strerror(errno));
            break;
        }
        std::free(path);
    }
    unlink(existing.c_str());
}

void BM_floor_rewrite(benchmark::State &state)
{
    const std::string dir = bench_dir();
    if (!make_existing(state, dir + "vornutil-bench.pid"))
        return;
    for (auto _ : state) {
        char path[4096], temp[4096 + 32];
        std::snprintf(path, sizeof path, "%s%s.pid", dir.c_str(), "vornutil-bench");
        if (open(path, floor_flags, 0644) >= 0 || errno != EEXIST) {
            state.SkipWithError("the file is not there");
            break;
        }
        struct stat st;
        benchmark::DoNotOptimize(lstat(path, &st));
        const unsigned long pid = static_cast<unsigned long>(getpid());
        std::snprintf(temp, sizeof temp, "%s.%lu~", path, pid);
        int fd = open(temp, floor_flags, 0644);
        if (fd < 0) {
            state.SkipWithError(std::strerror(errno));
            break;
        }
        char text[24];
        const int len = std::snprintf(text, sizeof text, "%lu\n", pid);
        benchmark::DoNotOptimize(write(fd, text, static_cast<size_t>(len)));
        close(fd);
        rename(temp, path);
    }
    unlink((dir + "vornutil-bench.pid").c_str());
}

#if defined(VORNUTIL_BENCH_LIBBSD)
void BM_libbsd(benchmark::State &state)
{
    const std::string path = bench_dir() + "vornutil-bench.pid";
    for (auto _ : state) {
        pid_t other;
        struct pidfh *fh = pidfile_open(path.c_str(), 0644, &other);
        if (fh == nullptr) {
            state.SkipWithError(std::strerror(errno));
            break;
        }
        pidfile_write(fh);
        pidfile_remove(fh);
    }
}
#endif

// Keeps the median of each benchmark's repetitions for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

} // namespace

BENCHMARK(BM_floor_syscalls)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_floor)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_library)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_floor_rewrite)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_library_rewrite)->Repetitions(15)->ReportAggregatesOnly(true);
#if defined(VORNUTIL_BENCH_LIBBSD)
BENCHMARK(BM_libbsd)->Repetitions(15)->ReportAggregatesOnly(true);
#endif

int main(int argc, char **argv)
{
    // Interleaved repetitions, unless told otherwise, so that a drift of the
    // machine during the run does not land on one benchmark alone.
    std::vector<char *> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (std::none_of(args.begin(), args.end(), [](const char *a) {
            return std::strncmp(a, "--benchmark_enable_random_interleaving", 38) == 0;
        }))
        args.insert(args.begin() + 1, interleave);
    args.push_back(nullptr);
    argc = static_cast<int>(args.size() - 1);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto &m = reporter.medians;
    if (m.count("BM_floor") != 0 && m.count("BM_library") != 0 &&
        m.count("BM_floor_syscalls") != 0) {
        std::printf("\nmedian ratio library / floor: %.3f (target at most 1.05)\n",
                    m["BM_library"] / m["BM_floor"]);
        std::printf("median ratio library / system calls alone: %.3f\n",
                    m["BM_library"] / m["BM_floor_syscalls"]);
        if (m.count("BM_floor_rewrite") != 0 && m.count("BM_library_rewrite") != 0)
            std::printf("median ratio library / floor, writing over an existing file: %.3f\n",
                        m["BM_library_rewrite"] / m["BM_floor_rewrite"]);
        if (m.count("BM_libbsd") != 0)
            std::printf("median ratio libbsd / library: %.3f\n", m["BM_libbsd"] / m["BM_library"]);
        else
            std::printf("libbsd not built in (install libbsd-dev and reconfigure)\n");
    }
    return 0;
}
