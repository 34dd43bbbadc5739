// SPDX-License-Identifier: BSD-2-Clause
// The floors the library is measured against: by hand, what each call of
// the interface must pay and nothing more. Each asks whether the process is
// privileged and reads VORN_PIDFILE_DIR, as the interface must on every
// call; allocates the one path it hands back, joined with memcpy; takes the
// ID and writes it in decimal; and makes the same system calls with the
// same flags. Used by both benchmark programs, so that both measure against
// the same floors.
#ifndef VORNUTIL_BENCH_FLOORS_H
#define VORNUTIL_BENCH_FLOORS_H

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace floors {

constexpr int safe_flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int create_flags = O_WRONLY | O_CREAT | O_EXCL | safe_flags;

// The prefix as the interface must choose it on every call.
inline const char *prefix()
{
    if (getauxval(AT_SECURE) != 0)
        return "/var/run/";
    const char *dir = std::getenv("VORN_PIDFILE_DIR");
    return dir != nullptr ? dir : "/var/run/";
}

// The one allocation: prefix, name and ".pid".
inline char *compose(const char *name)
{
    const char *dir = prefix();
    const size_t a = std::strlen(dir), b = std::strlen(name);
    char *path = static_cast<char *>(std::malloc(a + b + sizeof ".pid"));
    if (path == nullptr)
        return nullptr;
    std::memcpy(path, dir, a);
    std::memcpy(path + a, name, b);
    std::memcpy(path + a + b, ".pid", sizeof ".pid");
    return path;
}

// "%lu\n" of the ID at out; returns its length.
inline size_t decimal(char *out, unsigned long n)
{
    char digits[24];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    for (size_t i = 0; i < count; ++i)
        out[i] = digits[count - 1 - i];
    out[count] = '\n';
    return count + 1;
}

// ov_pid_file_write() of a new file: open, write, close.
inline char *write_new(const char *name)
{
    char *path = compose(name);
    if (path == nullptr)
        return nullptr;
    const pid_t pid = getpid();
    int fd = open(path, create_flags, 0644);
    if (fd < 0) {
        std::free(path);
        return nullptr;
    }
    char text[24];
    const size_t len = decimal(text, static_cast<unsigned long>(pid));
    const bool ok = write(fd, text, len) == static_cast<ssize_t>(len);
    if (close(fd) != 0 || !ok) {
        unlink(path);
        std::free(path);
        return nullptr;
    }
    return path;
}

// ov_pid_file_delete().
inline void remove(char **path)
{
    unlink(*path);
    std::free(*path);
    *path = nullptr;
}

// ov_pid_file_write() over a regular file already there, making the same
// calls as the library: the exclusive open that fails and lstat; an
// unnamed file in the directory, locked, written, its close checked on a
// copy; a random name, linkat and rename; the directory read for leftovers
// of dead writers; close.
inline char *replace(const char *name)
{
    char *path = compose(name);
    if (path == nullptr)
        return nullptr;
    const pid_t pid = getpid();
    struct stat st;
    if (open(path, create_flags, 0644) >= 0 || errno != EEXIST || lstat(path, &st) != 0 ||
        !S_ISREG(st.st_mode)) {
        std::free(path);
        return nullptr;
    }
    const size_t path_len = std::strlen(path);
    const char *base = std::strrchr(path, '/') + 1;
    char dir[4096];
    std::memcpy(dir, path, static_cast<size_t>(base - path));
    dir[base - path] = '\0';
    int fd = open(dir, O_TMPFILE | O_WRONLY | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::free(path);
        return nullptr;
    }
    flock(fd, LOCK_EX);
    char text[24];
    const size_t len = decimal(text, static_cast<unsigned long>(pid));
    bool ok = write(fd, text, len) == static_cast<ssize_t>(len);
    ok = close(fcntl(fd, F_DUPFD_CLOEXEC, 0)) == 0 && ok;
    char temp[4096 + 16], self[40] = "/proc/self/fd/";
    unsigned char random[12];
    ok = getrandom(random, sizeof random, GRND_NONBLOCK) == sizeof random && ok;
    std::memcpy(temp, path, path_len);
    temp[path_len] = '.';
    for (size_t i = 0; i < sizeof random; ++i)
        temp[path_len + 1 + i] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[random[i] & 63];
    std::memcpy(temp + path_len + 1 + sizeof random, "~", 2);
    self[14 + decimal(self + 14, static_cast<unsigned long>(fd)) - 1] = '\0';
    ok = ok && linkat(AT_FDCWD, self, AT_FDCWD, temp, AT_SYMLINK_FOLLOW) == 0 &&
         rename(temp, path) == 0;
    int dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    alignas(8) char buf[4096];
    long got;
    const size_t base_len = path_len - static_cast<size_t>(base - path);
    while ((got = syscall(SYS_getdents64, dirfd, buf, sizeof buf)) > 0) {
        for (long at = 0; at < got;) {
            unsigned short reclen;
            std::memcpy(&reclen, buf + at + 16, sizeof reclen);
            // A name of the path's shape would be looked at further; the
            // directory measured holds none.
            ok = ok && (std::strncmp(buf + at + 19, base, base_len) != 0 ||
                        buf[at + 19 + base_len] != '.');
            at += reclen;
        }
    }
    close(dirfd);
    close(fd);
    if (!ok) {
        std::free(path);
        return nullptr;
    }
    return path;
}

// Writing over the file in place and cutting it with O_TRUNC, as a writer
// that replaces nothing would: what replacing costs above it.
inline char *rewrite_truncating(const char *name)
{
    char *path = compose(name);
    if (path == nullptr)
        return nullptr;
    const pid_t pid = getpid();
    int fd = open(path, O_WRONLY | O_TRUNC | safe_flags);
    if (fd < 0) {
        std::free(path);
        return nullptr;
    }
    char text[24];
    const size_t len = decimal(text, static_cast<unsigned long>(pid));
    const bool ok = write(fd, text, len) == static_cast<ssize_t>(len);
    if (close(fd) != 0 || !ok) {
        std::free(path);
        return nullptr;
    }
    return path;
}

// An open+write+remove cycle of the handle, making the same calls as the
// library: the exclusive open that creates, flock, the emptying ftruncate,
// fstat and lstat to see that the path names the file locked; getpid,
// getrlimit for the file size limit, lseek, write and ftruncate; lstat,
// unlink and close. Two allocations, the path and the handle, as the
// library's.
struct handle {
    int fd;
    char *path;
};

inline handle *handle_open(const char *name)
{
    char *path = compose(name);
    if (path == nullptr)
        return nullptr;
    auto *h = static_cast<handle *>(std::malloc(sizeof(handle)));
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | safe_flags, 0644);
    struct stat held, named;
    if (h == nullptr || fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 || ftruncate(fd, 0) != 0 ||
        fstat(fd, &held) != 0 || lstat(path, &named) != 0 || held.st_ino != named.st_ino) {
        std::free(h);
        std::free(path);
        return nullptr;
    }
    *h = {fd, path};
    return h;
}

inline int handle_write(handle *h)
{
    char text[24];
    const size_t len = decimal(text, static_cast<unsigned long>(getpid()));
    struct rlimit lim;
    if (getrlimit(RLIMIT_FSIZE, &lim) != 0 ||
        (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < len) || lseek(h->fd, 0, SEEK_SET) != 0 ||
        write(h->fd, text, len) != static_cast<ssize_t>(len))
        return -1;
    return ftruncate(h->fd, static_cast<off_t>(len));
}

inline int handle_remove(handle *h)
{
    struct stat st;
    int rc = lstat(h->path, &st) == 0 ? unlink(h->path) : 0;
    rc = close(h->fd) != 0 ? -1 : rc;
    std::free(h->path);
    std::free(h);
    return rc;
}

} // namespace floors

#endif
