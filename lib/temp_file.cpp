// SPDX-License-Identifier: BSD-2-Clause
// A temporary file beside a path: a name nobody can give beforehand, made
// exclusively, and locked before anything is written, so that a lock that
// dies with its writer tells a killed writer's leftover from a live one's;
// and the reclaim of such leftovers, once a process for each path, at a
// cost paid once rather than at every write.
#include "internal.h"
#include "platform.h"

#include <dirent.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

namespace vornutil::detail {
namespace {

constexpr char name_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
static_assert(sizeof name_alphabet - 1 == 64, "six bits a character");
// How many names a temporary file tries before it gives up. A name taken is
// a leftover that matched by chance, an entropy source that repeats itself,
// or a file that someone opened and locked before its maker did.
constexpr unsigned temp_tries = 16;

// The random part of a temporary name, random_chars characters at out.
// Before the entropy source has anything to give, early at boot, the clock,
// the ID and a count make a name that is unlikely to repeat, though one who
// knows the ID and the time to within a fraction of a millisecond can guess
// it.
void put_random(char *out) noexcept
{
    unsigned char bytes[random_chars];
    if (!platform_random(bytes, sizeof bytes)) {
        static uint64_t count;
        struct timespec now;
        (void)clock_gettime(CLOCK_REALTIME, &now);
        uint64_t x = static_cast<uint64_t>(now.tv_sec) * 1000000007U ^
                     static_cast<uint64_t>(now.tv_nsec) ^ static_cast<uint64_t>(getpid()) << 32 ^
                     __atomic_add_fetch(&count, 1, __ATOMIC_RELAXED);
        for (unsigned char &b : bytes) {
            // splitmix64's step: every bit of x reaches every byte.
            x += 0x9e3779b97f4a7c15U;
            uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9U;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebU;
            b = static_cast<unsigned char>((z ^ (z >> 31)) >> 56);
        }
    }
    for (size_t i = 0; i < random_chars; ++i)
        out[i] = name_alphabet[bytes[i] & 63];
}

// The directory part of a path, and its last component.
struct split_path {
    char dir[PATH_MAX];
    const char *base;
    size_t base_len;
};

int split(const char *path, split_path &out) noexcept
{
    const char *slash = strrchr(path, '/');
    out.base = slash != nullptr ? slash + 1 : path;
    out.base_len = strlen(out.base);
    const size_t dir_len = static_cast<size_t>(out.base - path);
    if (dir_len >= sizeof out.dir) { // GCOVR_EXCL_BR_LINE: the path was opened
        errno = ENAMETOOLONG;        // GCOVR_EXCL_LINE
        return -1;                   // GCOVR_EXCL_LINE
    }
    if (dir_len == 0) {
        memcpy(out.dir, ".", sizeof ".");
    } else {
        memcpy(out.dir, path, dir_len);
        out.dir[dir_len] = '\0';
    }
    return 0;
}

// Whether name, in the directory of a path whose last component is base,
// has the shape of a temporary name made for that path.
bool is_temp_name(const char *name, const split_path &p) noexcept
{
    if (strncmp(name, p.base, p.base_len) != 0 || name[p.base_len] != '.')
        return false;
    const char *random = name + p.base_len + 1;
    for (size_t i = 0; i < random_chars; ++i) {
        if (random[i] == '\0' || strchr(name_alphabet, random[i]) == nullptr)
            return false;
    }
    return random[random_chars] == '~' && random[random_chars + 1] == '\0';
}

// Removes the temporary file name in the directory dirfd if a killed writer
// left it: a file of the caller's own that no writer holds. What the name's
// own look shows is judged before anything is opened, so that another
// user's names, links, FIFOs and devices cost one look and are never
// opened.
void reclaim_one(int dirfd, const char *name) noexcept
{
    struct stat st;
    // GCOVR_EXCL_BR_START: a name just read fails its look only if it went meanwhile
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || not_ours(st) != 0)
        // GCOVR_EXCL_BR_STOP
        return;
    int fd = openat(dirfd, name, O_RDONLY | safe_open_flags);
    if (fd < 0) // GCOVR_EXCL_BR_LINE: a race, or a file of ours we may not read
        return; // GCOVR_EXCL_LINE
    struct stat now;
    // GCOVR_EXCL_START: what was opened is what was looked at, unless the
    // name changed in between, and an open descriptor's fstat does not fail
    if (fstat(fd, &now) != 0 || !is_file(now, {st.st_dev, st.st_ino}) || not_ours(now) != 0) {
        (void)close(fd);
        return;
    }
    // GCOVR_EXCL_STOP
    if (lock_now(fd) == 0)
        (void)unlinkat(dirfd, name, 0);
    (void)close(fd);
}

// The keys of the paths this process swept, the last few; a process with
// more PID files than that sweeps again for the oldest.
constexpr unsigned swept_paths = 8;
unsigned long long swept[swept_paths];
unsigned next_swept;

// Whether this process swept for the path of key already; notes it if not.
bool swept_before(unsigned long long key) noexcept
{
    for (const unsigned long long &k : swept) {
        if (__atomic_load_n(&k, __ATOMIC_RELAXED) == key)
            return true;
    }
    const unsigned slot = __atomic_fetch_add(&next_swept, 1, __ATOMIC_RELAXED) % swept_paths;
    __atomic_store_n(&swept[slot], key, __ATOMIC_RELAXED);
    return false;
}

} // namespace

int draw_temp_name(const char *path, temp_name &name) noexcept
{
    const size_t len = strlen(path);
    // GCOVR_EXCL_START: every caller's path was looked at or opened, and fits
    if (len + temp_extra >= sizeof name.text) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // GCOVR_EXCL_STOP
    memcpy(name.text, path, len);
    name.text[len] = '.';
    put_random(name.text + len + 1);
    name.text[len + 1 + random_chars] = '~';
    name.text[len + temp_extra] = '\0';
    return 0;
}

int make_temp(const char *path, int access, mode_t mode, temp_name &name) noexcept
{
    for (unsigned n = 0; n != temp_tries; ++n) {
        if (draw_temp_name(path, name) != 0) // GCOVR_EXCL_BR_LINE: see draw_temp_name()
            return -1;                       // GCOVR_EXCL_LINE
        int fd = open(name.text, access | create_flags, mode);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        // Someone who opened it before the lock was taken holds it: another
        // name. One who took it for a dead writer's and removed it leaves it
        // with no name, which the rename finds. Without locks (ENOLCK) there
        // is no telling a live writer's file from a dead one's.
        if (lock_now(fd) != 0) {
            const int err = errno;
            (void)unlink(name.text);
            (void)close(fd);
            errno = err;
            if (err == EWOULDBLOCK)
                continue;
            return -1;
        }
        return fd;
    }
    errno = EEXIST;
    return -1;
}

void reclaim_leftovers(const char *path, pid_t self) noexcept
{
    // A forked child is another process, which sweeps for itself.
    if (swept_before(path_key(path) ^ static_cast<unsigned long long>(self) << 32))
        return;
    errno_keeper keep;
    split_path p;
    if (split(path, p) != 0) // GCOVR_EXCL_BR_LINE: see split()
        return;              // GCOVR_EXCL_LINE
    int dirfd = open(p.dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    // A directory the caller may write but not read keeps what it holds.
    if (dirfd < 0)
        return;
    DIR *d = fdopendir(dirfd);
    if (d == nullptr) {     // GCOVR_EXCL_BR_LINE: a few bytes
        (void)close(dirfd); // GCOVR_EXCL_LINE
        return;             // GCOVR_EXCL_LINE
    }
    while (const struct dirent *e = readdir(d)) {
        if (is_temp_name(e->d_name, p))
            reclaim_one(dirfd, e->d_name);
    }
    (void)closedir(d);
}

} // namespace vornutil::detail
