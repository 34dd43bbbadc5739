// SPDX-License-Identifier: BSD-2-Clause
#include "vornutil.h"

#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#ifndef PATH_MAX
#define PATH_MAX 4096
#endif

namespace {

constexpr char default_dir[] = "/var/run/";
constexpr char suffix[] = ".pid";

// Room for any unsigned long in decimal and the line feed.
constexpr size_t pid_text_max = 3 * sizeof(unsigned long) + 2;

// A file made here is never group- or world-writable, whatever the umask.
constexpr mode_t pid_file_mode = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;
// What a file rewritten in place keeps of its mode: the permission bits
// less group and world write. A PID file has no use for set-user-ID,
// set-group-ID or sticky bits.
constexpr mode_t kept_mode_bits = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;

// No following a link planted at the file itself, no waiting on a FIFO
// planted there, and no terminal becoming ours by being opened.
constexpr int safe_open_flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int open_flags = O_WRONLY | safe_open_flags;

// How many temporary names a replacement tries before it gives up: each
// one taken means a stale or planted file of that name.
constexpr unsigned temp_tries = 16;
// ".", the ID, ".", the try and "~", at most.
constexpr size_t temp_extra_max = 1 + pid_text_max + 1 + 3 * sizeof(unsigned) + 1;

// The registered file of this process, and the process that registered it.
// A forked child inherits the registration but never owns it.
char *pidfile_path;
pid_t pidfile_pid;
bool pidfile_inherited;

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
void close_quietly(int fd) noexcept
{
    errno_keeper keep;
    (void)close(fd);
}

const char *pidfile_dir(bool privileged) noexcept
{
    // A privileged process must not let its invoker choose where it writes.
    if (privileged)
        return default_dir;
    const char *dir = getenv("VORN_PIDFILE_DIR");
    return dir != nullptr ? dir : default_dir;
}

// The pieces of a path, joined in order with nothing in between.
struct path_parts {
    const char *base; // the working directory for a relative path, or ""
    const char *sep;  // "/" after base when it needs one, or ""
    const char *dir;
    const char *name;
};

// Joins parts and ".pid" in one exact allocation: the same bytes as
// "%s%s%s%s.pid". Returns null with errno set.
char *compose_path(const path_parts &parts) noexcept
{
    const char *const pieces[] = {parts.base, parts.sep, parts.dir, parts.name, suffix};
    size_t lens[sizeof pieces / sizeof pieces[0]];
    size_t total = 1;
    for (size_t i = 0; i < sizeof pieces / sizeof pieces[0]; ++i) {
        lens[i] = strlen(pieces[i]);
        // No strings in one address space add up to this; a guard all the same.
        if (lens[i] > SIZE_MAX - total) { // GCOVR_EXCL_BR_LINE: cannot be made
            errno = ENAMETOOLONG;         // GCOVR_EXCL_LINE
            return nullptr;               // GCOVR_EXCL_LINE
        }
        total += lens[i];
    }
    char *path = static_cast<char *>(malloc(total));
    if (path == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    char *end = path;
    for (size_t i = 0; i < sizeof pieces / sizeof pieces[0]; ++i) {
        memcpy(end, pieces[i], lens[i]);
        end += lens[i];
    }
    *end = '\0';
    return path;
}

// Writes n in decimal at out and returns the end.
char *put_decimal(char *out, unsigned long n) noexcept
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

// Whether len bytes may be written to a file without passing the file size
// limit. A privileged process asks before it writes: its invoker chose the
// limit, and SIGXFSZ half-way would leave a file naming another process.
bool fits_file_size_limit(size_t len) noexcept
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_FSIZE, &lim) != 0) // GCOVR_EXCL_BR_LINE: cannot fail
        return false;                       // GCOVR_EXCL_LINE
    return lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= len;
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

// Writes text to a file just made at fd and closes it; returns 0, or -1 with
// errno set and fd closed.
int fill_new_file(int fd, const pid_text &text) noexcept
{
    if (write_all(fd, text.text, text.len) != text.len) {
        close_quietly(fd);
        return -1;
    }
    return close_checked(fd);
}

// Makes a new file at path holding text; returns 0, or -1 with errno set and
// no file of ours left. EEXIST: something already stands at the path.
int create_pid_file(const char *path, const pid_text &text) noexcept
{
    int fd = open(path, open_flags | O_CREAT | O_EXCL, pid_file_mode);
    if (fd < 0)
        return -1;
    if (fill_new_file(fd, text) != 0) {
        // A short or empty PID file misleads whoever reads it; leave none.
        errno_keeper keep;
        (void)unlink(path);
        return -1;
    }
    return 0;
}

// Rewrites the file at path in place, for a caller who may not make files
// beside it: only a lone regular file of the caller's own, whose content no
// one else can then reach. Returns 0, or -1 with errno set.
int rewrite_in_place(const char *path, const pid_text &text) noexcept
{
    int fd = open(path, open_flags);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) { // GCOVR_EXCL_BR_LINE: fails only on a bad descriptor
        close_quietly(fd);     // GCOVR_EXCL_LINE
        return -1;             // GCOVR_EXCL_LINE
    }
    // The first two only when it changed since it was looked at.
    int refusal = !S_ISREG(st.st_mode)     ? ENXIO  // GCOVR_EXCL_BR_LINE: a race
                  : st.st_nlink == 0       ? ENOENT // GCOVR_EXCL_BR_LINE: a race
                  : st.st_nlink != 1       ? EMLINK
                  : st.st_uid != geteuid() ? EPERM
                                           : 0;
    if (refusal == 0 && (st.st_mode & 07777 & ~kept_mode_bits) != 0) {
        // The owner may change the mode of a file it could open for writing.
        if (fchmod(fd, st.st_mode & kept_mode_bits) != 0) // GCOVR_EXCL_BR_LINE: see above
            refusal = errno;                              // GCOVR_EXCL_LINE
    }
    if (refusal != 0) {
        close_quietly(fd);
        errno = refusal;
        return -1;
    }
    // Overwritten, then cut to the new length: a reader never finds it
    // empty.
    size_t done = write_all(fd, text.text, text.len);
    if (done != text.len) {
        errno_keeper keep;
        // What was written joined the old content into a wrong ID; if even
        // emptying it fails, the write's failure is still what is reported.
        if (done != 0 && ftruncate(fd, 0) != 0) { // GCOVR_EXCL_BR_LINE: shrinks
        }
        (void)close(fd);
        return -1;
    }
    if (ftruncate(fd, static_cast<off_t>(text.len)) != 0) { // GCOVR_EXCL_BR_LINE: shrinks
        close_quietly(fd);                                  // GCOVR_EXCL_LINE
        return -1;                                          // GCOVR_EXCL_LINE
    }
    return close_checked(fd);
}

// Writes the name of the temporary file for path into buf, of size bytes:
// the path, ".", the ID, ".try" after the first try, and "~". Returns 0, or
// -1 with errno set.
int temp_name(char *buf, size_t size, const char *path, unsigned long pid, unsigned n) noexcept
{
    size_t len = strlen(path);
    // A path that could be opened is shorter than PATH_MAX, which buf
    // allows for; a guard for systems without such a bound.
    if (len + temp_extra_max >= size) { // GCOVR_EXCL_BR_LINE: cannot be made
        errno = ENAMETOOLONG;           // GCOVR_EXCL_LINE
        return -1;                      // GCOVR_EXCL_LINE
    }
    memcpy(buf, path, len + 1); // the terminator is overwritten below
    char *end = buf + len;
    *end++ = '.';
    end = put_decimal(end, pid);
    if (n != 0) {
        *end++ = '.';
        end = put_decimal(end, n);
    }
    *end++ = '~';
    *end = '\0';
    return 0;
}

// Replaces the regular file at path with a new one holding text: written
// whole under a temporary name beside it, then renamed over the path, so the
// path always names the old file or the new one, each whole, and nobody
// who reached the old inode reaches the new. Returns 0, or -1 with errno
// set and the path as it was.
int replace_pid_file(const char *path, pid_t pid, const pid_text &text) noexcept
{
    char temp[PATH_MAX + temp_extra_max];
    int fd;
    for (unsigned n = 0;; ++n) {
        // GCOVR_EXCL_BR_START: see temp_name()
        if (temp_name(temp, sizeof temp, path, static_cast<unsigned long>(pid), n) != 0)
            return -1; // GCOVR_EXCL_LINE
        // GCOVR_EXCL_BR_STOP
        fd = open(temp, open_flags | O_CREAT | O_EXCL, pid_file_mode);
        if (fd >= 0)
            break;
        // The directory is not ours to make files in: the file was made
        // beforehand for this caller, as an init script does.
        if (errno == EACCES || errno == EPERM)
            return rewrite_in_place(path, text);
        if (errno != EEXIST || n + 1 == temp_tries)
            return -1;
    }
    if (fill_new_file(fd, text) != 0 || rename(temp, path) != 0) {
        errno_keeper keep;
        (void)unlink(temp);
        return -1;
    }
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

// Writes the PID file at path: a new file, or a replacement for a regular
// file already there. Returns 0, or -1 with errno set, no file of ours
// left, and whatever stood at the path as it was.
int write_pid_file(const char *path, bool privileged) noexcept
{
    pid_t pid = getpid();
    pid_text text(pid);
    if (privileged && !fits_file_size_limit(text.len)) {
        errno = EFBIG;
        return -1;
    }
    if (create_pid_file(path, text) == 0)
        return 0;
    if (errno != EEXIST || check_existing(path) != 0)
        return -1;
    return replace_pid_file(path, pid, text);
}

// Writes the PID file named after name and returns its path. With absolute
// set, a relative path is made absolute against the working directory
// first, so that it names the same file after a chdir().
char *write_pid_file_named(const char *name, bool privileged, bool absolute) noexcept
{
    path_parts parts = {"", "", pidfile_dir(privileged), name};
    char cwd[PATH_MAX];
    if (absolute && parts.dir[0] != '/' && (parts.dir[0] != '\0' || name[0] != '/')) {
        if (getcwd(cwd, sizeof cwd) == nullptr)
            return nullptr;
        parts.base = cwd;
        parts.sep = cwd[strlen(cwd) - 1] == '/' ? "" : "/";
    }
    char *path = compose_path(parts);
    if (path == nullptr)
        return nullptr;
    if (write_pid_file(path, privileged) != 0) {
        errno_keeper keep;
        free(path);
        return nullptr;
    }
    return path;
}

void delete_pid_file(char **filename) noexcept
{
    if (filename == nullptr || *filename == nullptr)
        return;
    errno_keeper keep;
    // A file already gone is no error: the path is released all the same.
    (void)unlink(*filename);
    free(*filename);
    *filename = nullptr;
}

// Whether the file at path is a regular file holding exactly text.
bool holds(const char *path, const pid_text &text) noexcept
{
    int fd = open(path, O_RDONLY | safe_open_flags);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0) // GCOVR_EXCL_BR_LINE: fails only on a bad descriptor
        st.st_mode = 0;      // GCOVR_EXCL_LINE
    char buf[pid_text_max + 1];
    ssize_t n = S_ISREG(st.st_mode) ? read(fd, buf, sizeof buf) : -1;
    (void)close(fd);
    return n == static_cast<ssize_t>(text.len) && memcmp(buf, text.text, text.len) == 0;
}

// Releases the registered path, leaving the file.
void forget_path() noexcept
{
    free(pidfile_path);
    pidfile_path = nullptr;
}

// Registered once pidfile_path is set, and run once at a normal exit.
void pidfile_cleanup() noexcept
{
    if (pidfile_path == nullptr)
        return;
    errno_keeper keep;
    pid_t pid = getpid();
    // Only the registering process removes the file, and only while it
    // still names this process: a newer instance may have written it since.
    // A child made without fork() (clone) has another ID and leaves it.
    if (pid == pidfile_pid && holds(pidfile_path, pid_text(pid)))
        delete_pid_file(&pidfile_path);
    else
        forget_path();
}

// Run in the child of every fork() once a file is registered: the child
// owns nothing of it, whatever its ID in whatever PID namespace.
void pidfile_forget() noexcept
{
    forget_path();
    pidfile_inherited = true;
}

} // namespace

char *ov_pid_file_write(const char *progname) noexcept
{
    if (progname == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return write_pid_file_named(progname, platform_issuid(), false);
}

void ov_pid_file_delete(char **filename) noexcept
{
    delete_pid_file(filename);
}

void ov_pidfile(const char *bname) noexcept
{
    // A process that inherited a registration owns nothing of it: not even
    // the platform's own routine is called, which on some systems writes
    // and later removes a file of that name.
    if (pidfile_inherited)
        return;
    platform_pidfile(bname);
    if (pidfile_path != nullptr)
        return;
    const bool privileged = platform_issuid();
    const char *name = bname;
    char exe[PATH_MAX];
    if (name == nullptr) {
        // argv[0] is the invoker's to choose: a privileged process takes its
        // name from the executable itself.
        name = privileged ? platform_exe_name(exe, sizeof exe) : platform_progname();
    }
    pidfile_path = name != nullptr ? write_pid_file_named(name, privileged, true) : nullptr;
    pidfile_pid = getpid();
    if (pidfile_path != nullptr) {
        platform_pin_library(&pidfile_path);
        (void)atexit(pidfile_cleanup);
        (void)pthread_atfork(nullptr, nullptr, pidfile_forget);
    }
}
