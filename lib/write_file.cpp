// SPDX-License-Identifier: BSD-2-Clause
// Writing a PID file at a path: a new file, made exclusively; a regular file
// already there replaced whole through a temporary file, whose leftovers
// from killed writers are reclaimed; or, where the directory is not the
// caller's to change, the caller's own file rewritten in place, writers
// taking turns.
#include "internal.h"
#include "platform.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <time.h>
#if defined(__linux__)
#include <sys/syscall.h>
#else
#include <dirent.h>
#endif

namespace vornutil::detail {
namespace {

// A file rewritten in place that others may write is refused: someone may
// hold it open for writing already.
constexpr mode_t shared_write_bits = S_IWGRP | S_IWOTH;
// What such a file keeps of its mode: the permission bits, and read for the
// owner, so that the exit handler can read what it wrote. A PID file has no
// use for set-user-ID, set-group-ID or sticky bits.
constexpr mode_t kept_mode_bits = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;

constexpr char name_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
static_assert(sizeof name_alphabet - 1 == 64, "six bits a character");
// How many temporary names a replacement tries before it gives up. A name
// taken is a leftover that matched by chance, or an entropy source that
// repeats itself; planted names are never the ones drawn.
constexpr unsigned temp_tries = 64;

// Which kind of integer a limit is, known when compiling.
template <bool is_signed> struct signedness {
};

template <typename T> constexpr bool is_negative(T value, signedness<true> /* kind */) noexcept
{
    return value < 0;
}

template <typename T>
constexpr bool is_negative(T /* value */, signedness<false> /* kind */) noexcept
{
    return false;
}

// Whether a file size limit leaves room for len bytes. rlim_t is unsigned
// on Linux and signed on FreeBSD, where a negative limit leaves room for
// nothing.
template <typename Limit>
constexpr bool limit_fits(Limit limit, Limit infinity, size_t len) noexcept
{
    if (limit == infinity)
        return true;
    constexpr bool limit_is_signed = static_cast<Limit>(-1) < static_cast<Limit>(0);
    // Where rlim_t is unsigned, no limit is negative.
    if (is_negative(limit, signedness<limit_is_signed>())) // GCOVR_EXCL_BR_LINE: see above
        return false;                                      // GCOVR_EXCL_LINE
    return static_cast<uintmax_t>(limit) >= len;
}

// Both kinds, whichever this system has, so that a build with warnings as
// errors fails here on a comparison of mixed signs on every system.
static_assert(!limit_fits<long long>(-1, -2, 0), "a negative limit leaves no room");
static_assert(limit_fits<long long>(2, -2, 2) && !limit_fits<long long>(1, -2, 2),
              "a signed limit is compared with the length");
static_assert(limit_fits<unsigned long long>(2, ~0ULL, 2) &&
                  !limit_fits<unsigned long long>(1, ~0ULL, 2) &&
                  limit_fits<unsigned long long>(~0ULL, ~0ULL, 2),
              "an unsigned limit is compared with the length");

} // namespace

// Whether len bytes may be written to a file without passing the file size
// limit, which the invoker chose: SIGXFSZ half-way would leave a file
// naming no process.
bool fits_file_size_limit(size_t len) noexcept
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_FSIZE, &lim) != 0) // GCOVR_EXCL_BR_LINE: cannot fail
        return false;                       // GCOVR_EXCL_LINE
    return limit_fits<rlim_t>(lim.rlim_cur, RLIM_INFINITY, len);
}

// Writes all of buf to fd; returns how much was written, all of it unless
// errno says why not.
size_t write_all(int fd, const char *buf, size_t len) noexcept
{
    size_t done = 0;
    while (done != len) {
        ssize_t n = write(fd, buf + done, len - done);
        if (n < 0) {
            // A write to a regular file is not interrupted before it has
            // transferred something, on the systems we know.
            if (errno == EINTR) // GCOVR_EXCL_BR_LINE: the kernel does not give it
                continue;       // GCOVR_EXCL_LINE
            break;
        }
        // Nor does a regular file take none of a write that does not fail.
        if (n == 0) {    // GCOVR_EXCL_BR_LINE: the kernel does not give it
            errno = EIO; // GCOVR_EXCL_LINE
            break;       // GCOVR_EXCL_LINE
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

// Closes fd; returns 0, or -1 with errno set. EINTR still releases the
// descriptor on the systems we know, and the data has reached the file by
// then.
int close_checked(int fd) noexcept
{
    return close(fd) != 0 && errno != EINTR ? -1 : 0;
}

// What a close of fd would report, as a network file system reports a
// failed write-back, while fd stays open and keeps its lock: a copy is
// closed. Returns 0, or -1 with errno set.
static int check_close(int fd) noexcept
{
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return copy < 0 ? -1 : close_checked(copy);
}

// Records in id, when asked for, which file fd is.
static void identify(int fd, file_id *id) noexcept
{
    struct stat st;
    if (id == nullptr)
        return;
    // A zero inode number names no file: the exit handler then removes none.
    if (fstat(fd, &st) != 0)       // GCOVR_EXCL_BR_LINE: fails only on a bad descriptor
        st.st_dev = st.st_ino = 0; // GCOVR_EXCL_LINE
    *id = {st.st_dev, st.st_ino};
}

// Makes a new file at path holding text, recording which file it is in id
// when asked; returns 0, or -1 with errno set and no file of ours left.
// EEXIST: something already stands at the path.
static int create_pid_file(const char *path, const pid_text &text, file_id *id) noexcept
{
    int fd = open(path, create_flags, pid_file_mode);
    if (fd < 0)
        return -1;
    if (write_all(fd, text.text, text.len) != text.len) {
        close_quietly(fd);
    } else {
        identify(fd, id);
        if (close_checked(fd) == 0)
            return 0;
    }
    // A short or empty PID file misleads whoever reads it; leave none.
    errno_keeper keep;
    (void)unlink(path);
    return -1;
}

// Waits for the write lock on the whole of the open file fd, which every
// writer and remover of a file in place takes. Only those who may write the
// file can take it: a reader cannot hold a writer up. Returns 0, or -1 with
// errno set.
int lock_for_writing(int fd) noexcept
{
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
#if defined(F_OFD_SETLKW)
    // Held by the open file, so threads of one process exclude each other.
    const int wait_for_lock = F_OFD_SETLKW;
#else
    const int wait_for_lock = F_SETLKW;
#endif
    // Without locking (a network file system without its lock service)
    // there is no rewriting in place.
    int rc;
    while ((rc = fcntl(fd, wait_for_lock, &lock)) != 0 && errno == EINTR) { // GCOVR_EXCL_BR_LINE
    }
    return rc; // GCOVR_EXCL_BR_LINE: the lock is taken here; see above
}

// Why the file st, open at fd for a rewrite in place of len bytes, may not
// be rewritten: an errno value, or 0 once it is ready, its mode mended and
// the writers' lock held.
static int prepare_in_place(int fd, const struct stat &st, size_t len) noexcept
{
    // The first two only when it was swapped since it was looked at.
    int refusal = !S_ISREG(st.st_mode)                    ? ENXIO
                  : st.st_nlink == 0                      ? ENOENT // GCOVR_EXCL_BR_LINE: a race
                  : st.st_nlink != 1                      ? EMLINK
                  : st.st_uid != geteuid()                ? EPERM
                  : (st.st_mode & shared_write_bits) != 0 ? EPERM
                  : !fits_file_size_limit(len)            ? EFBIG
                                                          : 0;
    if (refusal != 0)
        return refusal;
    // The owner may change the mode of a file it could open for writing.
    const mode_t mode = (st.st_mode & kept_mode_bits) | S_IRUSR;
    // GCOVR_EXCL_BR_START: neither fails here: see above, and lock_for_writing()
    if (((st.st_mode & 07777) != mode && fchmod(fd, mode) != 0) || lock_for_writing(fd) != 0)
        return errno; // GCOVR_EXCL_LINE
    // GCOVR_EXCL_BR_STOP
    return 0;
}

// Overwrites the file at fd, held under the writers' lock, with text, cuts
// it to that length and closes it: a reader never finds it empty, and its
// first line is the new ID. Returns 0, or -1 with errno set and the file
// emptied rather than holding a wrong ID.
static int overwrite(int fd, const pid_text &text) noexcept
{
    size_t done = write_all(fd, text.text, text.len);
    bool whole = done == text.len;
    // Cutting a file shorter does not fail.
    if (whole && ftruncate(fd, static_cast<off_t>(text.len)) != 0) // GCOVR_EXCL_BR_LINE
        whole = false;                                             // GCOVR_EXCL_LINE
    // A close that reports a failed write-back is asked while the file can
    // still be emptied.
    if (whole && check_close(fd) == 0) {
        (void)close(fd);
        return 0;
    }
    errno_keeper keep;
    // What was written joined the old content into a wrong ID; if even
    // emptying it fails, the write's failure is still what is reported.
    if (done != 0 && ftruncate(fd, 0) != 0) { // GCOVR_EXCL_BR_LINE: shrinks
    }
    (void)close(fd);
    return -1;
}

// Rewrites the file at path in place, for a caller who may not make files
// beside it: only a lone regular file of the caller's own that nobody else
// may write, whose content no one else can then reach. Writers of one file
// take turns. Returns 0, or -1 with errno set and the file as it was.
static int rewrite_in_place(const char *path, const pid_text &text, file_id *id) noexcept
{
    int fd = open(path, open_flags);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) { // GCOVR_EXCL_BR_LINE: fails only on a bad descriptor
        close_quietly(fd);     // GCOVR_EXCL_LINE
        return -1;             // GCOVR_EXCL_LINE
    }
    if (int refusal = prepare_in_place(fd, st, text.len)) {
        close_quietly(fd);
        errno = refusal;
        return -1;
    }
    if (id != nullptr)
        *id = {st.st_dev, st.st_ino};
    return overwrite(fd, text);
}

// The random part of a temporary name, random_chars characters at out.
// Before the entropy source has anything to give, early at boot, the clock,
// the ID and a count make a name that is at least unlikely to repeat.
static void put_random(char *out) noexcept
{
    unsigned char bytes[random_chars];
    if (!platform_random(bytes, sizeof bytes)) {
        static uint64_t count;
        struct timespec now;
        (void)clock_gettime(CLOCK_REALTIME, &now);
        uint64_t x = static_cast<uint64_t>(now.tv_sec) * 1000000007U ^
                     static_cast<uint64_t>(now.tv_nsec) ^ static_cast<uint64_t>(getpid()) << 32 ^
                     ++count;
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

// Writes a fresh temporary name for path, of path_len bytes, into buf,
// which has room for path_len + temp_extra + 1 bytes.
void temp_name(char *buf, const char *path, size_t path_len) noexcept
{
    memcpy(buf, path, path_len);
    buf[path_len] = '.';
    put_random(buf + path_len + 1);
    buf[path_len + 1 + random_chars] = '~';
    buf[path_len + temp_extra] = '\0';
}

// The last component of a path, which begins the temporary names beside it.
struct base_name {
    const char *text;
    size_t len;
};

// Whether name, in the directory of a path whose last component is base, is
// one of the temporary names made for that path.
static bool is_temp_name(const char *name, base_name base) noexcept
{
    if (strncmp(name, base.text, base.len) != 0 || name[base.len] != '.')
        return false;
    const char *random = name + base.len + 1;
    for (size_t i = 0; i < random_chars; ++i) {
        if (random[i] == '\0' || strchr(name_alphabet, random[i]) == nullptr)
            return false;
    }
    return random[random_chars] == '~' && random[random_chars + 1] == '\0';
}

// Waits for the lock that marks a temporary file as a live writer's; it
// dies with the writer. On a file system without locks the file stays
// unmarked, and no writer there can take it for a dead one's either.
void hold(int fd) noexcept
{
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) { // GCOVR_EXCL_BR_LINE: a local file
    }
}

// Writes text to the temporary file fd and checks that it reached it.
// Returns 0, or -1 with errno set.
static int fill_temp(int fd, const pid_text &text, file_id *id) noexcept
{
    if (write_all(fd, text.text, text.len) != text.len || check_close(fd) != 0)
        return -1;
    identify(fd, id);
    return 0;
}

// How making a temporary file ended, when no descriptor came of it.
enum : int {
    temp_failed = -1,   // errno says why
    temp_not_here = -2, // the directory takes no unnamed files: try a named one
    temp_not_ours = -3, // the directory is not ours to make files in
};

// Makes an unnamed file in dir holding text and links it at a temporary
// name, in temp, for path of path_len bytes: a writer killed while writing
// leaves nothing named. Returns the descriptor, locked, or one of the temp_
// values.
static int make_unnamed_temp(const char *dir, char *temp, const char *path, size_t path_len,
                             const pid_text &text, file_id *id) noexcept
{
#if defined(O_TMPFILE) && defined(__linux__)
    int fd = open(dir, O_TMPFILE | O_WRONLY | O_NOCTTY | O_CLOEXEC, pid_file_mode);
    // Where the file system has none, or the directory refuses, a named
    // file tells which.
    if (fd < 0)
        return temp_not_here;
    hold(fd);
    if (fill_temp(fd, text, id) != 0) {
        close_quietly(fd);
        return temp_failed;
    }
    // The descriptor's link in /proc names the file for linkat().
    char self[sizeof "/proc/self/fd/" + pid_text_max] = "/proc/self/fd/";
    *put_decimal(self + sizeof "/proc/self/fd/" - 1, static_cast<unsigned long>(fd)) = '\0';
    for (unsigned n = 0; n != temp_tries; ++n) {
        temp_name(temp, path, path_len);
        if (linkat(AT_FDCWD, self, AT_FDCWD, temp, AT_SYMLINK_FOLLOW) == 0)
            return fd;
        if (errno != EEXIST)
            break;
    }
    int err = errno;
    (void)close(fd);
    // Without /proc, or a name too long: a named file, which says so.
    if (err != EEXIST)
        return temp_not_here;
    errno = err;
    return temp_failed;
#else
    (void)dir, (void)temp, (void)path, (void)path_len, (void)text, (void)id;
    return temp_not_here;
#endif
}

// Makes a file at a fresh temporary name, in temp, for path of path_len
// bytes, holding text. Returns the descriptor, locked, or one of the temp_
// values.
static int make_named_temp(char *temp, const char *path, size_t path_len, const pid_text &text,
                           file_id *id) noexcept
{
    for (unsigned n = 0; n != temp_tries; ++n) {
        temp_name(temp, path, path_len);
        int fd = open(temp, create_flags, pid_file_mode);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            // The file was made beforehand for this caller, as an init
            // script does.
            return refused_by_directory(errno) ? temp_not_ours : temp_failed;
        }
        hold(fd);
        // Taken for a dead writer's by another writer before the lock was.
        struct stat st;
        // GCOVR_EXCL_START: the fstat() does not fail; a race
        if (fstat(fd, &st) != 0 || st.st_nlink == 0) {
            (void)close(fd);
            continue;
        }
        // GCOVR_EXCL_STOP
        if (fill_temp(fd, text, id) != 0) {
            errno_keeper keep;
            (void)unlink(temp);
            (void)close(fd);
            return temp_failed;
        }
        return fd;
    }
    errno = EEXIST;
    return temp_failed;
}

// Removes the temporary file name in the directory dirfd if a dead writer
// left it: a regular file of the caller's own with one link that no writer
// holds. A device planted there is never opened.
static void reclaim_one(int dirfd, const char *name) noexcept
{
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) // GCOVR_EXCL_BR_LINE: a race
        return;                                              // GCOVR_EXCL_LINE
    if (!S_ISREG(st.st_mode))
        return;
    int fd = openat(dirfd, name, O_RDONLY | safe_open_flags);
    if (fd < 0) // GCOVR_EXCL_BR_LINE: a race, or a file of ours we may not read
        return; // GCOVR_EXCL_LINE
    struct stat now;
    // GCOVR_EXCL_START: the fstat() does not fail; only a race swaps the file
    if (fstat(fd, &now) != 0 || !is_file(now, {st.st_dev, st.st_ino})) {
        (void)close(fd);
        return;
    }
    // GCOVR_EXCL_STOP
    if (now.st_nlink == 1 && now.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0)
        (void)unlinkat(dirfd, name, 0);
    (void)close(fd);
}

// Removes the temporary files of the path whose last component is base that
// dead writers left in dir, and none that a live writer is using. Reports
// nothing, and keeps errno.
static void reclaim_leftovers(const char *dir, base_name base) noexcept
{
    errno_keeper keep;
    int dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    // A directory the caller may write but not read keeps what it holds.
    if (dirfd < 0)
        return;
#if defined(__linux__)
    // Read here into a buffer of its own, with no allocation: struct
    // linux_dirent64 is an 8-byte inode, an 8-byte offset, a 2-byte record
    // length, a type byte and the name.
    constexpr size_t reclen_at = 16;
    constexpr size_t name_at = 19;
    alignas(8) char buf[4096];
    long got;
    while ((got = syscall(SYS_getdents64, dirfd, buf, sizeof buf)) > 0) {
        for (long at = 0; at < got;) {
            unsigned short reclen;
            memcpy(&reclen, buf + at + reclen_at, sizeof reclen);
            const char *name = buf + at + name_at;
            if (is_temp_name(name, base))
                reclaim_one(dirfd, name);
            at += reclen;
        }
    }
    (void)close(dirfd);
#else
    DIR *d = fdopendir(dirfd);
    if (d == nullptr) {
        (void)close(dirfd);
        return;
    }
    while (const struct dirent *e = readdir(d)) {
        if (is_temp_name(e->d_name, base))
            reclaim_one(dirfd, e->d_name);
    }
    (void)closedir(d);
#endif
}

// Replaces the regular file at path with a new one holding text: written
// whole in a file of its own, named at a temporary name beside it, then
// renamed over the path, so the path always names the old file or the new
// one, each whole, and nobody who reached the old inode reaches the new.
// Then removes what dead writers of the path left. Returns 0, or -1 with
// errno set and the path as it was.
static int replace_pid_file(const char *path, const pid_text &text, file_id *id) noexcept
{
    const size_t path_len = strlen(path);
    // The path was opened, so it is shorter than PATH_MAX on systems that
    // have one.
    if (path_len >= PATH_MAX) { // GCOVR_EXCL_BR_LINE: cannot be made
        errno = ENAMETOOLONG;   // GCOVR_EXCL_LINE
        return -1;              // GCOVR_EXCL_LINE
    }
    const char *slash = strrchr(path, '/');
    const char *base = slash != nullptr ? slash + 1 : path;
    char dir[PATH_MAX];
    if (slash != nullptr) {
        memcpy(dir, path, static_cast<size_t>(base - path));
        dir[base - path] = '\0';
    } else {
        memcpy(dir, ".", sizeof ".");
    }
    char temp[PATH_MAX + temp_extra + 1];
    int fd = make_unnamed_temp(dir, temp, path, path_len, text, id);
    if (fd == temp_not_here)
        fd = make_named_temp(temp, path, path_len, text, id);
    if (fd == temp_not_ours)
        return rewrite_in_place(path, text, id);
    if (fd < 0)
        return -1;
    if (rename(temp, path) != 0) {
        errno_keeper keep;
        (void)unlink(temp);
        (void)close(fd);
        return -1;
    }
    reclaim_leftovers(dir, {base, path_len - static_cast<size_t>(base - path)});
    // What the file holds reached it before the rename; this only lets the
    // lock go.
    (void)close(fd);
    return 0;
}

// Refuses what stands at path unless it is a regular file; returns 0, or -1
// with errno set. Nothing is opened: a device planted there sees nothing.
int check_existing(const char *path) noexcept
{
    struct stat st;
    // Gone meanwhile: the rename makes it afresh. The exclusive open has
    // just reached the directory, so nothing else fails here.
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? 0 : -1; // GCOVR_EXCL_BR_LINE: only ENOENT
    if (S_ISREG(st.st_mode))
        return 0;
    errno = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    return -1;
}

// Writes the PID file of process pid at path: a new file, or a replacement
// for a regular file already there, recording in id, when asked, which file
// it wrote. Returns 0, or -1 with errno set, no file of ours left, and
// whatever stood at the path as it was.
int write_pid_file(const char *path, bool privileged, pid_t pid, file_id *id) noexcept
{
    pid_text text(pid);
    // A privileged process asks before it writes anything.
    if (privileged && !fits_file_size_limit(text.len)) {
        errno = EFBIG;
        return -1;
    }
    if (create_pid_file(path, text, id) == 0)
        return 0;
    if (errno != EEXIST || check_existing(path) != 0)
        return -1;
    return replace_pid_file(path, text, id);
}

} // namespace vornutil::detail
