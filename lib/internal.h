// SPDX-License-Identifier: BSD-2-Clause
/*
 * What the library's sources share, private to it: the content of a PID file,
 * the flags of every open, a file known by its inode, errno kept across
 * clean-up, and the jobs each source does for the others. Everything here
 * is in namespace vornutil::detail, hidden in the shared library and of a
 * C++ name that no C program can define.
 */
#ifndef VORNUTIL_INTERNAL_H
#define VORNUTIL_INTERNAL_H

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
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
constexpr int open_flags = O_WRONLY | safe_open_flags;
constexpr int create_flags = open_flags | O_CREAT | O_EXCL;

// A temporary file is named after the path it replaces: the path, ".",
// random_chars characters from the entropy source, and "~". Nobody can
// name it beforehand.
constexpr size_t random_chars = 12;
constexpr size_t temp_extra = 1 + random_chars + 1;

// A file as the system knows it, whatever its names.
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

// Whether err is a directory's or a file system's refusal to let the
// caller make or remove names in it (EACCES, EPERM, EROFS).
inline bool refused_by_directory(int err) noexcept
{
    return err == EACCES || err == EPERM || err == EROFS;
}

// The path (path.cpp): the PID file's path for name, allocated, prefix
// chosen as privileged says; with absolute set, a relative path is made
// absolute against the working directory, so that it names the same file
// after a chdir(). Returns null with errno set.
char *pid_file_path(const char *name, bool privileged, bool absolute) noexcept;

// Writing a file at a path (write_file.cpp).
// Writes the PID file of process pid at path: a new file, or a replacement
// for a regular file already there, or a rewrite in place where the
// directory is not the caller's; records in id, when asked, which file it
// wrote. Returns 0, or -1 with errno set, no file of ours left, and
// whatever stood at the path as it was.
int write_pid_file(const char *path, bool privileged, pid_t pid, file_id *id) noexcept;
// Refuses what stands at path unless it is a regular file (ELOOP, EISDIR,
// ENXIO), without opening it; returns 0, or -1 with errno set.
int check_existing(const char *path) noexcept;
// Whether len bytes fit under the file size limit.
bool fits_file_size_limit(size_t len) noexcept;
// Writes all of buf to fd; returns how much was written.
size_t write_all(int fd, const char *buf, size_t len) noexcept;
// Closes fd; returns 0, or -1 with errno set.
int close_checked(int fd) noexcept;
// A fresh temporary name for path, of path_len bytes, into buf, which has
// room for path_len + temp_extra + 1 bytes.
void temp_name(char *buf, const char *path, size_t path_len) noexcept;
// Waits for the flock that marks a temporary file as a live writer's.
void hold(int fd) noexcept;

// Removing a file (remove_file.cpp).
// Opens the file at path with flags if it is the regular file id, when
// given (otherwise a lone regular file of the caller's), holding exactly
// text; with lock set, under the writers' lock. Returns the descriptor, or
// -1.
int open_if_ours(const char *path, int flags, const file_id *id, const pid_text &text,
                 bool lock) noexcept;
// Removes the PID file at path, emptying it where the directory refuses,
// if it still is the file id (when known) holding the ID of pid (0: this
// process). Keeps errno.
void remove_pid_file(const char *path, const file_id *id, pid_t pid) noexcept;
// The writers' lock on the open file fd (write_file.cpp).
int lock_for_writing(int fd) noexcept;

// The primitives (write_pid.cpp): the PID file of process pid named after
// name, written, and its path.
char *write_pid_file_named(const char *name, bool privileged, bool absolute, pid_t pid,
                           file_id *id) noexcept;

} // namespace vornutil::detail

#pragma GCC visibility pop

#endif
