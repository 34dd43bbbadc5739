// SPDX-License-Identifier: BSD-2-Clause
// Whether the process a PID file names holds it, by one rule for the
// status check and for a starter told who holds the file it lost: it runs,
// started no later than the file was last written, and no other process
// that took the file's lock holds it but its parent. Who took the lock,
// and when a process started and who started it, as the system shows them
// without anyone taking a lock (where it does: lib/platform.h): the flocks
// of a file (/proc/locks), a process's record (/proc/PID/stat). A process
// is looked at through a descriptor of its /proc directory, so that every
// look is at one process, even once its ID has gone to another. Nothing
// here looks at another process's descriptors: the kernel would hold each
// file it shows for the instant of the look, and a holder that closes its
// file then would keep its lock that instant longer, for a starter to
// find.
#include "internal.h"
#include "platform.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace vornutil::detail {
namespace {

// Room for a page of the records read here, as the system hands them out a
// read at a time, and for as much of a process's record as holds its
// start.
constexpr size_t line_max = 4096;
constexpr size_t stat_max = 1024;
// How often a walk of the locks that took more than one read is made again
// when it found none of the file sought.
constexpr unsigned lock_walks = 8;

// Hands each line of the file name, in the directory dir (or AT_FDCWD), to
// line() without its line feed, until line() returns true or the file
// ends. Returns 1 when line() said so, 0 at the end, or -1 with errno set;
// *reads, when given, is how many reads brought data.
template <typename Line>
int each_line(int dir, const char *name, Line line, unsigned *reads = nullptr) noexcept
{
    const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
    // /proc/locks is there, and so is the status record of a process whose
    // directory is open, unless it ended just now.
    if (fd < 0)    // GCOVR_EXCL_BR_LINE: see above
        return -1; // GCOVR_EXCL_LINE
    char buf[line_max + 1];
    size_t have = 0;
    int found = 0;
    for (;;) {
        const ssize_t n = read(fd, buf + have, line_max - have);
        // GCOVR_EXCL_START: a record the kernel opened is read, or ends; no
        // line of the records read here fills the buffer
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close_quietly(fd);
            return -1;
        }
        // GCOVR_EXCL_STOP
        if (n > 0 && reads != nullptr)
            ++*reads;
        have += static_cast<size_t>(n);
        size_t at = 0;
        while (const auto *end = static_cast<char *>(memchr(buf + at, '\n', have - at))) {
            buf[end - buf] = '\0';
            if (line(buf + at)) {
                found = 1;
                break;
            }
            at = static_cast<size_t>(end - buf) + 1;
        }
        if (found != 0 || n == 0)
            break;
        // What is left is the start of a line.
        memmove(buf, buf + at, have - at);
        have -= at;
        if (have == line_max) // GCOVR_EXCL_BR_LINE: see above
            have = 0;         // GCOVR_EXCL_LINE
    }
    (void)close(fd);
    return found;
}

// The next word of a record, which *at moves past; empty at its end. The
// records read here part their words with spaces.
const char *next_word(char *&at) noexcept
{
    while (*at == ' ')
        ++at;
    char *word = at;
    // Every record goes on past the words read here.
    while (*at != '\0' && *at != ' ') // GCOVR_EXCL_BR_LINE: see above
        ++at;
    if (*at == ' ') // GCOVR_EXCL_BR_LINE: see above
        *at++ = '\0';
    return word;
}

// The ID of whoever took the lock a record of /proc/locks gives, if it is
// an exclusive flock on the file id, as "MAJOR:MINOR:INODE":
// "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; else 0. A process
// that waits for a lock has a record of its own after the holder's,
// "1: -> FLOCK ...": it holds nothing. The taker may have ended since, its
// ID gone to another process, while a process it forked holds the lock.
pid_t flock_taker(char *record, const char *id) noexcept
{
    char *at = record;
    (void)next_word(at); // its number
    if (strcmp(next_word(at), "FLOCK") != 0)
        return 0;
    (void)next_word(at); // ADVISORY
    if (strcmp(next_word(at), "WRITE") != 0)
        return 0;
    const char *taker = next_word(at);
    if (strcmp(next_word(at), id) != 0)
        return 0;
    char *end;
    const long pid = strtol(taker, &end, 10);
    // A lock of another machine's (a network file system's) has no ID here.
    return pid > 0 && *end == '\0' ? static_cast<pid_t>(pid) : 0; // GCOVR_EXCL_BR_LINE
}

// The file st as /proc/locks names it, into out; false where the system
// has no such view.
bool lock_id(const struct stat &st, char (&out)[64]) noexcept
{
    char dev[32];
    if (!platform_lock_dev(st.st_dev, dev, sizeof dev)) // GCOVR_EXCL_BR_LINE: Linux shows them
        return false;                                   // GCOVR_EXCL_LINE
    const int n =
        snprintf(out, sizeof out, "%s%llu", dev, static_cast<unsigned long long>(st.st_ino));
    return n > 0 && static_cast<size_t>(n) < sizeof out; // GCOVR_EXCL_BR_LINE: it fits
}

// A process that started this long after a file was last written is
// never taken for its writer, as the manual pages promise: its start is
// known to a clock tick, rounded down, and the file's time may lie a few
// steps of a coarse clock before the write, more under load.
constexpr long long writer_window = 50000000LL;
// A file system that keeps whole seconds (FAT two) gives a modification
// time up to that much before the write.
constexpr long long whole_seconds_lag = 2000000000LL;

// The IDs of those who took the exclusive flock held on the file st, at
// most max of them, into takers: how many, or -1 with errno set. A taker
// may have ended since, and its ID gone to another process, while a
// process it forked holds the lock; in a PID namespace, the lock of a
// taker whose ID has gone is not shown at all. A shared flock is a
// reader's, never a holder's: none is held beside the exclusive one.
int flock_takers(const struct stat &st, pid_t *takers, size_t max) noexcept
{
    char id[64];
    if (!lock_id(st, id)) { // GCOVR_EXCL_BR_LINE: see lock_id()
        errno = ENOTSUP;    // GCOVR_EXCL_LINE
        return -1;          // GCOVR_EXCL_LINE
    }
    // Each read of /proc/locks walks the locks afresh from its place in the
    // list: locks taken and let go meanwhile shift the rest, and a walk of
    // more than one read may skip the one sought. Such a walk that found
    // none is made again, a few times.
    size_t n = 0;
    for (unsigned walk = 0; walk != lock_walks; ++walk) {
        unsigned reads = 0;
        const int rc = each_line(
            AT_FDCWD, "/proc/locks",
            [&](char *record) {
                const pid_t taker = flock_taker(record, id);
                if (taker != 0)
                    takers[n++] = taker;
                return n == max;
            },
            &reads);
        if (rc < 0)    // GCOVR_EXCL_BR_LINE: see each_line()
            return -1; // GCOVR_EXCL_LINE
        if (n != 0 || reads <= 1)
            break;
    }
    return static_cast<int>(n);
}

// When a process started, in nanoseconds on the realtime clock as it runs
// now, rounded down to the system's resolution of start times; its
// parent; and whether it has ended, every thread of it, and waits to be
// reaped.
struct process_start {
    long long ns;
    long long resolution;
    pid_t parent;
    bool ended;
};

// The start of the process proc: 0, or -1 with errno set. Its record:
// "PID (NAME) STATE PARENT" and then numbers, its count of threads the
// 18th after the name and the start the 20th, in clock ticks since boot;
// the name may hold any character, so it ends at the last ')'.
// The state is its first thread's: a process whose first thread ended
// (pthread_exit() in main()) shows Z while its other threads run.
int started(int proc, process_start &out) noexcept
{
    long long offset;
    const long hz = sysconf(_SC_CLK_TCK);
    if (!platform_start_clock_offset(&offset) || hz <= 0) { // GCOVR_EXCL_BR_LINE: Linux has both
        errno = ENOTSUP;                                    // GCOVR_EXCL_LINE
        return -1;                                          // GCOVR_EXCL_LINE
    }
    char buf[stat_max + 1];
    const int fd = openat(proc, "stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)    // GCOVR_EXCL_BR_LINE: the process ended just now
        return -1; // GCOVR_EXCL_LINE
    const ssize_t n = read(fd, buf, stat_max);
    close_quietly(fd);
    if (n <= 0)    // GCOVR_EXCL_BR_LINE: a process's record is never empty
        return -1; // GCOVR_EXCL_LINE
    buf[n] = '\0';
    char *at = strrchr(buf, ')');
    if (at == nullptr) { // GCOVR_EXCL_BR_LINE: the kernel writes it
        errno = EIO;     // GCOVR_EXCL_LINE
        return -1;       // GCOVR_EXCL_LINE
    }
    ++at;
    const char *state = next_word(at);
    char *end;
    const long parent = strtol(next_word(at), &end, 10);
    for (int field = 0; field != 15; ++field)
        (void)next_word(at);
    const long threads = strtol(next_word(at), &end, 10);
    (void)next_word(at);
    const unsigned long long ticks = strtoull(next_word(at), &end, 10);
    if (*end != '\0') { // GCOVR_EXCL_BR_LINE: the kernel writes it
        errno = EIO;    // GCOVR_EXCL_LINE
        return -1;      // GCOVR_EXCL_LINE
    }
    const auto per_second = static_cast<unsigned long long>(hz);
    const auto since_boot = static_cast<long long>(ticks / per_second * 1000000000ULL +
                                                   ticks % per_second * 1000000000ULL / per_second);
    out.ns = offset + since_boot;
    out.parent = static_cast<pid_t>(parent);
    out.resolution = static_cast<long long>(1000000000ULL / per_second);
    // Z: ended, not yet reaped; X: being reaped, for an instant. Either
    // with another thread left is a first thread that ended before them.
    out.ended = (state[0] == 'Z' || state[0] == 'X') && threads <= 1; // GCOVR_EXCL_BR_LINE: X
    return 0;
}

// Whether a process that started at start started no later than the file
// st was last written, to within writer_window: whoever took a dead
// writer's ID started after its write.
bool started_before_write(const process_start &start, const struct stat &st) noexcept
{
    const struct timespec m = platform_mtime(st);
    long long lag = writer_window - start.resolution;
    if (m.tv_nsec == 0)
        lag += whole_seconds_lag;
    return start.ns <= static_cast<long long>(m.tv_sec) * 1000000000LL + m.tv_nsec + lag;
}

} // namespace

// A /proc of another PID namespace would show other processes under the
// same IDs.
bool sees_processes() noexcept
{
    if (!platform_has_proc)
        return false;
    char self[pid_text_max];
    const ssize_t n = readlink("/proc/self", self, sizeof self - 1);
    if (n <= 0)
        return false;
    self[n] = '\0';
    return strtol(self, nullptr, 10) == getpid();
}

int open_process(pid_t pid) noexcept
{
    char path[sizeof "/proc/" + pid_text_max];
    memcpy(path, "/proc/", sizeof "/proc/" - 1);
    *put_decimal(path + sizeof "/proc/" - 1, static_cast<unsigned long>(pid)) = '\0';
    return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Its status record has "Tgid:\tID", the ID of the process a thread is
// part of, its own for the process's first thread.
pid_t process_of(int proc) noexcept
{
    long tgid = 0;
    (void)each_line(proc, "status", [&tgid](char *line) {
        if (strncmp(line, "Tgid:", 5) != 0)
            return false;
        char *end;
        tgid = strtol(line + 5, &end, 10);
        if (*end != '\0' || tgid <= 0 || tgid > 0x7fffffff) // GCOVR_EXCL_BR_LINE: the kernel's
            tgid = 0;                                       // GCOVR_EXCL_LINE
        return true;
    });
    return static_cast<pid_t>(tgid);
}

namespace {

// How many takers of a file's exclusive lock are looked at: one holds it,
// and on a network file system others may show.
constexpr size_t takers_max = 8;

// Whether another process than the one named, which has started, holds the
// file st: a taker of its exclusive lock that lives and started no later
// than the file was last written (not one that took a dead taker's ID),
// unless it is the parent of the one named, which took the lock before it
// forked the daemon that holds it now. Where the locks cannot be read, the
// start alone decides.
bool held_by_another(const struct stat &st, pid_t named, const process_start &start) noexcept
{
    pid_t takers[takers_max];
    const int n = flock_takers(st, takers, takers_max);
    for (int i = 0; i < n; ++i) {
        if (takers[i] == named || takers[i] == start.parent)
            continue;
        const int proc = open_process(takers[i]);
        if (proc < 0)
            continue;
        process_start taker;
        const int looked = started(proc, taker);
        close_quietly(proc);
        if (looked != 0) // GCOVR_EXCL_BR_LINE: it ended just now
            continue;    // GCOVR_EXCL_LINE
        // A starter that ended, not yet reaped.
        if (taker.ended)
            continue;
        // A process that has the ID of a taker that ended started after the
        // write: it is not the taker. (A test cannot give a taker's ID to
        // another process without setting the whole system's next ID.)
        if (started_before_write(taker, st)) // GCOVR_EXCL_BR_LINE: see above
            return true;
    }
    return false;
}

} // namespace

int is_holder(int proc, const struct stat &st, pid_t named) noexcept
{
    process_start start;
    // A process whose directory is open has its record, unless it ended,
    // or was hidden from the caller, just since.
    if (started(proc, start) != 0) // GCOVR_EXCL_BR_LINE: see above
        return -1;                 // GCOVR_EXCL_LINE
    return !start.ended && started_before_write(start, st) && !held_by_another(st, named, start)
               ? 1
               : 0;
}

answer is_holder_id(pid_t pid, const struct stat &st) noexcept
{
    if (!sees_processes())
        return answer::unknown;
    // Hidden from this caller (hidepid), or ended just now: the look says
    // nothing.
    const int proc = open_process(pid);
    if (proc < 0)
        return answer::unknown;
    const int held = is_holder(proc, st, pid);
    close_quietly(proc);
    if (held < 0)               // GCOVR_EXCL_BR_LINE: it ended just now
        return answer::unknown; // GCOVR_EXCL_LINE
    return held != 0 ? answer::yes : answer::no;
}

} // namespace vornutil::detail
