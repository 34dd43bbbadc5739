/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * A small program that uses the library the way a daemon would, so that the
 * tests can watch real processes exit, fork, die by signal and run set-user-ID.
 *
 *   helper write NAME             write a PID file, report issuid, path, content
 *   helper register MODE NAME...  ov_pidfile() for each NAME, then end by MODE:
 *                                 exit, return, _exit, kill, term
 *   helper errno NAME PATH        register NAME, remove its file PATH behind the
 *                                 library's back, set errno to EDOM and exit:
 *                                 an earlier exit handler prints the errno
 *                                 that the library's handler left
 *   helper unlink-self COMMAND... remove the executable, then run COMMAND
 *   helper fork NAME PATH OTHER OTHER_PATH
 *                                 register NAME, fork two children that exit
 *                                 normally (the second after registering OTHER,
 *                                 with status 3 if OTHER_PATH then exists),
 *                                 then report whether PATH and OTHER_PATH exist
 *   helper pidfh NAME END         ov_pidfh_open() NAME, ov_pidfh_write(), then
 *                                 END: remove or close; reports each result
 *                                 and errno, under the faults below
 *   helper trace NAME LABEL=STEP...
 *                                 each STEP on NAME, marked for a system call
 *                                 trace: a write of LABEL to descriptor -1,
 *                                 which fails, starts it, and a mark "exit"
 *                                 follows the last, before main returns. STEP
 *                                 is write, delete (the path the last write
 *                                 returned), register, open, hwrite or remove
 *                                 (the handle the last open returned); exits
 *                                 with 1 if any step failed
 *   helper signal PATH SIG        ov_pidfile_signal_path() PATH with signal SIG;
 *                                 reports its result, errno and ID, under
 *                                 HELPER_SWAP=copies and HELPER_RECHECK
 *
 * Faults that "write" makes, through the helper's own definitions of the
 * calls, which the library's calls reach too:
 *   HELPER_CLOSE_ERRNO=N   the first close() fails with errno N, once the
 *                          descriptor is closed
 *   HELPER_WRITE_ERRNO=N   every write() fails with errno N, writing nothing,
 *                          once HELPER_WRITE_OK bytes (default 0) are written
 *   HELPER_WRITE_MAX=N     every write() takes at most N bytes
 *   HELPER_WRITE_SIGNAL=N  every write() that writes something to a file
 *                          raises signal N just after: SIGKILL as a writer
 *                          killed right after its write
 *   HELPER_UNLINK_ERRNO=N  every unlink() fails with errno N, removing nothing
 *   HELPER_VANISH=1        the first lstat() removes the file it looks at
 *                          first, as another process may remove it between
 *                          the library's open and its look
 *   HELPER_VANISH_OPENED=1 the first open() of a file that is there removes
 *                          it just after, as another process may between
 *                          the library's open and its look at what it opened
 *   HELPER_SWAP=KIND       the first lstat() looks, then puts another thing
 *                          in the file's place, as another process may
 *                          between the look and an open: fifo, fifo-reader
 *                          (a FIFO the helper holds open for reading),
 *                          device (one like /dev/null; needs root), gone
 *                          (nothing), copy (a new file holding what the
 *                          old one held, another inode), or copies: a copy
 *                          after every lstat(), as a writer that keeps
 *                          replacing the file
 *   HELPER_CREATE_ERRNO=N  every exclusive open of a name not ending in "~"
 *                          fails with errno N: EEXIST as if other writers
 *                          made the file just then and removed it before
 *                          the next look
 *   HELPER_RECHECK=KIND    every poll() (the status check asks its pinned
 *                          process whether it ended just before it looks
 *                          at the file again) first changes the file at
 *                          the path of "signal": touch (a later
 *                          modification time, as a rewrite gives) or copy
 *                          (another inode, as a replacement gives)
 *   HELPER_TEMP_ERRNO=N    every exclusive open of a name ending in "~" and
 *                          every link made at such a name fails with errno
 *                          N: EEXIST as if each temporary name were taken,
 *                          EPERM as in a directory that refuses, which
 *                          refuses unnamed files (O_TMPFILE) as well
 *   HELPER_NO_TMPFILE=1    every O_TMPFILE open fails with EOPNOTSUPP, as on
 *                          a file system without unnamed files
 *   HELPER_NO_ENTROPY=1    getrandom() has nothing to give yet, as early at
 *                          boot (EAGAIN)
 *   HELPER_FLOCK_ERRNO=N   every flock() fails with errno N: EWOULDBLOCK as
 *                          if someone held every lock, ENOLCK as on a file
 *                          system without locks
 *   HELPER_RENAME_ERRNO=N  every rename() fails with errno N, renaming nothing
 *   HELPER_RENAME_SIGNAL=N rename(), and renameat2(), first raise signal N:
 *                          SIGKILL as a writer killed just before it,
 *                          SIGSTOP as one held there until SIGCONT
 * "register" takes HELPER_UNLINK_ERRNO too, for the exit handler's unlink(),
 * and HELPER_SWAP, for the exit handler's look; "pidfh" takes
 * HELPER_RENAME_SIGNAL, HELPER_FLOCK_ERRNO, HELPER_SWAP and
 * HELPER_VANISH_OPENED for its open.
 * Faults and checks that every command makes:
 *   HELPER_SWAP_TEMP=KIND  the first openat() of a name ending in "~" first
 *                          puts a KIND (as HELPER_SWAP) in its place, as
 *                          another process may between the reclaim's look
 *                          at a leftover and its open
 *   HELPER_ZERO_RANDOM=N   the first N getrandom() calls give zero bytes, as
 *                          an entropy source that repeats itself
 *   HELPER_LOCK_ERRNO=N    every flock() fails with errno N: ENOLCK as on a
 *                          network file system without its lock service
 *   HELPER_LOCK_SIGNAL=N   the first flock() first raises signal N: SIGSTOP
 *                          holds the helper between an open and its lock
 *   HELPER_CLOEXEC=1       an open() or openat() without O_CLOEXEC prints
 *                          "no O_CLOEXEC: PATH" and ends the helper with 99
 *   HELPER_FDS=1           "write" and "pidfh" end their report with
 *                          "fds=+N", the descriptors the command left open
 * After the write, the soft file size limit is lifted to the hard one, so
 * that what the process writes at its exit is written.
 *
 * A NAME of "-" stands for a null name. Written in C99 against the public
 * header, so it also shows the header serves a C program. Built with
 * HELPER_OWN_ISSUID it defines an issuid() of its own that always answers 0,
 * as a program may, to show that the library does not ask it.
 */
#define _GNU_SOURCE
#include "vornutil.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#if defined(VORNUTIL_COVERAGE)
/* Ends that skip the exit handlers write no coverage counters unless told. */
void __gcov_dump(void);
#define FLUSH_COVERAGE() __gcov_dump()
#else
#define FLUSH_COVERAGE() ((void)0)
#endif

#if defined(HELPER_OWN_ISSUID)
int issuid(void)
{
    return 0;
}
#endif

#if defined(__GLIBC__)
/* Counts exit-handler registrations: glibc's atexit() is a static wrapper
 * around __cxa_atexit(), which this definition interposes. */
static int registrations;

int __cxa_atexit(void (*fn)(void *), void *arg, void *dso)
{
    typedef int (*real_fn)(void (*)(void *), void *, void *);
    static real_fn real;
    if (real == NULL)
        *(void **)&real = dlsym(RTLD_NEXT, "__cxa_atexit");
    ++registrations;
    return real(fn, arg, dso);
}
#define COUNTS_REGISTRATIONS 1
#else
#define COUNTS_REGISTRATIONS 0
static int registrations;
#endif

/* LeakSanitizer cannot inspect a process that is not dumpable, as a
 * set-user-ID one is: skip its check there and keep it everywhere else. */
int __lsan_is_turned_off(void);
int __lsan_is_turned_off(void)
{
    return issuid();
}

/* Definitions of system calls that the library's calls reach too, to make
 * faults for real (see above). */
static int write_ok, write_max, no_entropy;
static const char *swap_kind;
static int close_errno, write_errno, unlink_errno, vanish, temp_errno, no_tmpfile, rename_signal;
static int rename_errno, write_signal, flock_errno, create_errno, vanish_opened;
static const char *recheck_kind, *recheck_path;
static const char *swap_temp_kind;
static int zero_random, lock_errno, lock_signal, need_cloexec;

static int is_temp_name(const char *path)
{
    size_t len = strlen(path);
    return len != 0 && path[len - 1] == '~';
}

int close(int fd)
{
    long rc = syscall(SYS_close, fd);
    if (rc == 0 && close_errno != 0) {
        errno = close_errno;
        close_errno = 0;
        return -1;
    }
    return (int)rc;
}

/* Both write() and pwrite() at an offset, as the library may use either. */
static ssize_t faulty_write(int fd, const void *buf, size_t len, off_t offset, int at)
{
    ssize_t n;
    if (fd <= STDERR_FILENO)
        return syscall(SYS_write, fd, buf, len);
    if (write_errno != 0 && write_ok <= 0) {
        errno = write_errno;
        return -1;
    }
    if (write_max > 0 && len > (size_t)write_max)
        len = (size_t)write_max;
    if (at) {
        /* The C library's own, which passes the 64-bit offset as each
         * system's calling convention wants (aligned register pairs on
         * 32-bit ARM). */
        typedef ssize_t (*pwrite_fn)(int, const void *, size_t, off_t);
        static pwrite_fn real;
        if (real == NULL)
            *(void **)&real = dlsym(RTLD_NEXT, "pwrite64");
        n = real(fd, buf, len, offset);
    } else {
        n = syscall(SYS_write, fd, buf, len);
    }
    if (n > 0)
        write_ok -= (int)n;
    if (n > 0 && write_signal != 0) {
        FLUSH_COVERAGE();
        raise(write_signal);
    }
    return n;
}

ssize_t write(int fd, const void *buf, size_t len)
{
    return faulty_write(fd, buf, len, 0, 0);
}

/* With 64-bit offsets this defines pwrite64(), which the library calls. */
ssize_t pwrite(int fd, const void *buf, size_t len, off_t offset)
{
    return faulty_write(fd, buf, len, offset, 1);
}

int unlink(const char *path)
{
    if (unlink_errno != 0) {
        errno = unlink_errno;
        return -1;
    }
    return (int)syscall(SYS_unlinkat, AT_FDCWD, path, 0);
}

/* Puts a new file at path holding what the file there holds: made beside
 * it and renamed over it, so that it never takes the old one's inode. */
static void swap_in_copy(const char *path)
{
    char held[64], beside[4096 + 8];
    long n = 0;
    long fd = syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC, 0);
    if (fd >= 0) {
        n = syscall(SYS_read, fd, held, sizeof held);
        syscall(SYS_close, fd);
    }
    snprintf(beside, sizeof beside, "%s.swap", path);
    fd = syscall(SYS_openat, AT_FDCWD, beside, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (n > 0)
        syscall(SYS_write, fd, held, n);
    syscall(SYS_close, fd);
    syscall(SYS_renameat2, AT_FDCWD, beside, AT_FDCWD, path, 0);
}

/* Puts a thing of the kind that HELPER_SWAP names at path in dirfd: a FIFO,
 * one read from (fifo-reader), or a device. */
static void swap_in_at(const char *kind, int dirfd, const char *path)
{
    syscall(SYS_unlinkat, dirfd, path, 0);
    if (strcmp(kind, "device") == 0) {
        mknodat(dirfd, path, S_IFCHR | 0666, makedev(1, 3));
        return;
    }
    mkfifoat(dirfd, path, 0644);
    /* Held open, and so reading, until the helper exits. */
    if (strcmp(kind, "fifo-reader") == 0)
        (void)syscall(SYS_openat, dirfd, path, O_RDONLY | O_NONBLOCK, 0);
}

/* Puts a thing of the kind HELPER_SWAP names at path. */
static void swap_in(const char *path)
{
    if (strcmp(swap_kind, "copy") == 0 || strcmp(swap_kind, "copies") == 0) {
        swap_in_copy(path);
        return;
    }
    if (strcmp(swap_kind, "gone") == 0) {
        syscall(SYS_unlinkat, AT_FDCWD, path, 0);
        return;
    }
    swap_in_at(swap_kind, AT_FDCWD, path);
}

int lstat(const char *path, struct stat *st)
{
    int rc;
    if (vanish) {
        vanish = 0;
        syscall(SYS_unlinkat, AT_FDCWD, path, 0);
    }
    rc = fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
    if (swap_kind != NULL) {
        swap_in(path);
        if (strcmp(swap_kind, "copies") != 0)
            swap_kind = NULL;
    }
    return rc;
}

/* With HELPER_CLOEXEC, an open of path without O_CLOEXEC ends the helper. */
static void require_cloexec(const char *path, int flags)
{
    if (need_cloexec && (flags & O_CLOEXEC) == 0) {
        printf("no O_CLOEXEC: %s\n", path);
        fflush(stdout);
        FLUSH_COVERAGE();
        _exit(99);
    }
}

int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = (mode_t)va_arg(ap, int);
        va_end(ap);
    }
    require_cloexec(path, flags);
    if (temp_errno && (flags & O_EXCL) != 0 && is_temp_name(path)) {
        errno = temp_errno;
        return -1;
    }
    if (create_errno && (flags & O_EXCL) != 0 && !is_temp_name(path)) {
        errno = create_errno;
        return -1;
    }
    if ((flags & O_TMPFILE) == O_TMPFILE && (no_tmpfile || temp_errno == EPERM)) {
        errno = no_tmpfile ? EOPNOTSUPP : EPERM;
        return -1;
    }
    long fd = syscall(SYS_openat, AT_FDCWD, path, flags, mode);
    if (fd >= 0 && vanish_opened && (flags & O_CREAT) == 0) {
        vanish_opened = 0;
        syscall(SYS_unlinkat, AT_FDCWD, path, 0);
    }
    return (int)fd;
}

int openat(int dirfd, const char *path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = (mode_t)va_arg(ap, int);
        va_end(ap);
    }
    require_cloexec(path, flags);
    if (swap_temp_kind != NULL && is_temp_name(path)) {
        swap_in_at(swap_temp_kind, dirfd, path);
        swap_temp_kind = NULL;
    }
    return (int)syscall(SYS_openat, dirfd, path, flags, mode);
}

int flock(int fd, int operation)
{
    if (lock_signal != 0) {
        int sig = lock_signal;
        lock_signal = 0;
        FLUSH_COVERAGE();
        raise(sig);
    }
    if (lock_errno != 0 || flock_errno != 0) {
        errno = lock_errno != 0 ? lock_errno : flock_errno;
        return -1;
    }
    return (int)syscall(SYS_flock, fd, operation);
}

int linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags)
{
    if (temp_errno && is_temp_name(newpath)) {
        errno = temp_errno;
        return -1;
    }
    return (int)syscall(SYS_linkat, olddirfd, oldpath, newdirfd, newpath, flags);
}

ssize_t getrandom(void *buf, size_t len, unsigned int flags)
{
    if (no_entropy) {
        errno = EAGAIN;
        return -1;
    }
    if (zero_random > 0) {
        --zero_random;
        memset(buf, 0, len);
        return (ssize_t)len;
    }
    return syscall(SYS_getrandom, buf, len, flags);
}

int rename(const char *from, const char *to)
{
    if (rename_signal != 0) {
        FLUSH_COVERAGE();
        raise(rename_signal);
    }
    if (rename_errno != 0) {
        errno = rename_errno;
        return -1;
    }
    return (int)syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0);
}

int renameat2(int olddirfd, const char *from, int newdirfd, const char *to, unsigned int flags)
{
    if (rename_signal != 0) {
        FLUSH_COVERAGE();
        raise(rename_signal);
    }
    return (int)syscall(SYS_renameat2, olddirfd, from, newdirfd, to, flags);
}

int poll(struct pollfd *fds, nfds_t n, int timeout)
{
    if (recheck_kind != NULL && strcmp(recheck_kind, "touch") == 0) {
        struct timespec later[2];
        clock_gettime(CLOCK_REALTIME, &later[0]);
        later[1] = later[0];
        later[1].tv_sec += 1 + (later[1].tv_nsec & 7);
        utimensat(AT_FDCWD, recheck_path, later, 0);
    } else if (recheck_kind != NULL && strcmp(recheck_kind, "copy") == 0) {
        swap_in_copy(recheck_path);
    }
    return (int)syscall(SYS_ppoll, fds, n,
                        timeout < 0 ? NULL
                                    : &(struct timespec){timeout / 1000, timeout % 1000 * 1000000L},
                        NULL, (size_t)8);
}

static int env_int(const char *name)
{
    const char *value = getenv(name);
    return value != NULL ? atoi(value) : 0;
}

static void lift_file_size_limit(void)
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_FSIZE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
}

static const char *name_arg(const char *arg)
{
    return strcmp(arg, "-") == 0 ? NULL : arg;
}

static int do_write(const char *name)
{
    char *path;
    close_errno = env_int("HELPER_CLOSE_ERRNO");
    write_errno = env_int("HELPER_WRITE_ERRNO");
    write_ok = env_int("HELPER_WRITE_OK");
    write_max = env_int("HELPER_WRITE_MAX");
    unlink_errno = env_int("HELPER_UNLINK_ERRNO");
    vanish = env_int("HELPER_VANISH");
    temp_errno = env_int("HELPER_TEMP_ERRNO");
    no_tmpfile = env_int("HELPER_NO_TMPFILE");
    rename_signal = env_int("HELPER_RENAME_SIGNAL");
    rename_errno = env_int("HELPER_RENAME_ERRNO");
    no_entropy = env_int("HELPER_NO_ENTROPY");
    swap_kind = getenv("HELPER_SWAP");
    write_signal = env_int("HELPER_WRITE_SIGNAL");
    flock_errno = env_int("HELPER_FLOCK_ERRNO");
    create_errno = env_int("HELPER_CREATE_ERRNO");
    vanish_opened = env_int("HELPER_VANISH_OPENED");
    path = ov_pid_file_write(name_arg(name));
    int err = errno;
    write_errno = unlink_errno = write_max = write_signal = flock_errno = 0;
    lift_file_size_limit();
    /* Nonzero is all that issuid() promises. */
    printf("issuid=%d\n", issuid() != 0);
    if (path == NULL) {
        printf("path=(none) errno=%d\n", err);
        return 0;
    }
    printf("path=%s\n", path);
    FILE *f = fopen(path, "r");
    char content[64] = "";
    if (f != NULL) {
        size_t n = fread(content, 1, sizeof content - 1, f);
        content[n] = '\0';
        fclose(f);
    }
    printf("content=%s", content);
    free(path);
    return 0;
}

static int do_register(int argc, char **argv)
{
    const char *mode = argv[0];
    int i;
    int before = registrations;
    unlink_errno = env_int("HELPER_UNLINK_ERRNO");
    for (i = 1; i < argc; ++i)
        ov_pidfile(name_arg(argv[i]));
    /* For the exit handler's look, not the write's. */
    swap_kind = getenv("HELPER_SWAP");
    /* Where it cannot count them, it says so, and the tests know. */
    if (COUNTS_REGISTRATIONS)
        printf("registrations=%d\n", registrations - before);
    else
        printf("registrations=uncounted\n");
    fflush(stdout);
    if (strcmp(mode, "_exit") == 0 || strcmp(mode, "kill") == 0 || strcmp(mode, "term") == 0)
        FLUSH_COVERAGE();
    if (strcmp(mode, "exit") == 0)
        exit(0);
    if (strcmp(mode, "return") == 0)
        return 0;
    if (strcmp(mode, "_exit") == 0)
        _exit(0);
    if (strcmp(mode, "kill") == 0)
        raise(SIGKILL);
    if (strcmp(mode, "term") == 0)
        raise(SIGTERM);
    fprintf(stderr, "unknown mode %s\n", mode);
    return 2;
}

static void report_errno(void)
{
    printf("errno=%d\n", errno);
}

static int do_errno(const char *name, const char *path)
{
    /* Runs after the library's handler, which is registered later. */
    atexit(report_errno);
    ov_pidfile(name);
    if (unlink(path) != 0)
        return 1;
    errno = EDOM;
    exit(0);
}

static int unlink_self(void)
{
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return -1;
    exe[n] = '\0';
    return unlink(exe);
}

static int do_fork(const char *name, const char *path, const char *other, const char *other_path)
{
    int status[2] = {-1, -1};
    int i;
    ov_pidfile(name);
    fflush(stdout);
    for (i = 0; i < 2; ++i) {
        pid_t pid = fork();
        if (pid < 0)
            return 1;
        if (pid == 0) {
            /* Looked at before its exit, which would remove what it wrote. */
            if (i == 1) {
                ov_pidfile(other);
                exit(access(other_path, F_OK) == 0 ? 3 : 0);
            }
            exit(0);
        }
        if (waitpid(pid, &status[i], 0) != pid)
            return 1;
    }
    printf("children=%d,%d own=%d other=%d\n", status[0], status[1], access(path, F_OK) == 0,
           access(other_path, F_OK) == 0);
    exit(0);
}

static int do_pidfh(const char *name, const char *end)
{
    pid_t other = -1;
    struct ov_pidfh *fh;
    int rc;
    /* The open's own faults; those of the write and the end come after it. */
    vanish = env_int("HELPER_VANISH");
    rename_errno = env_int("HELPER_RENAME_ERRNO");
    rename_signal = env_int("HELPER_RENAME_SIGNAL");
    flock_errno = env_int("HELPER_FLOCK_ERRNO");
    swap_kind = getenv("HELPER_SWAP");
    vanish_opened = env_int("HELPER_VANISH_OPENED");
    fh = ov_pidfh_open(name_arg(name), &other);
    if (fh == NULL) {
        printf("open=%d other=%ld\n", errno, (long)other);
        return 0;
    }
    rename_errno = rename_signal = flock_errno = vanish_opened = 0;
    swap_kind = NULL;
    close_errno = env_int("HELPER_CLOSE_ERRNO");
    write_errno = env_int("HELPER_WRITE_ERRNO");
    unlink_errno = env_int("HELPER_UNLINK_ERRNO");
    rc = ov_pidfh_write(fh);
    printf("write=%d errno=%d\n", rc, rc == 0 ? 0 : errno);
    errno = 0;
    rc = strcmp(end, "remove") == 0 ? ov_pidfh_remove(fh) : ov_pidfh_close(fh);
    printf("%s=%d errno=%d\n", end, rc, rc == 0 ? 0 : errno);
    return 0;
}

static int do_signal(const char *path, const char *sig)
{
    pid_t pid = -1;
    int rc;
    swap_kind = getenv("HELPER_SWAP");
    recheck_kind = getenv("HELPER_RECHECK");
    recheck_path = path;
    rc = ov_pidfile_signal_path(path, atoi(sig), &pid);
    swap_kind = recheck_kind = NULL;
    printf("signal=%d errno=%d pid=%ld\n", rc, rc == 0 ? 0 : errno, (long)pid);
    return 0;
}

/* Marks the start of a step in a system call trace with its label, the
 * first len bytes of label: a write to no descriptor at all. */
static void mark(const char *label, size_t len)
{
    (void)syscall(SYS_write, -1, label, len);
}

static int do_trace(const char *name, int argc, char **argv)
{
    char *path = NULL;
    struct ov_pidfh *fh = NULL;
    int failed = 0;
    int i;
    /* The heap is set up before the marks. */
    char *volatile warm = malloc(64);
    free(warm);
    for (i = 0; i < argc; ++i) {
        const char *eq = strchr(argv[i], '=');
        const char *step = eq != NULL ? eq + 1 : argv[i];
        mark(argv[i], eq != NULL ? (size_t)(eq - argv[i]) : strlen(argv[i]));
        if (strcmp(step, "write") == 0) {
            char *again = ov_pid_file_write(name);
            failed |= again == NULL;
            if (again != NULL) {
                free(path);
                path = again;
            }
        } else if (strcmp(step, "delete") == 0) {
            ov_pid_file_delete(&path);
        } else if (strcmp(step, "register") == 0) {
            ov_pidfile(name);
        } else if (strcmp(step, "open") == 0) {
            fh = ov_pidfh_open(name, NULL);
            failed |= fh == NULL;
        } else if (strcmp(step, "hwrite") == 0) {
            failed |= ov_pidfh_write(fh) != 0;
        } else if (strcmp(step, "remove") == 0) {
            failed |= ov_pidfh_remove(fh) != 0;
            fh = NULL;
        } else {
            fprintf(stderr, "unknown step %s\n", step);
            return 2;
        }
    }
    mark("exit", 4);
    free(path);
    return failed;
}

/* How many descriptors the process has open. */
static int open_fds(void)
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == NULL)
        return -1;
    while (readdir(d) != NULL)
        ++n;
    closedir(d);
    return n;
}

/* Ends the report of a command that returned rc with the descriptors it
 * left open, counted against before (-1: not asked). */
static int report_fds(int before, int rc)
{
    if (before >= 0)
        printf("fds=+%d\n", open_fds() - before);
    return rc;
}

int main(int argc, char **argv)
{
    int fds = -1;
    swap_temp_kind = getenv("HELPER_SWAP_TEMP");
    zero_random = env_int("HELPER_ZERO_RANDOM");
    lock_errno = env_int("HELPER_LOCK_ERRNO");
    lock_signal = env_int("HELPER_LOCK_SIGNAL");
    need_cloexec = env_int("HELPER_CLOEXEC");
    if (env_int("HELPER_FDS"))
        fds = open_fds();
    if (argc >= 2 && strcmp(argv[1], "unlink-self") == 0) {
        if (unlink_self() != 0) {
            perror("unlink-self");
            return 3;
        }
        argv[1] = argv[0];
        --argc;
        ++argv;
    }
    if (argc >= 4 && strcmp(argv[1], "errno") == 0)
        return do_errno(argv[2], argv[3]);
    if (argc >= 3 && strcmp(argv[1], "write") == 0)
        return report_fds(fds, do_write(argv[2]));
    if (argc >= 3 && strcmp(argv[1], "register") == 0)
        return do_register(argc - 2, argv + 2);
    if (argc >= 6 && strcmp(argv[1], "fork") == 0)
        return do_fork(argv[2], argv[3], argv[4], argv[5]);
    if (argc >= 4 && strcmp(argv[1], "pidfh") == 0)
        return report_fds(fds, do_pidfh(argv[2], argv[3]));
    if (argc >= 3 && strcmp(argv[1], "trace") == 0)
        return do_trace(argv[2], argc - 3, argv + 3);
    if (argc >= 4 && strcmp(argv[1], "signal") == 0)
        return do_signal(argv[2], argv[3]);
    fprintf(stderr,
            "usage: %s [unlink-self] write NAME | register MODE NAME... | errno NAME |"
            " fork NAME PATH OTHER OTHER_PATH | pidfh NAME END | trace NAME LABEL=STEP... |"
            " signal PATH SIG\n",
            argv[0]);
    return 2;
}
