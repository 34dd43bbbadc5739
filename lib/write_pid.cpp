// SPDX-License-Identifier: BSD-2-Clause
#include "vornutil.h"

#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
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

// A new file is never group- or world-writable, whatever the umask.
constexpr mode_t pid_file_mode = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;
constexpr mode_t shared_write_bits = S_IWGRP | S_IWOTH;

// No following a link planted at the file itself, no waiting on a FIFO
// planted there, and no terminal becoming ours by being opened.
constexpr int open_flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// How often a file opened at the path may vanish before it is checked.
constexpr int open_tries = 64;

// The registered file of this process, and the process that registered it.
char *pidfile_path;
pid_t pidfile_pid;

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

const char *pidfile_dir() noexcept
{
    // A privileged process must not let its invoker choose where it writes.
    if (platform_issuid())
        return default_dir;
    const char *dir = getenv("VORN_PIDFILE_DIR");
    return dir != nullptr ? dir : default_dir;
}

// The pieces of a path, joined in order with nothing in between.
struct path_parts {
    const char *base; // the working folder for a relative path, or ""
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

// Writes "%lu\n" of pid into buf, which holds pid_text_max bytes; returns the
// length.
size_t format_pid(unsigned long pid, char *buf) noexcept
{
    char digits[pid_text_max];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + pid % 10);
        pid /= 10;
    } while (pid != 0);
    size_t len = 0;
    while (n != 0)
        buf[len++] = digits[--n];
    buf[len++] = '\n';
    return len;
}

// Writes all of buf to fd; returns 0, or -1 with errno set.
int write_all(int fd, const char *buf, size_t len) noexcept
{
    while (len != 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0) {
            // A write to a regular file is not interrupted before it has
            // transferred something, on the systems we know.
            if (errno == EINTR) // GCOVR_EXCL_BR_LINE: the kernel does not give it
                continue;       // GCOVR_EXCL_LINE
            return -1;
        }
        // Nor does a regular file take none of a write that does not fail.
        if (n == 0) {    // GCOVR_EXCL_BR_LINE: the kernel does not give it
            errno = EIO; // GCOVR_EXCL_LINE
            return -1;   // GCOVR_EXCL_LINE
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// Accepts a file that already stood at the path for rewriting: only a
// regular file with no other name is ours to overwrite. Returns 0, or -1
// with errno set and the file as it was.
int adopt_existing(int fd) noexcept
{
    struct stat st;
    if (fstat(fd, &st) != 0) // GCOVR_EXCL_BR_LINE: fails only on a bad descriptor
        return -1;           // GCOVR_EXCL_LINE
    if (!S_ISREG(st.st_mode)) {
        errno = ENXIO;
        return -1;
    }
    // Removed since it was opened: the caller makes a new one.
    if (st.st_nlink == 0) {
        errno = ENOENT;
        return -1;
    }
    // Overwriting a second name of some other file would destroy its content.
    if (st.st_nlink != 1) {
        errno = EMLINK;
        return -1;
    }
    if ((st.st_mode & shared_write_bits) != 0 &&
        fchmod(fd, st.st_mode & 07777 & ~shared_write_bits) != 0)
        return -1;
    return 0;
}

// Opens the PID file at path for writing: a new regular file, or an existing
// one that adopt_existing() accepts, which *existing then says. Returns the
// descriptor, or -1 with errno set and whatever stood at the path left as it
// was.
int open_pid_file(const char *path, bool *existing) noexcept
{
    // A file made here is a fresh regular file with one link: the common
    // case costs a single open.
    int fd = open(path, open_flags | O_CREAT | O_EXCL, pid_file_mode);
    if (fd >= 0 || errno != EEXIST)
        return fd;
    *existing = true;
    // Ends only when another process removes the file open_tries times in a
    // row between an open and the fstat after it.
    for (int i = 0; i < open_tries; ++i) {
        // Never truncated on opening: what is there is looked at first. It
        // may have gone meanwhile, and is then made afresh.
        fd = open(path, open_flags | O_CREAT, pid_file_mode);
        if (fd < 0)
            return -1;
        if (adopt_existing(fd) == 0)
            return fd;
        int err = errno;
        (void)close(fd);
        errno = err;
        // Removed after it was opened: open what is there now.
        if (err != ENOENT)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// Writes the content of the PID file at path and closes it; returns 0, or -1
// with errno set and no file of ours left.
int write_pid_file(const char *path) noexcept
{
    bool existing = false;
    int fd = open_pid_file(path, &existing);
    if (fd < 0)
        return -1;

    char text[pid_text_max];
    size_t len = format_pid(static_cast<unsigned long>(getpid()), text);
    // An existing file is overwritten, then cut to the new length: a reader
    // never finds it empty, nor, as after emptying it first, zeros where a
    // concurrent rewrite had not landed yet.
    int failed = write_all(fd, text, len);
    if (failed == 0 && existing)
        failed = ftruncate(fd, static_cast<off_t>(len));
    if (failed != 0) {
        // A short or empty PID file misleads whoever reads it; leave none.
        // The file is ours: created here, or a lone regular file already
        // overwritten.
        errno_keeper keep;
        (void)unlink(path);
        (void)close(fd);
        return -1;
    }
    // EINTR from close still releases the descriptor on the systems we know,
    // and the data has reached the file by then.
    if (close(fd) != 0 && errno != EINTR) {
        errno_keeper keep;
        (void)unlink(path);
        return -1;
    }
    return 0;
}

// Writes the PID file named after name and returns its path. With absolute
// set, a relative path is made absolute against the working folder first,
// so that it names the same file after a chdir().
char *write_pid_file_named(const char *name, bool absolute) noexcept
{
    path_parts parts = {"", "", pidfile_dir(), name};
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
    if (write_pid_file(path) != 0) {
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

// Registered only once pidfile_path is set, which nothing but this handler
// clears, and run once: it always has a path to look at.
void pidfile_cleanup() noexcept
{
    // A child forked after registration inherits this handler; the file
    // belongs to the process that wrote it.
    if (getpid() == pidfile_pid)
        delete_pid_file(&pidfile_path);
}

} // namespace

char *ov_pid_file_write(const char *progname) noexcept
{
    if (progname == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return write_pid_file_named(progname, false);
}

void ov_pid_file_delete(char **filename) noexcept
{
    delete_pid_file(filename);
}

void ov_pidfile(const char *bname) noexcept
{
    platform_pidfile(bname);
    if (pidfile_path != nullptr)
        return;
    const char *name = bname;
    char exe[PATH_MAX];
    if (name == nullptr) {
        // argv[0] is the invoker's to choose: a privileged process takes its
        // name from the executable itself.
        name = platform_issuid() ? platform_exe_name(exe, sizeof exe) : platform_progname();
    }
    pidfile_path = name != nullptr ? write_pid_file_named(name, true) : nullptr;
    pidfile_pid = getpid();
    if (pidfile_path != nullptr)
        (void)atexit(pidfile_cleanup);
}
