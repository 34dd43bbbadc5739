/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * vornutil: small utilities for Unix-like systems.
 *
 * The whole public interface of the library. It compiles as C89 and later
 * and as C++98 and later; every function has a plain C name and never throws.
 */
#ifndef VORNUTIL_H
#define VORNUTIL_H

#define VORNUTIL_VERSION_MAJOR 0
#define VORNUTIL_VERSION_MINOR 1
#define VORNUTIL_VERSION_PATCH 0

/* Marks what the library exports; a user may define it beforehand. */
#ifndef VORNUTIL_EXPORT
#if defined(__GNUC__) && __GNUC__ >= 4
#define VORNUTIL_EXPORT __attribute__((visibility("default")))
#else
#define VORNUTIL_EXPORT
#endif
#endif

#if defined(__cplusplus) && __cplusplus >= 201103L
#define VORNUTIL_NOEXCEPT noexcept
#elif defined(__cplusplus)
#define VORNUTIL_NOEXCEPT throw()
#else
#define VORNUTIL_NOEXCEPT
#endif

#if defined(__cplusplus)
extern "C" {
#endif

/*
 * Writes the PID file of the calling process and returns its newly allocated
 * path, which the caller releases with ov_pid_file_delete() or free().
 *
 * The path is the prefix, then progname, then ".pid", with nothing added in
 * between. The prefix is the environment variable VORN_PIDFILE_DIR, verbatim,
 * when it is set and issuid() is zero, and "/var/run/" otherwise. The file
 * holds the process ID in decimal and one line feed. A new file gets 0644
 * less the umask. Only a regular file with a single link is ever rewritten:
 * it is overwritten in place and cut to the new length, keeping its owner
 * and its mode less any group or world write permission. A link at the file
 * itself is never followed; links in the prefix are. Anything else at the
 * path is left as it was.
 *
 * On failure it returns NULL, leaves no file of its own and nothing
 * allocated behind, and errno tells why:
 *   EINVAL        progname is NULL
 *   ENOMEM        the path could not be allocated
 *   ENOENT, ENOTDIR, EACCES, EROFS, EISDIR, ENAMETOOLONG
 *                 the file could not be opened at that path
 *   ELOOP         the path names a symbolic link (EMLINK on FreeBSD, EFTYPE
 *                 on NetBSD: their open() with O_NOFOLLOW says so)
 *   ENXIO         the path names a FIFO, a device, a socket: no regular file
 *   EMLINK        the path names a file that has another name too
 *   EPERM         the file's group or world write permission, which must
 *                 go, belongs to another user to change
 *   EEXIST        the file at the path kept vanishing while being opened
 *   EFBIG, ENOSPC, EDQUOT, EIO
 *                 writing or closing the file failed; the file was removed
 */
VORNUTIL_EXPORT char *ov_pid_file_write(const char *progname) VORNUTIL_NOEXCEPT;

/*
 * Removes the file whose path *filename holds, releases the path and sets
 * *filename to NULL. Does nothing when filename or *filename is NULL, so a
 * second call on the same variable is harmless. A file that is already gone
 * is no error. Leaves errno as it found it.
 */
VORNUTIL_EXPORT void ov_pid_file_delete(char **filename) VORNUTIL_NOEXCEPT;

/*
 * Gives the process its PID file, once: the first call that succeeds writes
 * it as ov_pid_file_write() does, named after bname or, when bname is NULL,
 * after the program's short name, and has it removed when this process exits
 * normally (return from main or exit()), but not when a child forked from it
 * exits. Later calls change nothing. A call whose write fails registers
 * nothing, and the next call tries again. Reports nothing.
 *
 * A privileged process (issuid() nonzero) with a NULL bname is named after
 * its executable, not after argv[0], which its invoker chooses: on Linux the
 * last component of /proc/self/exe; when that cannot be read, nothing is
 * registered. A relative path is registered made absolute against the
 * working folder of the time, so a later chdir() changes nothing. Register
 * after fork() or daemon(): a child's own call writes nothing.
 *
 * Every call first hands bname, as given, to the platform's own pidfile()
 * where the system has one (the BSD libutil), which keeps its own rules; on
 * other systems, Linux included, that step does nothing. Where the system
 * has no /proc/self/exe, a privileged process keeps the short name.
 *
 * Not to be called from two threads at once.
 */
VORNUTIL_EXPORT void ov_pidfile(const char *bname) VORNUTIL_NOEXCEPT;

/*
 * Returns nonzero when the process runs with privileges its invoker lacks
 * (set-user-ID, set-group-ID, file capabilities), so that its environment
 * must not be trusted, and zero otherwise.
 */
VORNUTIL_EXPORT int issuid(void) VORNUTIL_NOEXCEPT;

#if defined(__cplusplus)
}
#endif

#endif /* VORNUTIL_H */
