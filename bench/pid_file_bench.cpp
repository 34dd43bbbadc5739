// SPDX-License-Identifier: BSD-2-Clause
// The library's cycles timed against their floors (bench/floors.h) and,
// where libbsd is built in, against its pidfile_open() family:
//
//   cmake --workflow --preset bench
//   [VORN_BENCH_DIR=/a/disk/dir] build/bench/bench/vornutil_bench [--long] [--only=WHAT,...]
//   (WHAT: cycles, directory, processes, status)
//
// Contenders run interleaved: in every step each does one cycle, in an
// order shuffled afresh, and each round of steps gives each its mean; the
// figures are the medians of the rounds. So a drift of the machine, or a
// file system's write-back of an earlier cycle, lands on all of them
// alike, and none waits only for its own previous cycle. Three parts,
// each on a tmpfs and, when VORN_BENCH_DIR names a directory, on the file
// system there, whose type is printed:
//
//   cycles      every cycle, in an empty directory and in one holding
//               10,000 other files; the ratios library / floor
//   directory   the rewrite in directories holding 10,000 and 100,000
//               other files (plain names, and names shaped as the
//               library's temporary ones, of another user), against the
//               same rewrite in an empty directory
//   processes   rewrites of one name by 1, 8 and 64 processes at once,
//               throughput against the atomic-replacement floor's
//   status      the status check of a file the library wrote and of one a
//               handle holds, against its floor and, where procps has
//               them, against "pkill -0 -L -F FILE" run as a process
//
// About a minute per file system; --long (or VORN_BENCH_SCALE=N) runs
// longer. --google [FLAGS] instead runs each cycle alone, looped, under
// Google Benchmark (on a tmpfs, in an empty directory), for profiling one
// of them; its figures are not for comparing.
#include "vornutil.h"

#include "floors.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#if defined(VORNUTIL_BENCH_LIBBSD)
#include <bsd/libutil.h>
#endif

namespace {

// ---- The cycles

enum class cycle {
    library_new,
    floor_new,
    library_rewrite,
    floor_rewrite,
    floor_in_place,
    library_handle,
    floor_handle,
    // Without libbsd, this and libbsd_rewrite have no row in the tables below, and step() answers
    // them with ENOSYS.
    libbsd_handle,
    libbsd_rewrite,
    // floor_status has a row in both tables. info() searches cycles first, so the label given
    // there is the one printed in the status part too.
    floor_status,
    library_status,
    library_status_held,
    pkill_status_held,
};

// One row of the tables below, looked up by what. existing and held tell set_up() what to prepare:
// no file, a file with our ID in it, or a file written and kept open by a handle.
struct cycle_info {
    cycle what;
    const char *label;
    const char *name;  // the file's name, apart from every other contender's
    bool existing;     // each cycle finds the file there
    // set_up() looks at held only once existing is found true, so a row for a held file sets both.
    bool held = false; // a handle of the benchmark holds it meanwhile
};

constexpr cycle_info cycles[] = {
    {cycle::library_new, "library: new file, write+delete", "library-new", false},
    {cycle::floor_new, "floor: open, write, close; unlink", "floor-new", false},
    {cycle::library_rewrite, "library: rewrite", "library-rewrite", true},
    {cycle::floor_rewrite, "floor: atomic replacement (rename)", "floor-rewrite", true},
    {cycle::floor_in_place, "floor: in place, O_TRUNC (not atomic)", "floor-in-place", true},
    {cycle::library_handle, "library: handle open+write+remove", "library-handle", false},
    {cycle::floor_handle, "floor: open, flock, write; unlink, close", "floor-handle", false},
#if defined(VORNUTIL_BENCH_LIBBSD)
    {cycle::libbsd_handle, "libbsd: pidfile_open+write+remove", "libbsd-handle", false},
    {cycle::libbsd_rewrite, "libbsd: rewrite (pidfile_open+write+close)", "libbsd-rewrite", true},
#endif
    {cycle::floor_status, "floor: status check (read, kill 0)", "floor-status", true},
};

// The status checks, a part of their own: one runs another program.
constexpr cycle_info status_cycles[] = {
    {cycle::floor_status, "floor: open, read, close, kill 0", "floor-status", true},
    {cycle::library_status, "library: status, a written file", "library-status", true},
    {cycle::library_status_held, "library: status, a held file", "library-status-held", true, true},
    {cycle::pkill_status_held, "pkill -0 -L -F, a held file", "pkill-status-held", true, true},
};

// A value passed here must have a row in one of the tables: the result of the second search is
// dereferenced without comparing it with the end.
const cycle_info &info(cycle what)
{
    const auto *in = std::find_if(std::begin(cycles), std::end(cycles),
                                  [what](const cycle_info &i) { return i.what == what; });
    if (in != std::end(cycles))
        return *in;
    return *std::find_if(std::begin(status_cycles), std::end(status_cycles),
                         [what](const cycle_info &i) { return i.what == what; });
}

// One cycle in one directory. sum gathers the time of the current round; run_interleaved() divides
// it by the steps, appends the result to means, and starts the next round at zero.
struct contender {
    cycle what;
    const char *name;
    std::string where; // what the directory holds
    // The slash matters because the string is joined to file names as it stands and is also the
    // value given to VORN_PIDFILE_DIR.
    std::string dir;   // ends in '/'
    // For dir "/d/" and name "floor-new" this is "/d/floor-new.pid", the same path
    // floors::compose() builds from the prefix and the name. Cycles that take a name and cycles
    // that take a path therefore meet at one file.
    std::string path;
    double sum = 0;
    std::vector<double> means; // of each round, in nanoseconds
};

contender make_contender(cycle what, const std::string &where, const std::string &dir)
{
    return {what, info(what).name, where, dir, dir + info(what).name + ".pid", 0, {}};
}

// Runs "pkill -0 -L -F path": whether it found the process the locked file
// names. False with errno set when it could not be run.
bool pkill_status(const char *path)
{
    // posix_spawnp() wants pointers to non-const characters but does not write through them, hence
    // the casts.
    char *const argv[] = {const_cast<char *>("pkill"), const_cast<char *>("-0"),
                          const_cast<char *>("-L"),    const_cast<char *>("-F"),
                          const_cast<char *>(path),    nullptr};
    pid_t pid;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // What pkill says on its standard error would otherwise land among the figures on a terminal.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid, "pkill", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp() returns its error number instead of setting errno, so it is copied there for
    // the caller to report.
    if (rc != 0) {
        errno = rc;
        return false;
    }
    int status;
    // The handlers main() installs do not restart system calls, so a SIGINT or SIGTERM can cut the
    // wait short. Going on without a retry would read a status never filled in and leave the child
    // unreaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A pkill that ran but matched nothing sets no errno here, so one is put in place for the
    // false return. It means nothing when the result is true.
    errno = EINVAL;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One cycle; false with errno set on failure.
bool step(const contender &c)
{
    // The cycles given only a name find their directory through VORN_PIDFILE_DIR, so the caller
    // must have set it to c.dir first, as timed_step() does. The others are given c.path.
    const char *name = c.name;
    switch (c.what) {
    case cycle::library_new: {
        char *path = ov_pid_file_write(name);
        if (path == nullptr)
            return false;
        ov_pid_file_delete(&path);
        return true;
    }
    case cycle::floor_new: {
        char *path = floors::write_new(name);
        if (path == nullptr)
            return false;
        floors::remove(&path);
        return true;
    }
    // Only the path string is freed and the file stays, so the next rewrite finds it again. A null
    // path may go to free(), which ignores it.
    case cycle::library_rewrite: {
        char *path = ov_pid_file_write(name);
        std::free(path);
        return path != nullptr;
    }
    case cycle::floor_rewrite: {
        char *path = floors::replace(name);
        std::free(path);
        return path != nullptr;
    }
    case cycle::floor_in_place: {
        char *path = floors::rewrite_in_place(name);
        std::free(path);
        return path != nullptr;
    }
    case cycle::library_handle: {
        ov_pidfh *fh = ov_pidfh_open(name, nullptr);
        // The && chain fixes the order open, write, remove, and stops at the first call that
        // fails, so errno is that call's.
        return fh != nullptr && ov_pidfh_write(fh) == 0 && ov_pidfh_remove(fh) == 0;
    }
    case cycle::floor_handle: {
        floors::handle *h = floors::handle_open(name);
        return h != nullptr && floors::handle_write(h) == 0 && floors::handle_remove(h) == 0;
    }
#if defined(VORNUTIL_BENCH_LIBBSD)
    case cycle::libbsd_handle: {
        pid_t other;
        struct pidfh *fh = pidfile_open(c.path.c_str(), 0644, &other);
        return fh != nullptr && pidfile_write(fh) == 0 && pidfile_remove(fh) == 0;
    }
    // pidfile_close() leaves the file in place where pidfile_remove() would unlink it, which is
    // what makes this a rewrite of an existing file.
    case cycle::libbsd_rewrite: {
        pid_t other;
        struct pidfh *fh = pidfile_open(c.path.c_str(), 0644, &other);
        return fh != nullptr && pidfile_write(fh) == 0 && pidfile_close(fh) == 0;
    }
#else
    // Keeping both cases lets the switch name every enumerator in either build.
    case cycle::libbsd_handle:
    case cycle::libbsd_rewrite:
        errno = ENOSYS;
        return false;
#endif
    // set_up() wrote this process's own ID in the file, so anything but 1 (alive) is a failure: 0
    // would mean a dead process, -1 an unreadable file or one with no ID.
    case cycle::floor_status:
        return floors::status(c.path.c_str()) == 1;
    // Both cycles make the same call. They differ in what set_up() left at the path: a plainly
    // written file, or one that a handle in held_files keeps open.
    case cycle::library_status:
    case cycle::library_status_held:
        return ov_pidfile_signal_path(c.path.c_str(), 0, nullptr) == 0;
    case cycle::pkill_status_held:
        return pkill_status(c.path.c_str());
    }
    // No enumerator gets here, since each case returns; the line gives the function a value on the
    // path after the switch.
    return false;
}

// ---- Clean-up, on every way out

std::vector<std::string> made_dirs;   // removed with all they hold
std::vector<std::string> made_mounts; // unmounted, then removed
// Written by the signal handler and read by check_interrupted(). volatile sig_atomic_t is the type
// a handler may store to while ordinary code reads it.
volatile sig_atomic_t interrupted = 0;

// nftw() ends its walk at the first non-zero return. Returning 0 even when a removal fails lets it
// go on and remove the rest.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    std::remove(path);
    return 0;
}

// FTW_DEPTH visits a directory after its entries, so it is empty when its turn comes; FTW_PHYS
// keeps the walk from following symbolic links out of the tree. Both lists are emptied at the end,
// so a second call does nothing.
void clean_up()
{
    for (const auto &dir : made_dirs)
        nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    made_dirs.clear();
    for (const auto &dir : made_mounts) {
        // The files of a tmpfs vanish with its mount, so no walk is needed. MNT_DETACH takes the
        // mount out of the tree even while something still uses it, and rmdir() has to come after,
        // because a mount point cannot be removed.
        umount2(dir.c_str(), MNT_DETACH);
        rmdir(dir.c_str());
    }
    made_mounts.clear();
}

// std::exit() does not unwind the stack, so clean_up() is called by hand. The message goes out
// first, because the text strerror() returned may not outlive the calls clean_up() makes.
[[noreturn]] void die(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::fputs("vornutil_bench: ", stderr);
    std::vfprintf(stderr, format, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    clean_up();
    std::exit(1);
}

// The handler only sets a flag, because removing trees and printing are not things a signal
// handler may do. Long loops call this at points where stopping is harmless. 130 is the shell's
// 128 + SIGINT (2), and it is used for SIGTERM as well.
void check_interrupted()
{
    if (interrupted != 0) {
        clean_up();
        std::fputs("vornutil_bench: interrupted\n", stderr);
        std::exit(130);
    }
}

// The monotonic clock does not jump when the time of day is set. A double holds whole nanoseconds
// exactly up to 2^53, about 104 days of clock, and beyond that is off by a nanosecond or so, far
// below what is measured.
double now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// ---- Where it runs

std::string make_dir(const std::string &parent, const char *leaf)
{
    // parent must already end in '/'. A name that exists is an error, so each leaf can be used
    // once under a root. The new directory is not listed for clean-up: it goes with the root it
    // lies in.
    std::string dir = parent + leaf;
    if (mkdir(dir.c_str(), 0755) != 0)
        die("mkdir %s: %s", dir.c_str(), std::strerror(errno));
    return dir + "/";
}

// The type of the file system dir is on, by statfs's f_type, and the name
// its mount gives (which tells ext4 from ext2 and ext3).
std::string fs_type(const std::string &dir)
{
    static const struct {
        unsigned long magic;
        const char *name;
    } names[] = {{0x01021994, "tmpfs"},   {0xef53, "ext2/ext3/ext4"}, {0x58465342, "xfs"},
                 {0x9123683e, "btrfs"},   {0xf2f52010, "f2fs"},       {0x794c7630, "overlayfs"},
                 {0x6969, "nfs"},         {0x2fc12fc1, "zfs"},        {0x858458f6, "ramfs"},
                 {0x65735546, "fuse"},    {0x4d44, "vfat"},           {0x5346544e, "ntfs"},
                 {0x3153464a, "jfs"},     {0x52654973, "reiserfs"},   {0xff534d42, "cifs"},
                 {0x73717368, "squashfs"}};
    struct statfs sf;
    struct stat st;
    if (statfs(dir.c_str(), &sf) != 0 || stat(dir.c_str(), &st) != 0)
        return "unknown";
    // Compared as unsigned, so that numbers with the top bit of 32 set, such as 0x9123683e, still
    // match where f_type is signed.
    const auto magic = static_cast<unsigned long>(sf.f_type);
    const char *by_magic = "unknown";
    for (const auto &n : names)
        if (n.magic == magic)
            by_magic = n.name;
    // The mount of the same device whose mount point is the longest prefix.
    std::string type;
    char real[PATH_MAX];
    FILE *f = std::fopen("/proc/self/mountinfo", "re");
    if (f != nullptr && realpath(dir.c_str(), real) != nullptr) {
        char dev[32];
        // The form of mountinfo's third field: major 8 and minor 1 give "8:1".
        std::snprintf(dev, sizeof dev, "%u:%u", major(st.st_dev), minor(st.st_dev));
        size_t best = 0;
        char *line = nullptr;
        size_t cap = 0;
        while (getline(&line, &cap, f) > 0) {
            char id[16], parent[16], devno[32], root[PATH_MAX], point[PATH_MAX];
            // A mountinfo line has a varying number of optional fields before " - ", so the type
            // cannot be found by counting from the left. In "25 1 8:1 / /data rw shared:3 - ext4
            // /dev/sda1 rw" the separator is searched for, and dash + 3 points at "ext4".
            const char *dash = std::strstr(line, " - ");
            char fstype[64];
            if (dash == nullptr ||
                std::sscanf(line, "%15s %15s %31s %4095s %4095s", id, parent, devno, root, point) !=
                    5 ||
                std::sscanf(dash + 3, "%63s", fstype) != 1 || std::strcmp(devno, dev) != 0)
                continue;
            const size_t n = std::strlen(point);
            // A prefix counts only if it ends at a component: "/mnt/a" does not match "/mnt/ab/x",
            // where real[n] is 'b'. The root, "/", has length 1 and ends in the slash itself, so
            // it is let through separately.
            const bool prefix =
                std::strncmp(real, point, n) == 0 && (n == 1 || real[n] == '/' || real[n] == '\0');
            // With >=, the later of two lines with the same mount point wins, which is the mount
            // lying on top of the other.
            if (prefix && n >= best) {
                best = n;
                type = fstype;
            }
        }
        // getline() reuses and grows one buffer for all lines, so it is freed once, after the
        // loop.
        std::free(line);
    }
    if (f != nullptr)
        std::fclose(f);
    // The mount's name comes first when one was found, for instance "ext4 (statfs f_type 0xef53:
    // ext2/ext3/ext4)"; otherwise the name from the table stands in both places.
    char out[160];
    std::snprintf(out, sizeof out, "%s (statfs f_type 0x%lx: %s)",
                  type.empty() ? by_magic : type.c_str(), magic, by_magic);
    return out;
}

// The number is the one fs_type() lists for tmpfs. A directory that does not exist makes statfs()
// fail and so counts as no tmpfs.
bool is_tmpfs(const char *dir)
{
    struct statfs sf;
    return statfs(dir, &sf) == 0 && static_cast<unsigned long>(sf.f_type) == 0x01021994;
}

// A tmpfs of its own, in a private mount namespace, which goes with the
// process; else /dev/shm where it is one. Empty when neither can be had.
std::string tmpfs_root()
{
    // The order matters: unshare() first gives the process its own copy of the mount tree, and
    // only then is the tree made private. Without MS_PRIVATE the new mount could still propagate
    // to the namespace the process came from.
    if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
        // An array and not a pointer to a literal, because mkdtemp() writes the finished name over
        // the X's.
        char dir[] = "/tmp/vornutil-bench.XXXXXX";
        if (mkdtemp(dir) != nullptr) {
            if (mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0) {
                made_mounts.push_back(dir);
                return std::string(dir) + "/";
            }
            // The mount was refused and the directory is in neither clean-up list, so it is
            // removed here before /dev/shm is tried.
            rmdir(dir);
        }
    }
    if (is_tmpfs("/dev/shm")) {
        char dir[] = "/dev/shm/vornutil-bench.XXXXXX";
        if (mkdtemp(dir) != nullptr) {
            // /dev/shm outlives the process, so here the files have to be removed one by one,
            // unlike those on a mount of our own.
            made_dirs.push_back(dir);
            return std::string(dir) + "/";
        }
    }
    return "";
}

// A failure here ends the program, where tmpfs_root() returns an empty string: this directory was
// asked for by name. mkdtemp() fills in the X's inside tmpl itself, so what is listed for clean-up
// is the real name.
std::string disk_root(const char *parent)
{
    std::string tmpl = std::string(parent) + "/vornutil-bench.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        die("VORN_BENCH_DIR: cannot make a directory in %s: %s", parent, std::strerror(errno));
    made_dirs.push_back(tmpl);
    return tmpl + "/";
}

// count empty files in dir: plain names, or, when base is given, names
// shaped as the library's temporary names for base, owned by another user
// (nobody), as a co-tenant's would be.
void fill(const std::string &dir, long count, const char *base, std::mt19937_64 &rng)
{
    // Exactly 64 characters, so the low six bits of a random number index it without going outside
    // and without favouring any.
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (long i = 0; i < count; ++i) {
        // Looks for an interrupt at the first file and then at every 1024th, so that making
        // 100,000 files can be stopped part way.
        if ((i & 1023) == 0)
            check_interrupted();
        std::string name;
        if (base == nullptr) {
            char plain[32];
            std::snprintf(plain, sizeof plain, "other-%06ld", i);
            name = plain;
        } else {
            name = std::string(base) + ".pid.";
            for (int k = 0; k < 12; ++k)
                name += alphabet[rng() & 63];
            name += '~';
        }
        const std::string path = dir + name;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST && base != nullptr) {
            // continue still runs the loop's ++i, and the decrement cancels it, so exactly count
            // files are made. Plain names are numbered and cannot repeat, so for them EEXIST is an
            // error.
            --i; // drawn twice
            continue;
        }
        // Giving a file to another user needs privilege; directory_part() drops the shaped crowds
        // when not run as root.
        if (fd < 0 || (base != nullptr && fchown(fd, 65534, 65534) != 0) || close(fd) != 0)
            die("%s: %s", path.c_str(), std::strerror(errno));
    }
}

// Leaves out "." and "..": a name starting with a dot counts only if something other than a second
// dot follows, as in ".x". A directory that cannot be opened gives 0.
long count_entries(const std::string &dir)
{
    long n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (const struct dirent *e = readdir(d))
            n += e->d_name[0] != '.' || (e->d_name[1] != '\0' && e->d_name[1] != '.');
        closedir(d);
    }
    return n;
}

// The handles the benchmark holds for the cycles that find a held file.
std::vector<ov_pidfh *> held_files;

// The file an existing-file cycle finds: holding our ID, as a previous run
// of the same program would have left it; held by a handle, for a cycle
// that finds it held.
void set_up(const contender &c)
{
    // A cycle that makes a new file must find nothing there. unlink() usually has nothing to
    // remove, and its failure is ignored.
    if (!info(c.what).existing) {
        unlink(c.path.c_str());
        return;
    }
    if (info(c.what).held) {
        ov_pidfh *fh = ov_pidfh_open_path(c.path.c_str(), 0644, nullptr);
        if (fh == nullptr || ov_pidfh_write(fh) != 0)
            die("%s: %s", c.path.c_str(), std::strerror(errno));
        // The handle has to stay open while the cycles run. Whoever called set_up() must later
        // pass it to ov_pidfh_remove() and empty the list, as run_interleaved() and status_part()
        // do.
        held_files.push_back(fh);
        return;
    }
    const int fd = open(c.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    char text[24];
    // An ID of 1234 becomes the five bytes "1234\n". The line feed is required: floors::status()
    // rejects a number without one.
    const int len = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    if (fd < 0 || write(fd, text, static_cast<size_t>(len)) != len || close(fd) != 0)
        die("%s: %s", c.path.c_str(), std::strerror(errno));
}

// ---- Options

struct options {
    // Multiplies the budgets in seconds, max_steps and process_rounds. It does not touch
    // process_seconds, and main() raises rounds to 31 when it is above 1.
    double scale = 1;         // of every time budget
    int rounds = 21;          // of each interleaved run
    // Caps the steps when cycles are so quick that the budget would allow far more.
    long max_steps = 1000;    // a round, for each contender
    // Shared by all the contenders of the part, so adding one leaves fewer steps for each.
    double cycles_budget = 8; // seconds, for the part
    double directory_budget = 14;
    int process_rounds = 3;
    double process_seconds = 0.3; // of each throughput measurement
    double status_budget = 6;
    bool cycles = true, directory = true, processes = true, status = true;
};

// ---- Interleaved runs

void timed_step(contender &c)
{
    // The variable is set before the clock starts, so its cost is not in the figures.
    if (setenv("VORN_PIDFILE_DIR", c.dir.c_str(), 1) != 0)
        die("setenv: %s", std::strerror(errno));
    const double start = now_ns();
    const bool ok = step(c);
    // Kept at once, before the second clock reading can change errno.
    const int saved = errno;
    c.sum += now_ns() - start;
    if (!ok)
        die("%s, %s: %s", info(c.what).label, c.where.c_str(), std::strerror(saved));
}

// Prepares the files, warms up, runs the rounds, then removes the files. Every contender needs a
// path of its own, because each one's file is set up before the first step and unlinked after the
// last.
void run_interleaved(std::vector<contender> &cs, const options &o, double budget,
                     std::mt19937_64 &rng)
{
    for (const auto &c : cs)
        set_up(c);
    // A few steps to warm up, which also tell how many fit the budget.
    constexpr int warm = 3;
    const double start = now_ns();
    for (int k = 0; k < warm; ++k)
        for (auto &c : cs)
            timed_step(c);
    // The time of one whole step, that is, of all the contenders once each.
    const double per_step = (now_ns() - start) / warm;
    // With a budget of 8 s, scale 1 and 21 rounds, a step of 1 ms gives 8e9 / (21 * 1e6) = 380
    // steps a round, while one of 0.2 ms would give 1904 and is cut to 1000. At least one step
    // runs however slow it is. main() keeps scale at 0.01 or more, so the upper bound is at least
    // 10 and never falls below the lower.
    const long steps = std::clamp(static_cast<long>(budget * o.scale * 1e9 / (o.rounds * per_step)),
                                  1L, static_cast<long>(o.max_steps * o.scale));
    // Indexes are shuffled instead of the contenders, which keeps cs in the order the tables are
    // printed in.
    std::vector<size_t> order(cs.size());
    std::iota(order.begin(), order.end(), 0);
    for (int r = 0; r < o.rounds; ++r) {
        check_interrupted();
        // In the first round this also throws away the time of the warm-up steps.
        for (auto &c : cs)
            c.sum = 0;
        for (long s = 0; s < steps; ++s) {
            std::shuffle(order.begin(), order.end(), rng);
            for (size_t i : order)
                timed_step(cs[i]);
        }
        for (auto &c : cs)
            c.means.push_back(c.sum / static_cast<double>(steps));
    }
    // The handles go first. The unlink() calls after them cover every contender's path, and fail
    // without effect where no file is left.
    for (ov_pidfh *fh : held_files)
        ov_pidfh_remove(fh);
    held_files.clear();
    for (const auto &c : cs)
        unlink(c.path.c_str());
    std::printf("  %d rounds of %ld step%s; in every step each contender once, in a shuffled "
                "order\n",
                o.rounds, steps, steps == 1 ? "" : "s");
}

// Takes its own copy, since it sorts. Between two ranks it interpolates: for 21 values and q =
// 0.25 the rank is 5, so v[5] itself; for 31 it is 7.5, halfway between v[7] and v[8]. v must not
// be empty, or size() - 1 would wrap around.
double quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    const double at = q * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<size_t>(at);
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

double median(const contender &c)
{
    return quantile(c.means, 0.5);
}

void print_times(const std::vector<contender> &cs)
{
    std::printf("  %-44s %-34s %10s %21s\n", "cycle", "directory holding", "median",
                "middle half of rounds");
    for (const auto &c : cs)
        std::printf("  %-44s %-34s %7.2f us %8.2f - %7.2f us\n", info(c.what).label,
                    c.where.c_str(), median(c) / 1e3, quantile(c.means, 0.25) / 1e3,
                    quantile(c.means, 0.75) / 1e3);
}

// Null when the cycle was left out of the run, such as libbsd's or pkill's. The pointer leads into
// cs and holds only while cs is not changed.
const contender *find(const std::vector<contender> &cs, cycle what, const std::string &where)
{
    for (const auto &c : cs)
        if (c.what == what && c.where == where)
            return &c;
    return nullptr;
}

// Prints nothing if either contender is missing, so callers need not ask whether it ran. Medians
// of 12 us and 10 us give 1.200: above 1 means that a is the slower.
void print_ratio(const char *what, const contender *a, const contender *b, const char *goal = "")
{
    if (a != nullptr && b != nullptr)
        std::printf("    %-58s %7.3f%s\n", what, median(*a) / median(*b), goal);
}

// ---- The parts

const char *const empty_dir = "no other files";
// These texts are keys as well as labels: find() tells the contenders of two directories apart by
// them.
const char *const plain_10k = "10,000 other files";

void cycles_part(const std::string &root, const options &o, std::mt19937_64 &rng)
{
    std::printf("\nEvery cycle, in a directory holding only the contenders' own files and in one "
                "holding 10,000 other files too\n");
    const std::string empty = make_dir(root, "cycles-empty");
    // Both directories are measured in one interleaved run, so their figures come from the same
    // conditions and can be compared.
    const std::string crowded = make_dir(root, "cycles-10k");
    fill(crowded, 10000, nullptr, rng);
    // The test where == empty_dir below compares pointers, which works because the loop takes its
    // values from those very constants.
    std::vector<contender> cs;
    for (const char *where : {empty_dir, plain_10k})
        for (const auto &i : cycles)
            cs.push_back(make_contender(i.what, where, where == empty_dir ? empty : crowded));
    run_interleaved(cs, o, o.cycles_budget, rng);
    print_times(cs);
    for (const char *where : {empty_dir, plain_10k}) {
        auto f = [&](cycle what) { return find(cs, what, where); };
        std::printf("\n  ratios of the medians, directory holding %s:\n", where);
        print_ratio("new write+delete / its floor", f(cycle::library_new), f(cycle::floor_new),
                    "   (goal <= 1.2)");
        print_ratio("rewrite / the atomic replacement floor", f(cycle::library_rewrite),
                    f(cycle::floor_rewrite), "   (goal <= 1.2)");
        print_ratio("handle open+write+remove / its floor", f(cycle::library_handle),
                    f(cycle::floor_handle), "   (goal <= 1.2)");
        print_ratio("atomic replacement floor / in-place O_TRUNC floor", f(cycle::floor_rewrite),
                    f(cycle::floor_in_place), "   (what replacing costs)");
        print_ratio("rewrite / in-place O_TRUNC floor", f(cycle::library_rewrite),
                    f(cycle::floor_in_place));
#if defined(VORNUTIL_BENCH_LIBBSD)
        print_ratio("rewrite / libbsd's rewrite (in place, not atomic)", f(cycle::library_rewrite),
                    f(cycle::libbsd_rewrite));
        print_ratio("handle open+write+remove / libbsd's", f(cycle::library_handle),
                    f(cycle::libbsd_handle));
        print_ratio("libbsd's open+write+remove / the handle's floor", f(cycle::libbsd_handle),
                    f(cycle::floor_handle));
#endif
    }
#if !defined(VORNUTIL_BENCH_LIBBSD)
    std::printf("  libbsd not built in (install libbsd-dev and configure again)\n");
#endif
}

void directory_part(const std::string &root, const options &o, std::mt19937_64 &rng)
{
    std::printf("\nThe rewrite, with other files in the directory\n");
    // The shaped names start with the name of the file the library rewrites in that directory, as
    // in "library-rewrite.pid." followed by random characters and '~'.
    const char *base = info(cycle::library_rewrite).name;
    struct crowd {
        const char *where;
        const char *leaf;
        long count;
        bool shaped;
    };
    std::vector<crowd> crowds = {
        {empty_dir, "dir-empty", 0, false},
        {"10,000 plain names", "dir-10k", 10000, false},
        {"10,000 temporary-shaped, another's", "dir-10k-temp", 10000, true},
        {"100,000 plain names", "dir-100k", 100000, false},
        {"100,000 temporary-shaped, another's", "dir-100k-temp", 100000, true}};
    // The shaped crowds must go before the loop below, since fill() would end the program when its
    // fchown() is refused.
    if (geteuid() != 0) {
        std::printf("  (not root: no files of another user, so no temporary-shaped names)\n");
        crowds.erase(
            std::remove_if(crowds.begin(), crowds.end(), [](const crowd &c) { return c.shaped; }),
            crowds.end());
    }
    std::vector<contender> cs;
    // Filled in step with crowds, after any were erased, so the same index leads to a crowd and
    // its directory.
    std::vector<std::string> dirs;
    const double start = now_ns();
    for (const auto &c : crowds) {
        dirs.push_back(make_dir(root, c.leaf));
        fill(dirs.back(), c.count, c.shaped ? base : nullptr, rng);
        cs.push_back(make_contender(cycle::library_rewrite, c.where, dirs.back()));
        cs.push_back(make_contender(cycle::floor_rewrite, c.where, dirs.back()));
    }
    std::printf("  (%.1f s to make the files)\n", (now_ns() - start) / 1e9);
    run_interleaved(cs, o, o.directory_budget, rng);
    std::printf("  %-36s %10s %9s %10s %9s %14s\n", "directory holding", "library", "x empty",
                "floor", "x empty", "library/floor");
    // The empty directory is the first crowd and is not shaped, so it is never erased and these
    // two are found on every run.
    const contender *lib0 = find(cs, cycle::library_rewrite, empty_dir);
    const contender *floor0 = find(cs, cycle::floor_rewrite, empty_dir);
    for (size_t i = 0; i < crowds.size(); ++i) {
        const contender *lib = find(cs, cycle::library_rewrite, crowds[i].where);
        const contender *flo = find(cs, cycle::floor_rewrite, crowds[i].where);
        std::printf("  %-36s %7.1f us %9.3f %7.1f us %9.3f %14.3f\n", crowds[i].where,
                    median(*lib) / 1e3, median(*lib) / median(*lib0), median(*flo) / 1e3,
                    median(*flo) / median(*floor0), median(*lib) / median(*flo));
        // run_interleaved() has already unlinked the contenders' own files, so only the crowd
        // should remain. A different number means a cycle left something behind or removed a file
        // not its own.
        const long left = count_entries(dirs[i]);
        if (left != crowds[i].count)
            std::printf("  !! the directory holding %s now holds %ld entries, not %ld\n",
                        crowds[i].where, left, crowds[i].count);
    }
    std::printf("  (goal: the library's rewrite at most 1.2 times its own in an empty "
                "directory)\n");
}

// Rewrites of one name by procs processes for o.process_seconds: how many
// completed in that time, all processes together, a second.
double throughput(cycle what, const std::string &dir, int procs, const options &o, long *failed)
{
    // start carries the common starting time to the children, one copy for each; result brings
    // back each child's two counts.
    int start[2], result[2];
    if (pipe2(start, O_CLOEXEC) != 0 || pipe2(result, O_CLOEXEC) != 0)
        die("pipe: %s", std::strerror(errno));
    // Set before the forks, so that the children inherit it and need not set it inside the
    // measured time.
    if (setenv("VORN_PIDFILE_DIR", dir.c_str(), 1) != 0)
        die("setenv: %s", std::strerror(errno));
    const contender c = make_contender(what, "", dir);
    std::vector<pid_t> children;
    for (int i = 0; i < procs; ++i) {
        const pid_t pid = fork();
        if (pid < 0)
            die("fork: %s", std::strerror(errno));
        if (pid == 0) {
            struct timespec t0;
            // Blocks until the parent has made all the children and writes. A timespec is far
            // below PIPE_BUF, so the copies are not mixed and each child takes one whole.
            if (read(start[0], &t0, sizeof t0) != sizeof t0)
                _exit(1);
            // An absolute time, so all wake at the same moment however long each took to get here;
            // one that arrives late returns at once.
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t0, nullptr);
            // Counted from the common start and not from the child's own waking, so a child that
            // is scheduled late loses time instead of running past the others.
            const double end = static_cast<double>(t0.tv_sec) * 1e9 +
                               static_cast<double>(t0.tv_nsec) + o.process_seconds * 1e9;
            long counts[2] = {0, 0}; // done, failed
            for (;;) {
                const bool ok = step(c);
                // Checked before counting, so a rewrite that finishes after the end is left out
                // whether it succeeded or not.
                if (now_ns() > end)
                    break;
                ++counts[ok ? 0 : 1];
            }
            // _exit() and not exit(): the child holds a copy of the parent's unwritten standard
            // output, which exit() would print a second time.
            _exit(write(result[1], counts, sizeof counts) == sizeof counts ? 0 : 1);
        }
        children.push_back(pid);
    }
    close(start[0]);
    // The parent must give up its writing end, or the reading loop below would never see the end
    // of the pipe.
    close(result[1]);
    // All start together, once all are there.
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    // The start is set 50 ms ahead, to let the children read it and go to sleep. The next two
    // lines carry the overflow: 980,000,000 ns becomes 1,030,000,000, which is one second more and
    // 30,000,000 ns.
    t0.tv_nsec += 50000000;
    t0.tv_sec += t0.tv_nsec / 1000000000;
    t0.tv_nsec %= 1000000000;
    for (int i = 0; i < procs; ++i)
        if (write(start[1], &t0, sizeof t0) != sizeof t0)
            die("pipe: %s", std::strerror(errno));
    close(start[1]);
    long done = 0;
    long counts[2];
    int got = 0;
    // Ends when the last child has exited and so closed its writing end. The counts are small
    // enough for a pipe to take in one piece, so each read gives one child's pair.
    while (read(result[0], counts, sizeof counts) == sizeof counts) {
        done += counts[0];
        *failed += counts[1];
        ++got;
    }
    close(result[0]);
    for (pid_t pid : children)
        waitpid(pid, nullptr, 0);
    // A child that died before reporting would make the rate too low without a sign, so the
    // program stops instead.
    if (got != procs)
        die("%d of %d processes reported", got, procs);
    // Divided by the planned time, which is right because only rewrites finished within it were
    // counted; failed ones are not in done.
    return static_cast<double>(done) / o.process_seconds;
}

void processes_part(const std::string &root, const options &o, std::mt19937_64 &rng)
{
    // At least one round: a scale of 0.01 would truncate 3 * 0.01 to 0, while a scale of 5 gives
    // 15.
    const int rounds = std::max(1, static_cast<int>(o.process_rounds * o.scale));
    std::printf("\nRewrites of one name by many processes at once, thousands a second (medians "
                "of %d rounds of %.1f s, in a shuffled order)\n",
                rounds, o.process_seconds);
    const std::string dir = make_dir(root, "processes");
    const int counts[] = {1, 8, 64};
    const cycle whats[] = {cycle::library_rewrite, cycle::floor_rewrite};
    // The key is the number of processes and the index into whats; failures is keyed by that index
    // alone and adds up over all rounds and process counts.
    std::map<std::pair<int, int>, std::vector<double>> rates;
    std::map<int, long> failures;
    std::vector<std::pair<int, int>> runs;
    for (int p : counts)
        for (int w = 0; w < 2; ++w)
            runs.emplace_back(p, w);
    // One file for each of the two cycles, made once, because a rewrite leaves its file for the
    // next. They are not unlinked here and go with the root.
    for (cycle what : whats)
        set_up(make_contender(what, "", dir));
    for (int r = 0; r < rounds; ++r) {
        // Each round measures all six combinations once, in a new order, so a slow drift of the
        // machine does not fall on one of them alone.
        std::shuffle(runs.begin(), runs.end(), rng);
        for (const auto &run : runs) {
            check_interrupted();
            rates[run].push_back(
                throughput(whats[run.second], dir, run.first, o, &failures[run.second]));
        }
    }
    std::printf("  %-10s %12s %16s %14s\n", "processes", "library", "atomic floor",
                "library/floor");
    for (int p : counts) {
        const double lib = quantile(rates[{p, 0}], 0.5), flo = quantile(rates[{p, 1}], 0.5);
        std::printf("  %-10d %12.1f %16.1f %14.3f\n", p, lib / 1e3, flo / 1e3, lib / flo);
    }
    for (int w = 0; w < 2; ++w)
        if (failures[w] != 0)
            std::printf("  !! %s: %ld rewrites failed\n", info(whats[w]).label, failures[w]);
}

void status_part(const std::string &root, const options &o, std::mt19937_64 &rng)
{
    std::printf("\nThe status check: is the process the file names its live holder? (a file "
                "naming this process)\n");
    const std::string dir = make_dir(root, "status");
    std::vector<contender> cs;
    for (const auto &i : status_cycles)
        cs.push_back(make_contender(i.what, empty_dir, dir));
    // procps's pkill, where it has -L: a trial run on a held file of its own.
    {
        // The trial has the same path as the pkill contender in cs, so its handle must be removed
        // before run_interleaved() sets that path up again.
        const contender trial = make_contender(cycle::pkill_status_held, empty_dir, dir);
        set_up(trial);
        const bool runs = pkill_status(trial.path.c_str());
        for (ov_pidfh *fh : held_files)
            ov_pidfh_remove(fh);
        held_files.clear();
        if (!runs) {
            std::printf("  pkill left out: no pkill, or one without -L, found on PATH\n");
            cs.erase(std::remove_if(
                         cs.begin(), cs.end(),
                         [](const contender &c) { return c.what == cycle::pkill_status_held; }),
                     cs.end());
        }
    }
    run_interleaved(cs, o, o.status_budget, rng);
    std::printf("  %-44s %10s %21s\n", "check", "median", "middle half of rounds");
    for (const auto &c : cs)
        std::printf("  %-44s %7.2f us %8.2f - %7.2f us\n", info(c.what).label, median(c) / 1e3,
                    quantile(c.means, 0.25) / 1e3, quantile(c.means, 0.75) / 1e3);
    auto f = [&](cycle what) { return find(cs, what, empty_dir); };
    std::printf("\n  ratios of the medians:\n");
    print_ratio("status of a written file / its floor", f(cycle::library_status),
                f(cycle::floor_status));
    print_ratio("status of a held file / the floor", f(cycle::library_status_held),
                f(cycle::floor_status));
    print_ratio("pkill -0 -L -F / status of a held file", f(cycle::pkill_status_held),
                f(cycle::library_status_held));
}

void measure(const char *label, const std::string &root, const options &o, std::mt19937_64 &rng)
{
    std::printf("\n==== %s: %s\n     %s\n", label, fs_type(root).c_str(), root.c_str());
    if (o.cycles)
        cycles_part(root, o, rng);
    if (o.directory)
        directory_part(root, o, rng);
    if (o.processes)
        processes_part(root, o, rng);
    if (o.status)
        status_part(root, o, rng);
    // Standard output may be a file or a pipe and so be held back; this lets the figures of one
    // file system appear before the next is measured.
    std::fflush(stdout);
}

// ---- Google Benchmark, one cycle alone

int run_google(int argc, char **argv)
{
    const std::string root = tmpfs_root();
    if (root.empty())
        die("no tmpfs to run on");
    const std::string dir = make_dir(root, "google");
    // The lambdas registered below keep references to the elements. The vector is therefore filled
    // completely first, since a later push_back() could move them, and it is static so that it
    // outlives the registration.
    static std::vector<contender> cs;
    for (const auto &i : cycles)
        cs.push_back(make_contender(i.what, empty_dir, dir));
    for (auto &c : cs)
        benchmark::RegisterBenchmark(info(c.what).name, [&c](benchmark::State &state) {
            // Google Benchmark may call this function several times while it looks for a suitable
            // number of iterations, so the file is prepared anew on each call, outside the timed
            // loop.
            set_up(c);
            setenv("VORN_PIDFILE_DIR", c.dir.c_str(), 1);
            for (auto _ : state) {
                if (!step(c)) {
                    // After SkipWithError() the loop has to be left by hand, hence the break.
                    state.SkipWithError(std::strerror(errno));
                    break;
                }
            }
        });
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    clean_up();
    return 0;
}

// Exits with 2, where a failed run gives 1. It needs no clean_up(), because main() reads the
// options before making any directory.
void usage(const char *argv0)
{
    std::fprintf(stderr,
                 "usage: [VORN_BENCH_DIR=DIR] [VORN_BENCH_SCALE=N] %s [--long] "
                 "[--only=cycles,directory,processes,status]\n"
                 "       %s --google [Google Benchmark's flags]\n",
                 argv0, argv0);
    std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    struct sigaction sa {};
    // A lambda without captures converts to the plain function pointer a handler must be. sa_flags
    // stays zero, so interrupted system calls return EINTR instead of restarting.
    sa.sa_handler = [](int) { interrupted = 1; };
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    if (argc > 1 && std::strcmp(argv[1], "--google") == 0) {
        // Drops "--google" by moving the program's name over it: "prog --google --flag" reaches
        // run_google() as "prog --flag" with a count of 2.
        argv[1] = argv[0];
        return run_google(argc - 1, argv + 1);
    }
    options o;
    // atof() gives 0 for text that is no number, which the lower limit then turns into 0.01.
    if (const char *s = std::getenv("VORN_BENCH_SCALE"))
        o.scale = std::max(0.01, std::atof(s));
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--long") {
            // The environment was read before, and this only raises the scale: a VORN_BENCH_SCALE
            // of 10 stays 10.
            o.scale = std::max(o.scale, 5.0);
        } else if (a.rfind("--only=", 0) == 0) {
            // Each part is switched on or off by whether its word occurs in the argument, so the
            // order of the words does not matter, and a later --only replaces an earlier one.
            o.cycles = a.find("cycles") != std::string::npos;
            o.directory = a.find("directory") != std::string::npos;
            o.processes = a.find("processes") != std::string::npos;
            o.status = a.find("status") != std::string::npos;
        } else {
            usage(argv[0]);
        }
    }
    if (o.scale > 1)
        o.rounds = 31;

    struct utsname u {};
    uname(&u);
    std::printf("vornutil %d.%d.%d against its floors (bench/floors.h)", VORNUTIL_VERSION_MAJOR,
                VORNUTIL_VERSION_MINOR, VORNUTIL_VERSION_PATCH);
#if defined(VORNUTIL_BENCH_LIBBSD)
    // Joined to the text before it by the compiler, so the macro has to be defined as a string
    // literal.
    std::printf(" and libbsd " VORNUTIL_BENCH_LIBBSD);
#endif
    std::printf("; %s %s, %ld processors; times scaled by %g\n", u.sysname, u.release,
                sysconf(_SC_NPROCESSORS_ONLN), o.scale);

    // A fixed seed makes the sequence of random numbers, and so the names and shuffles drawn from
    // it, start the same way on every run.
    std::mt19937_64 rng(20240531);
    const std::string tmpfs = tmpfs_root();
    if (tmpfs.empty())
        std::printf("\n==== tmpfs: skipped (not root, and /dev/shm is no tmpfs)\n");
    else
        measure("tmpfs", tmpfs, o, rng);
    if (const char *dir = std::getenv("VORN_BENCH_DIR"))
        measure("VORN_BENCH_DIR", disk_root(dir), o, rng);
    else
        std::printf("\n(VORN_BENCH_DIR names no directory: no disk file system measured)\n");
    clean_up();
    return 0;
}
