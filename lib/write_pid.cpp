#include "vornutil.h"

#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr char default_dir[] = "/var/run/";

// Room for any unsigned long in decimal and the line feed.
constexpr size_t pid_text_max = 3 * sizeof(unsigned long) + 2;

// A new file is never group- or world-writable, whatever the umask.
constexpr mode_t pid_file_mode = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;

// The registered file of this process, and the process that registered it.
char *pidfile_path;
pid_t pidfile_pid;

const char *pidfile_dir() noexcept
{
    // A privileged process must not let its invoker choose where it writes.
    if (issuid() != 0)
        return default_dir;
    const char *dir = getenv("VORN_PIDFILE_DIR");
    return dir != nullptr ? dir : default_dir;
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
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// Writes the content of the PID file at path and closes it; returns 0, or -1
// with errno set and the file removed.
int write_pid_file(const char *path) noexcept
{
    // No following a link planted at the file itself, and no waiting on a
    // FIFO planted there: both fail instead.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  pid_file_mode);
    if (fd < 0)
        return -1;

    char text[pid_text_max];
    size_t len = format_pid(static_cast<unsigned long>(getpid()), text);
    int failed = write_all(fd, text, len);
    int saved = errno;
    // EINTR from close still releases the descriptor on the systems we know,
    // and the data has reached the file by then.
    if (close(fd) != 0 && errno != EINTR && failed == 0) {
        failed = -1;
        saved = errno;
    }
    if (failed != 0) {
        // A short or empty PID file misleads whoever reads it; leave none.
        (void)unlink(path);
        errno = saved;
        return -1;
    }
    return 0;
}

void pidfile_cleanup() noexcept
{
    if (pidfile_path == nullptr)
        return;
    // A child forked after registration inherits this handler; the file
    // belongs to the process that wrote it.
    if (getpid() == pidfile_pid)
        ov_pid_file_delete(&pidfile_path);
}

} // namespace

char *ov_pid_file_write(const char *progname) noexcept
{
    if (progname == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    char *path = nullptr;
    // After a failure path is undefined, and errno comes from the allocator.
    if (asprintf(&path, "%s%s.pid", pidfile_dir(), progname) < 0)
        return nullptr;
    if (path == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    if (write_pid_file(path) != 0) {
        int saved = errno;
        free(path);
        errno = saved;
        return nullptr;
    }
    return path;
}

void ov_pid_file_delete(char **filename) noexcept
{
    if (filename == nullptr || *filename == nullptr)
        return;
    // A file already gone is no error: the path is released all the same.
    (void)unlink(*filename);
    free(*filename);
    *filename = nullptr;
}

void ov_pidfile(const char *bname) noexcept
{
    platform_pidfile(bname);
    if (pidfile_path != nullptr)
        return;
    pidfile_path = ov_pid_file_write(bname != nullptr ? bname : platform_progname());
    pidfile_pid = getpid();
    if (pidfile_path != nullptr)
        (void)atexit(pidfile_cleanup);
}
