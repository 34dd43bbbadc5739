// SPDX-License-Identifier: BSD-2-Clause
// One PID file written and removed, and one written over an existing file,
// against the floors of bench/floors.h, which pay what the interface must
// and make the same calls, against the bare system calls alone, against a
// rewrite in place with O_TRUNC and, where libbsd is present, against its
// pidfile_*. Runs for about two minutes.
//
//   cmake --workflow --preset bench
//   [VORN_BENCH_DIR=/some/tmpfs/] build/bench/bench/vornutil_bench
//
// After the usual table it prints the ratios of the medians.
#include "vornutil.h"

#include "floors.h"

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

// The system calls alone: path and text are made once, outside the loop.
void BM_floor_syscalls(benchmark::State &state)
{
    const std::string path = bench_dir() + "vornutil-bench.pid";
    char text[24];
    const int len = std::snprintf(text, sizeof text, "%lu\n", static_cast<unsigned long>(getpid()));
    for (auto _ : state) {
        int fd = open(path.c_str(), floors::create_flags, 0644);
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

// What the interface must pay each time, by hand (bench/floors.h): the
// privilege check, the prefix from getenv, the one allocated path, the ID
// read and written in decimal afresh (a forked child has another), then the
// same system calls.
void BM_floor(benchmark::State &state)
{
    setenv("VORN_PIDFILE_DIR", bench_dir().c_str(), 1);
    for (auto _ : state) {
        char *path = floors::write_new("vornutil-bench");
        if (path == nullptr) {
            state.SkipWithError(std::strerror(errno));
            break;
        }
        floors::remove(&path);
    }
}

// Writing over a file that is already there: the library; by hand the same
// calls (floors::replace); and, for what replacing costs, a rewrite in
// place with O_TRUNC, which can show a reader an empty file while it
// writes.
bool make_existing(benchmark::State &state, const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || close(fd) != 0) {
        state.SkipWithError(std::strerror(errno));
        return false;
    }
    return true;
}

void rewrite_loop(benchmark::State &state, char *(*write_over)(const char *))
{
    setenv("VORN_PIDFILE_DIR", bench_dir().c_str(), 1);
    const std::string existing = bench_dir() + "vornutil-bench.pid";
    if (!make_existing(state, existing))
        return;
    for (auto _ : state) {
        char *path = write_over("vornutil-bench");
        if (path == nullptr) {
            state.SkipWithError(std::strerror(errno));
            break;
        }
        std::free(path);
    }
    unlink(existing.c_str());
}

void BM_library_rewrite(benchmark::State &state)
{
    rewrite_loop(state, [](const char *name) { return ov_pid_file_write(name); });
}

void BM_floor_rewrite(benchmark::State &state)
{
    rewrite_loop(state, floors::replace);
}

void BM_floor_truncate(benchmark::State &state)
{
    rewrite_loop(state, floors::rewrite_in_place);
}

// An open+write+remove cycle of the handle, and of its floor.
void BM_handle(benchmark::State &state)
{
    setenv("VORN_PIDFILE_DIR", bench_dir().c_str(), 1);
    for (auto _ : state) {
        ov_pidfh *fh = ov_pidfh_open("vornutil-bench", nullptr);
        if (fh == nullptr || ov_pidfh_write(fh) != 0 || ov_pidfh_remove(fh) != 0) {
            state.SkipWithError(std::strerror(errno));
            break;
        }
    }
}

void BM_floor_handle(benchmark::State &state)
{
    setenv("VORN_PIDFILE_DIR", bench_dir().c_str(), 1);
    for (auto _ : state) {
        floors::handle *h = floors::handle_open("vornutil-bench");
        if (h == nullptr || floors::handle_write(h) != 0 || floors::handle_remove(h) != 0) {
            state.SkipWithError(std::strerror(errno));
            break;
        }
    }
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

// libbsd writing over a file that is already there: its pidfile_write()
// truncates the file and writes it in place.
void BM_libbsd_rewrite(benchmark::State &state)
{
    const std::string path = bench_dir() + "vornutil-bench.pid";
    if (!make_existing(state, path))
        return;
    for (auto _ : state) {
        pid_t other;
        struct pidfh *fh = pidfile_open(path.c_str(), 0644, &other);
        if (fh == nullptr) {
            state.SkipWithError(std::strerror(errno));
            break;
        }
        pidfile_write(fh);
        pidfile_close(fh);
    }
    unlink(path.c_str());
}
#endif

// Keeps the median of each benchmark's repetitions for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Colour only on a terminal, not in a file the output is sent to.
    RatioReporter()
        : benchmark::ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular)
    {
    }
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
BENCHMARK(BM_floor_truncate)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_handle)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_floor_handle)->Repetitions(15)->ReportAggregatesOnly(true);
#if defined(VORNUTIL_BENCH_LIBBSD)
BENCHMARK(BM_libbsd)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_libbsd_rewrite)->Repetitions(15)->ReportAggregatesOnly(true);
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
        if (m.count("BM_floor_truncate") != 0 && m.count("BM_library_rewrite") != 0)
            std::printf("median ratio library replacing / rewriting in place with O_TRUNC: %.3f\n",
                        m["BM_library_rewrite"] / m["BM_floor_truncate"]);
        if (m.count("BM_handle") != 0 && m.count("BM_floor_handle") != 0)
            std::printf("median ratio handle / floor, open+write+remove: %.3f\n",
                        m["BM_handle"] / m["BM_floor_handle"]);
        if (m.count("BM_libbsd") != 0) {
            std::printf("median ratio libbsd / library: %.3f\n", m["BM_libbsd"] / m["BM_library"]);
            std::printf("median ratio libbsd / handle, open+write+remove: %.3f\n",
                        m["BM_libbsd"] / m["BM_handle"]);
            std::printf("median ratio libbsd / library, writing over an existing file: %.3f\n",
                        m["BM_libbsd_rewrite"] / m["BM_library_rewrite"]);
        } else
            std::printf("libbsd not built in (install libbsd-dev and reconfigure)\n");
    }
    return 0;
}
