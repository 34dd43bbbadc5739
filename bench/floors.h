// SPDX-License-Identifier: BSD-2-Clause
// The floors the library is measured against, shared by both benchmark
// programs: for each path of the interface, the least work that keeps that
// path's promise, written from the promise and fixed. They never follow
// what the library happens to do; when the library changes, they do not.
//
// Every floor of a call of the interface pays what the interface itself asks
// of each call: whether the process is privileged (getauxval(AT_SECURE), no
// system call), the prefix from VORN_PIDFILE_DIR, the one allocated path it
// hands back, and the ID (getpid: a forked child has another) in decimal
// with a line feed. Beyond that, each makes only these system calls:
//
//   write_new + remove   open(O_CREAT|O_EXCL), write, close; unlink
//   replace              open(temporary name, O_CREAT|O_EXCL), write, close,
//                        rename over the path: the least atomic replacement
//   rewrite_in_place     open(O_TRUNC), write, close: not atomic (a reader
//                        can find the file empty or cut); for reference
//   handle_*             open(O_CREAT), flock(LOCK_EX|LOCK_NB), pwrite at 0;
//                        unlink, close (and two allocations: path, handle)
//
// and, for the status check, status: open, read, close and kill(pid, 0),
// whether the process a given file names is alive (which alone cannot tell
// a live writer from a process that took a dead writer's ID).
//
// None reads the directory, empties a file it has just made, or looks again
// at what it has just done.
//
// A temporary name is one another user cannot predict, so it is drawn
// from the kernel's entropy, but without a system call: the 16 random bytes
// the kernel hands every process (AT_RANDOM) key SipHash-2-4 over the ID
// and a counter.
#ifndef VORNUTIL_BENCH_FLOORS_H
#define VORNUTIL_BENCH_FLOORS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace floors {

constexpr int create_flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
// Opening a name that may be anything: no link followed, no FIFO waited on.
constexpr int existing_flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr mode_t file_mode = 0644;

// The prefix, as the interface must choose it on every call.
inline const char *prefix()
{
    if (getauxval(AT_SECURE) != 0)
        return "/var/run/";
    const char *dir = std::getenv("VORN_PIDFILE_DIR");
    return dir != nullptr ? dir : "/var/run/";
}

// The one allocation: prefix, name and ".pid"; its length at *len.
inline char *compose(const char *name, size_t *len)
{
    const char *dir = prefix();
    const size_t a = std::strlen(dir), b = std::strlen(name);
    char *path = static_cast<char *>(std::malloc(a + b + sizeof ".pid"));
    if (path == nullptr)
        return nullptr;
    std::memcpy(path, dir, a);
    std::memcpy(path + a, name, b);
    std::memcpy(path + a + b, ".pid", sizeof ".pid");
    *len = a + b + sizeof ".pid" - 1;
    return path;
}

// "%lu\n" of n at out; returns its length.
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

// The whole text, written at once; a short write fails.
inline bool write_all(int fd, const char *text, size_t len)
{
    return write(fd, text, len) == static_cast<ssize_t>(len);
}

// SipHash-2-4 of the two words m0 and m1 under the key k.
inline uint64_t siphash(const uint64_t k[2], uint64_t m0, uint64_t m1)
{
    uint64_t v0 = k[0] ^ 0x736f6d6570736575U, v1 = k[1] ^ 0x646f72616e646f6dU;
    uint64_t v2 = k[0] ^ 0x6c7967656e657261U, v3 = k[1] ^ 0x7465646279746573U;
    auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13) ^ v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16) ^ v2;
        v0 += v3;
        v3 = rotl(v3, 21) ^ v0;
        v2 += v1;
        v1 = rotl(v1, 17) ^ v2;
        v2 = rotl(v2, 32);
    };
    for (uint64_t m : {m0, m1, uint64_t{16} << 56}) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i)
        round();
    return v0 ^ v1 ^ v2 ^ v3;
}

struct name_key {
    uint64_t k[2];
};

// The key, read once per process from the bytes the kernel gave it.
inline const name_key &key()
{
    static const name_key k = [] {
        name_key out{};
        std::memcpy(out.k, reinterpret_cast<const void *>(getauxval(AT_RANDOM)), sizeof out.k);
        return out;
    }();
    return k;
}

constexpr size_t temp_chars = 11; // 64 bits, six a character
constexpr size_t temp_extra = 1 + temp_chars + 1;

// path, '.', the characters and '~' at out, which has path_len +
// temp_extra + 1 bytes.
inline void temp_name(char *out, const char *path, size_t path_len, pid_t pid)
{
    static std::atomic<uint64_t> counter{0};
    uint64_t bits = siphash(key().k, static_cast<uint64_t>(pid),
                            counter.fetch_add(1, std::memory_order_relaxed));
    std::memcpy(out, path, path_len);
    char *at = out + path_len;
    *at++ = '.';
    for (size_t i = 0; i < temp_chars; ++i, bits >>= 6)
        *at++ = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[bits & 63];
    *at++ = '~';
    *at = '\0';
}

inline char *fail(char *path)
{
    const int saved = errno;
    std::free(path);
    errno = saved;
    return nullptr;
}

// ov_pid_file_write() where nothing is at the path yet: a new file.
inline char *write_new(const char *name)
{
    size_t path_len;
    char *path = compose(name, &path_len);
    if (path == nullptr)
        return nullptr;
    char text[24];
    const size_t len = decimal(text, static_cast<unsigned long>(getpid()));
    const int fd = open(path, create_flags, file_mode);
    if (fd < 0)
        return fail(path);
    const bool ok = write_all(fd, text, len);
    if (close(fd) != 0 || !ok) {
        unlink(path);
        return fail(path);
    }
    return path;
}

// ov_pid_file_delete().
inline void remove(char **path)
{
    const int saved = errno;
    unlink(*path);
    std::free(*path);
    *path = nullptr;
    errno = saved;
}

// ov_pid_file_write() over a file already there, replaced whole: a new file
// under a temporary name, renamed over the path, so that the path always
// names a whole file, the old or the new.
inline char *replace(const char *name)
{
    size_t path_len;
    char *path = compose(name, &path_len);
    if (path == nullptr)
        return nullptr;
    const pid_t pid = getpid();
    char text[24];
    const size_t len = decimal(text, static_cast<unsigned long>(pid));
    char temp[4096 + temp_extra];
    if (path_len >= 4096) {
        errno = ENAMETOOLONG;
        return fail(path);
    }
    int fd;
    do {
        temp_name(temp, path, path_len, pid);
        fd = open(temp, create_flags, file_mode);
    } while (fd < 0 && errno == EEXIST);
    if (fd < 0)
        return fail(path);
    bool ok = write_all(fd, text, len);
    ok = close(fd) == 0 && ok;
    if (!ok || std::rename(temp, path) != 0) {
        const int saved = errno;
        unlink(temp);
        errno = saved;
        return fail(path);
    }
    return path;
}

// Writing over the file in place, cut with O_TRUNC: cheaper, but a reader
// can find it empty or cut, so the library never does this where it can
// replace. For reference, to show what replacing costs.
inline char *rewrite_in_place(const char *name)
{
    size_t path_len;
    char *path = compose(name, &path_len);
    if (path == nullptr)
        return nullptr;
    char text[24];
    const size_t len = decimal(text, static_cast<unsigned long>(getpid()));
    const int fd = open(path, O_WRONLY | O_TRUNC | existing_flags);
    if (fd < 0)
        return fail(path);
    const bool ok = write_all(fd, text, len);
    if (close(fd) != 0 || !ok)
        return fail(path);
    return path;
}

// The handle's open+write+remove cycle: the file created (or opened) and
// held with a lock that refuses a second holder, the ID written, then the
// file removed and the descriptor closed. Two allocations, the path and
// the handle.
struct handle {
    int fd;
    char *path;
};

inline handle *handle_open(const char *name)
{
    size_t path_len;
    char *path = compose(name, &path_len);
    auto *h = static_cast<handle *>(std::malloc(sizeof(handle)));
    const int fd = path != nullptr && h != nullptr
                       ? open(path, O_RDWR | O_CREAT | existing_flags, file_mode)
                       : -1;
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
        *h = {fd, path};
        return h;
    }
    const int saved = errno;
    if (fd >= 0)
        close(fd);
    std::free(h);
    std::free(path);
    errno = saved;
    return nullptr;
}

inline int handle_write(handle *h)
{
    char text[24];
    const size_t len = decimal(text, static_cast<unsigned long>(getpid()));
    return pwrite(h->fd, text, len, 0) == static_cast<ssize_t>(len) ? 0 : -1;
}

inline int handle_remove(handle *h)
{
    int rc = unlink(h->path);
    rc = close(h->fd) != 0 ? -1 : rc;
    std::free(h->path);
    std::free(h);
    return rc;
}

// Whether the process whose ID the file at path holds is alive: 1, 0, or -1
// with errno set when the file cannot be read or holds no ID.
inline int status(const char *path)
{
    const int fd = open(path, O_RDONLY | existing_flags);
    if (fd < 0)
        return -1;
    char text[24];
    const ssize_t got = read(fd, text, sizeof text);
    close(fd);
    long pid = 0;
    ssize_t i = 0;
    for (; i < got && text[i] >= '0' && text[i] <= '9' && pid < 1L << 40; ++i)
        pid = pid * 10 + (text[i] - '0');
    if (i == 0 || i >= got || text[i] != '\n' || pid <= 0 || pid > 1L << 30) {
        errno = EINVAL;
        return -1;
    }
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM ? 1 : 0;
}

} // namespace floors

#endif
