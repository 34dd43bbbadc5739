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
#define VORNUTIL_VERSION_MINOR 3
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

#include <sys/types.h>

#if defined(__cplusplus)
extern "C" {
#endif

/*
 * Writes the PID file of the calling process: the prefix (VORN_PIDFILE_DIR,
 * ignored where issuid() is nonzero, else "/var/run/"), progname and ".pid",
 * holding the process ID in decimal and a line feed. An existing regular
 * file there is replaced whole, through a temporary name; where the
 * directory is not the caller's to change, the caller's own lone file is
 * rewritten in place instead; anything else there is refused. Returns the
 * newly allocated path, which the caller releases with ov_pid_file_delete()
 * or free(); on failure NULL with errno set, and nothing left behind.
 * See ov_pidfile(3).
 */
VORNUTIL_EXPORT char *ov_pid_file_write(const char *progname) VORNUTIL_NOEXCEPT;

/*
 * Removes the file whose path *filename holds, if it is still the file that
 * path's write made and this is the process that wrote it (a path of the
 * caller's own making is removed as it names the file); empties it instead
 * where the directory refuses. Releases the path and sets *filename to
 * NULL; does nothing when either is NULL. Keeps errno.
 * See ov_pidfile(3).
 */
VORNUTIL_EXPORT void ov_pid_file_delete(char **filename) VORNUTIL_NOEXCEPT;

/*
 * Gives the process its PID file once, as ov_pid_file_write() does, named
 * after bname or, when NULL, the program, and removes it when this process
 * exits normally, if it is still the very file written. A forked child, or
 * another process with the same ID in another PID namespace, never removes
 * it, and a forked child writes nothing. Reports nothing; not to be called
 * from two threads at once. See ov_pidfile(3).
 */
VORNUTIL_EXPORT void ov_pidfile(const char *bname) VORNUTIL_NOEXCEPT;

/*
 * The handle: one instance at a time. See ov_pidfh_open(3).
 *
 * ov_pidfh_open() takes the name as ov_pid_file_write() does, creates or
 * opens the file and holds an exclusive lock on it, which survives the fork
 * of daemon(3), without writing the ID yet. Returns the handle; NULL with
 * errno set on failure: EEXIST when another process holds the file, with
 * *otherpid (when not NULL) the holder's ID, or 0 if it has written none.
 * ov_pidfh_write() writes the caller's ID into the held file; again after a
 * later fork. ov_pidfh_close() closes the handle and leaves the file;
 * ov_pidfh_remove() removes the file, if it is still the one held, in the
 * process it belongs to (its opener until an ID is written, then the
 * writer), and closes the handle. ov_pidfh_fileno() gives its descriptor.
 * Each returns 0 (or the descriptor), or -1 with errno set (EBADF when the
 * handle's descriptor no longer holds its file); close and remove release
 * the handle either way.
 */
struct ov_pidfh;
VORNUTIL_EXPORT struct ov_pidfh *ov_pidfh_open(const char *name, pid_t *otherpid) VORNUTIL_NOEXCEPT;
/*
 * ov_pidfh_open_path() opens the caller's own path, as given (made absolute
 * when relative; no prefix, no ".pid", no environment), creating it with
 * mode less the umask: permission bits with the owner's read and write and
 * no group or other write, else EINVAL. ov_pidfh_path() gives the held
 * file's path, for messages, valid until the handle is released.
 */
VORNUTIL_EXPORT struct ov_pidfh *ov_pidfh_open_path(const char *path, mode_t mode,
                                                    pid_t *otherpid) VORNUTIL_NOEXCEPT;
VORNUTIL_EXPORT const char *ov_pidfh_path(const struct ov_pidfh *fh) VORNUTIL_NOEXCEPT;
VORNUTIL_EXPORT int ov_pidfh_write(struct ov_pidfh *fh) VORNUTIL_NOEXCEPT;
VORNUTIL_EXPORT int ov_pidfh_close(struct ov_pidfh *fh) VORNUTIL_NOEXCEPT;
VORNUTIL_EXPORT int ov_pidfh_remove(struct ov_pidfh *fh) VORNUTIL_NOEXCEPT;
VORNUTIL_EXPORT int ov_pidfh_fileno(const struct ov_pidfh *fh) VORNUTIL_NOEXCEPT;

/*
 * Whether the process that holds the PID file runs, and a signal to it and
 * to no other process: the holder of a handle's lock, or the live process
 * the file names that started no later than the file was last written. The
 * file is named as ov_pidfh_open() names it, or by its path. sig 0 only
 * asks. Returns 0 with *pid (when not NULL) the holder's ID; -1 with errno
 * set on failure: ESRCH when it does not run, with *pid the ID the file
 * names (0 if none); EPERM when the signal is refused, or the file is one
 * another user could have written. Never takes the file's lock where the
 * system shows who holds it. See ov_pidfile_signal(3).
 */
VORNUTIL_EXPORT int ov_pidfile_signal(const char *name, int sig, pid_t *pid) VORNUTIL_NOEXCEPT;
VORNUTIL_EXPORT int ov_pidfile_signal_path(const char *path, int sig, pid_t *pid) VORNUTIL_NOEXCEPT;

/*
 * Returns nonzero when the process runs with privileges its invoker lacks
 * (set-user-ID, set-group-ID, file capabilities), so that its environment
 * must not be trusted, and zero otherwise. See issuid(3).
 */
VORNUTIL_EXPORT int issuid(void) VORNUTIL_NOEXCEPT;

#if defined(__cplusplus)
}
#endif

#endif /* VORNUTIL_H */
