// SPDX-License-Identifier: BSD-2-Clause
// C++ convenience over <vornutil.h>: owners of a PID file path and of a PID
// file handle that remove the file when they go. Header-only, C++11 or later; the C header stays
// the interface.
#ifndef VORNUTIL_HPP
#define VORNUTIL_HPP

#if !defined(__cplusplus) || __cplusplus < 201103L
#error "vornutil.hpp needs C++11 or later; vornutil.h serves C and older C++"
#else

#include "vornutil.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace vornutil {

namespace detail {

// A process, known by its ID and its PID namespace (where /proc tells it):
// the ID alone repeats in another namespace.
struct process {
    pid_t pid = 0;
    dev_t ns_dev = 0;
    ino_t ns_ino = 0;

    static process self() noexcept
    {
        process p;
        p.pid = getpid();
        struct stat st;
        if (::stat("/proc/self/ns/pid", &st) == 0) {
            p.ns_dev = st.st_dev;
            p.ns_ino = st.st_ino;
        }
        return p;
    }
    bool operator==(const process &o) const noexcept
    {
        return pid == o.pid && ns_dev == o.ns_dev && ns_ino == o.ns_ino;
    }
};

} // namespace detail

// Owns a path from ov_pid_file_write(): move-only, and removes the file and
// releases the path when destroyed, unless release() handed it on. Only the
// process that made or adopted it removes the file, known by its ID and its
// PID namespace, and only while the path still names the file it adopted:
// in a forked child, in a child in another PID namespace, or after a newer
// instance replaced the file, it releases the path and leaves the file.
class pid_file {
  public:
    pid_file() noexcept = default;
    // Adopts path, which must come from ov_pid_file_write() or be null.
    explicit pid_file(char *path) noexcept { adopt(path); }
    ~pid_file() { reset(); }

    pid_file(pid_file &&other) noexcept : owner_(other.owner_) { path_ = other.release(); }
    pid_file &operator=(pid_file &&other) noexcept
    {
        if (this != &other) {
            identity owner = other.owner_;
            reset(other.release());
            owner_ = owner;
        }
        return *this;
    }
    pid_file(const pid_file &) = delete;
    pid_file &operator=(const pid_file &) = delete;

    // Writes the PID file named after name; holds no path on failure, with
    // errno telling why.
    static pid_file write(const char *name) noexcept { return pid_file(ov_pid_file_write(name)); }

    // Whether it holds a path.
    explicit operator bool() const noexcept { return path_ != nullptr; }
    // The path held, or null.
    const char *path() const noexcept { return path_; }

    // Hands the path to the caller, who releases it with ov_pid_file_delete()
    // or free(); the file stays.
    char *release() noexcept
    {
        char *p = path_;
        path_ = nullptr;
        owner_ = identity();
        return p;
    }
    // Removes the file held, if any and if it is still the file this
    // process made or adopted, and adopts path. Keeps errno.
    void reset(char *path = nullptr) noexcept
    {
        const int saved = errno;
        if (path_ != nullptr && owner_ == identity::of_process(path_)) {
            ov_pid_file_delete(&path_);
        } else {
            free(path_);
        }
        adopt(path);
        errno = saved;
    }

  private:
    // A process and the file it holds, by device and inode.
    struct identity {
        detail::process proc;
        dev_t file_dev = 0;
        ino_t file_ino = 0;

        // This process, and the file that path names now, if any.
        static identity of_process(const char *path) noexcept
        {
            identity id;
            id.proc = detail::process::self();
            int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            struct stat st;
            if (fd >= 0) {
                if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                    id.file_dev = st.st_dev;
                    id.file_ino = st.st_ino;
                }
                (void)::close(fd);
            }
            return id;
        }
        bool operator==(const identity &o) const noexcept
        {
            return proc == o.proc && file_dev == o.file_dev && file_ino == o.file_ino &&
                   file_ino != 0;
        }
    };

    void adopt(char *path) noexcept
    {
        const int saved = errno;
        path_ = path;
        owner_ = path != nullptr ? identity::of_process(path) : identity();
        errno = saved;
    }

    char *path_ = nullptr;
    identity owner_;
};

// Owns a handle from ov_pidfh_open(): move-only; when destroyed, removes
// the file in the process that opened or adopted it (known by its ID and
// its PID namespace) and only closes the handle in any other, such as a
// forked child, so that the daemon's file and lock stay.
class pid_file_handle {
  public:
    pid_file_handle() noexcept = default;
    // Adopts fh, which must come from ov_pidfh_open() or be null.
    explicit pid_file_handle(ov_pidfh *fh) noexcept { adopt(fh); }
    ~pid_file_handle() { reset(); }

    pid_file_handle(pid_file_handle &&other) noexcept : owner_(other.owner_)
    {
        fh_ = other.release();
    }
    pid_file_handle &operator=(pid_file_handle &&other) noexcept
    {
        if (this != &other) {
            detail::process owner = other.owner_;
            reset(other.release());
            owner_ = owner;
        }
        return *this;
    }
    pid_file_handle(const pid_file_handle &) = delete;
    pid_file_handle &operator=(const pid_file_handle &) = delete;

    // Opens and locks the PID file named after name; holds nothing on
    // failure, with errno telling why (EEXIST: *otherpid holds it).
    static pid_file_handle open(const char *name, pid_t *otherpid = nullptr) noexcept
    {
        return pid_file_handle(ov_pidfh_open(name, otherpid));
    }

    // Writes this process's ID into the file: 0, or -1 with errno set.
    int write() noexcept
    {
        if (fh_ == nullptr) {
            errno = EINVAL;
            return -1;
        }
        return ov_pidfh_write(fh_);
    }
    // The handle's descriptor, or -1.
    int fileno() const noexcept { return fh_ != nullptr ? ov_pidfh_fileno(fh_) : -1; }
    explicit operator bool() const noexcept { return fh_ != nullptr; }
    ov_pidfh *get() const noexcept { return fh_; }

    // Hands the handle to the caller, who closes or removes it.
    ov_pidfh *release() noexcept
    {
        ov_pidfh *fh = fh_;
        fh_ = nullptr;
        owner_ = detail::process();
        return fh;
    }
    // Removes the file and closes the handle in the process that opened it,
    // closes it alone elsewhere, and adopts fh. Keeps errno.
    void reset(ov_pidfh *fh = nullptr) noexcept
    {
        const int saved = errno;
        if (fh_ != nullptr) {
            if (owner_ == detail::process::self())
                (void)ov_pidfh_remove(fh_);
            else
                (void)ov_pidfh_close(fh_);
        }
        adopt(fh);
        errno = saved;
    }

  private:
    void adopt(ov_pidfh *fh) noexcept
    {
        const int saved = errno;
        fh_ = fh;
        owner_ = fh != nullptr ? detail::process::self() : detail::process();
        errno = saved;
    }

    ov_pidfh *fh_ = nullptr;
    detail::process owner_;
};

} // namespace vornutil

#endif /* C++11 */

#endif
