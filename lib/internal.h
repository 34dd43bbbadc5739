// SPDX-License-Identifier: BSD-2-Clause
/*
 * What the library's sources share, private to it: the content of a PID
 * file, the flags of every open, a file known by what a successor cannot
 * share, errno kept across clean-up, and the core every interface is built
 * from, one job to a source:
 *
 *   io.cpp         writing all of a buffer, a checked close, the size limit
 *   ours.cpp       which file is ours to hold, rewrite or remove
 *   read_pid.cpp   the ID a PID file gives
 *   lock.cpp       the one lock, never waited on without bound
 *   temp_file.cpp  a temporary file beside a path, and dead writers' leftovers
 *   in_place.cpp   a file rewritten where it stands
 *   write_file.cpp a PID file written at a path: new, replaced or in place
 *   remove_file.cpp a PID file removed, or emptied where it cannot be
 *   self.cpp       who this process is
 *   holder.cpp     whether the process a file names holds it: who took
 *                  its lock, and when a process started, as the system
 *                  shows them without any lock taken
 *   pidfile_signal.cpp  the status check and the signal to the holder
 *   write_pid.cpp  the path and the file together, and the primitives
 *   path.cpp       the path of a PID file, composed or the caller's own
 *
 * Everything here is in namespace vornutil::detail, hidden in the shared
 * library and of a C++ name that no C program can define.
 */
#ifndef VORNUTIL_INTERNAL_H
#define VORNUTIL_INTERNAL_H

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#ifndef PATH_MAX
#define PATH_MAX 4096
#endif

// Hidden however the library is compiled: the shared library exports none
// of these, whichever compiler and linker build it.
#pragma GCC visibility push(hidden)

namespace vornutil::detail {

// Room for any unsigned long in decimal and the line feed.
constexpr size_t pid_text_max = 3 * sizeof(unsigned long) + 2;

// A file made here is never group- or world-writable, whatever the umask.
constexpr mode_t pid_file_mode = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;

// No following a link planted at the file itself, no waiting on a FIFO
// planted there, and no terminal becoming ours by being opened.
constexpr int safe_open_flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int create_flags = O_CREAT | O_EXCL | safe_open_flags;

// A temporary file is named after the path it stands beside: the path, ".",
// random_chars characters from the entropy source, and "~".
constexpr size_t random_chars = 12;
constexpr size_t temp_extra = 1 + random_chars + 1;

// A file as the system knows it, whatever its names. Its number may go to
// the next file made once it is removed.
struct file_id {
    dev_t dev;
    ino_t ino;
};

inline bool same_id(const file_id &a, const file_id &b) noexcept
{
    // GCOVR_EXCL_BR_START: one inode number on two devices cannot be made here
    return a.dev == b.dev && a.ino == b.ino;
    // GCOVR_EXCL_BR_STOP
}

inline bool is_file(const struct stat &st, const file_id &id) noexcept
{
    return same_id({st.st_dev, st.st_ino}, id);
}

// The very file a write made: its inode and its modification time taken
// after the write. A new file given the same inode number, or a rewrite of
// this one by another writer, has a later time.
struct file_stamp {
    file_id id;
    long long sec;
    long nsec;
};

// Restores errno when it goes, so clean-up never hides why a call failed.
class errno_keeper {
  public:
    errno_keeper() noexcept : saved_(errno) {}
    ~errno_keeper() { errno = saved_; }
    errno_keeper(const errno_keeper &) = delete;
    errno_keeper &operator=(const errno_keeper &) = delete;

  private:
    int saved_;
};

// Closes fd, keeping errno.
inline void close_quietly(int fd) noexcept
{
    errno_keeper keep;
    (void)close(fd);
}

// Writes n in decimal at out and returns the end.
inline char *put_decimal(char *out, unsigned long n) noexcept
{
    char digits[pid_text_max];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (count != 0)
        *out++ = digits[--count];
    return out;
}

// What a look at the system can tell.
enum class answer { no, yes, unknown };

// The content of a PID file: "%lu\n" of the process ID.
struct pid_text {
    explicit pid_text(pid_t pid) noexcept
        : len(static_cast<size_t>(put_decimal(text, static_cast<unsigned long>(pid)) - text) + 1)
    {
        text[len - 1] = '\n';
    }
    char text[pid_text_max];
    size_t len;
};

// Digests of a path, never 0. path_key(): of all its bytes, eight at a
// time, which tells any two paths apart but by chance: each step takes one
// state to one other, so paths of a length that differ in one word never
// meet, and the last mix spreads the high bits of the state into the low
// ones. tail_key(): of its length and its last sixteen bytes, at a cost
// that does not grow with the path, for telling a path from another string
// at the same address.
inline unsigned long long mix(unsigned long long h, unsigned long long word) noexcept
{
    h = (h ^ word) * 0x9e3779b97f4a7c15ULL;
    return h ^ (h >> 29);
}

inline unsigned long long path_key(const char *path) noexcept
{
    const size_t len = strlen(path);
    unsigned long long h = 0xcbf29ce484222325ULL ^ len;
    size_t at = 0;
    for (; at + 8 <= len; at += 8) {
        unsigned long long word;
        memcpy(&word, path + at, sizeof word);
        h = (h ^ word) * 0x9e3779b97f4a7c15ULL;
    }
    unsigned long long last = 0;
    memcpy(&last, path + at, len - at);
    return mix(h, last) | 1;
}

inline unsigned long long tail_key(const char *path) noexcept
{
    const size_t len = strlen(path);
    unsigned long long tail[2] = {0, 0};
    const size_t n = len < sizeof tail ? len : sizeof tail;
    memcpy(tail, path + len - n, n);
    return mix(mix(0xcbf29ce484222325ULL ^ len, tail[0]), tail[1]) | 1;
}

// Whether err is a directory's or a file system's refusal to let the
// caller make or remove names in it (EACCES, EPERM, EROFS).
inline bool refused_by_directory(int err) noexcept
{
    return err == EACCES || err == EPERM || err == EROFS;
}

// io.cpp
// Writes all of buf at the start of fd; returns how much was written, all
// of it unless errno says why not.
size_t write_at_start(int fd, const char *buf, size_t len) noexcept;
// Closes fd; returns 0, or -1 with errno set.
int close_checked(int fd) noexcept;
// What closing fd would report (a network file system's failed write-back),
// while fd stays open and locked. Returns 0, or -1 with errno set.
int check_close(int fd) noexcept;
// Fails with EFBIG unless len bytes fit under the file size limit; returns
// 0 or -1.
int check_size_limit(size_t len) noexcept;

// ours.cpp
// Why what st describes is not a regular file (ELOOP, EISDIR, ENXIO), or 0.
int not_regular(const struct stat &st) noexcept;
// Why the file st may not be held, rewritten in place or emptied by this
// caller as its own, or 0: not a regular file, gone, another user's, one
// that others may write, or one with a second name.
int not_ours(const struct stat &st) noexcept;
// Why the file st may not be trusted to name a process, as one another
// user could have written, or 0: not a regular file, gone (ENOENT), owned
// by neither the caller nor root or writable by others (EPERM), one with a
// second name (EMLINK).
int not_trusted(const struct stat &st) noexcept;
// What identifies the file st as written now.
file_stamp stamp_of(const struct stat &st) noexcept;
// Whether st is the file stamp, unchanged since.
bool is_stamp(const struct stat &st, const file_stamp &stamp) noexcept;
// Whether the open file fd holds exactly text.
bool holds(int fd, const pid_text &text) noexcept;

// read_pid.cpp
// The ID the file fd holds, as pid_text writes it, or 0 when it holds none.
pid_t read_pid(int fd) noexcept;

// lock.cpp
// Takes the exclusive lock on the open file fd at once: 0, or -1 with errno
// set (EWOULDBLOCK: someone holds it).
int lock_now(int fd) noexcept;
// Takes it, waiting a short bounded time for whoever holds it: 0, or -1
// with errno set (EAGAIN: still held).
int lock_soon(int fd) noexcept;
// Whether someone holds the lock on the open file fd, learned by taking a
// shared lock at once and letting it go: whoever tries to take the lock in
// that instant finds it held. Unknown where the file system has no locks.
answer lock_taken(int fd) noexcept;

// temp_file.cpp
// A temporary name beside a path.
struct temp_name {
    char text[PATH_MAX + temp_extra + 1];
};
// Draws a fresh temporary name for path into name; ENAMETOOLONG when it
// would not fit. Returns 0 or -1.
int draw_temp_name(const char *path, temp_name &name) noexcept;
// Makes a new file at a fresh temporary name beside path, open with access
// (O_WRONLY or O_RDWR), of mode (less the umask), locked, that nobody else
// holds. A reclaim may have removed its name before the lock was taken: its
// rename then fails with ENOENT. Returns the descriptor, or -1 with errno
// set.
int make_temp(const char *path, int access, mode_t mode, temp_name &name) noexcept;
// Removes what killed writers of path left beside it, once a process for
// each path (of the last few it swept for); self is this process's ID, as
// the caller has it. Keeps errno.
void reclaim_leftovers(const char *path, pid_t self) noexcept;

// in_place.cpp
// Empties the file at fd, of size bytes (-1: not known), and writes text into it; on
// failure empties it again, since part of an ID names another process. The
// file's stamp goes to stamp when asked. Returns 0, or -1 with errno set.
int overwrite(int fd, off_t size, const pid_text &text, file_stamp *stamp) noexcept;
// Rewrites the file at path in place, for a caller who may not make files
// beside it: only a file of its own. Returns 0, or -1 with errno set and the
// file as it was.
int rewrite_in_place(const char *path, const pid_text &text, file_stamp *stamp) noexcept;

// write_file.cpp
// Writes the PID file of process pid, the caller's own, at path: a new
// file, or a replacement for a regular file already there, or a rewrite in
// place where the directory is not the caller's; records in stamp, when
// asked, which file it wrote. Returns 0, or -1 with errno set, no file of
// ours left, and whatever stood at the path as it was.
int write_pid_file(const char *path, pid_t pid, file_stamp *stamp) noexcept;

// remove_file.cpp
// Removes the PID file at path, if it still is the file stamp (when known),
// emptying it where the directory refuses, if it then holds the ID of pid.
// Keeps errno.
void remove_pid_file(const char *path, const file_stamp *stamp, pid_t pid) noexcept;

// self.cpp
// A process: its ID and, where the system has PID namespaces and the ID is
// one a child in a new namespace also has, the namespace.
struct process_id {
    pid_t pid;
    bool ns_known;
    file_id ns;
};
process_id current_process() noexcept;
// Whether this process is p.
bool is_current(const process_id &p) noexcept;

// holder.cpp
// Whether the system shows processes and locks (lib/platform.h), mounted
// for this process's PID namespace.
bool sees_processes() noexcept;
// A descriptor of the system's view of process pid, through which every
// look is at that one process, or -1 with errno set.
int open_process(pid_t pid) noexcept;
// The ID of the process that proc is a thread of, its own for a process;
// 0 when unknown.
pid_t process_of(int proc) noexcept;
// Whether the process proc, whose ID named the file st names, holds it: it
// runs, started no later than the file was last written, and no other
// live process that took the file's exclusive lock before that write holds
// it, but its parent (the starter of a daemon, which took the lock before
// it forked). 1, 0, or -1 with errno set.
int is_holder(int proc, const struct stat &st, pid_t named) noexcept;
// The same for the process pid: unknown where the system shows this caller
// no process's start.
answer is_holder_id(pid_t pid, const struct stat &st) noexcept;

// write_pid.cpp
// Writes the PID file of process pid named after name and returns its
// path, as pid_file_path() composes it; null with errno set.
char *write_pid_file_named(const char *name, bool privileged, bool absolute, pid_t pid,
                           file_stamp *stamp) noexcept;

// path.cpp
// The PID file's path for name, allocated, prefix chosen as privileged
// says; with absolute set, a relative path is made absolute against the
// working directory, so that it names the same file after a chdir().
// Returns null with errno set.
char *pid_file_path(const char *name, bool privileged, bool absolute) noexcept;
// The caller's own path, allocated, made absolute against the working
// directory when it is relative. Returns null with errno set.
char *absolute_path(const char *path) noexcept;

} // namespace vornutil::detail

#pragma GCC visibility pop

#endif
