// SPDX-License-Identifier: BSD-2-Clause
// C++ convenience over <vornutil.h>: owners of a PID file path and of a PID
// file handle that remove the file when they go, by the library's own rules.
// Header-only, C++11 or later; the C header stays the interface.
#ifndef VORNUTIL_HPP
#define VORNUTIL_HPP

#if !defined(__cplusplus) || __cplusplus < 201103L
#error "vornutil.hpp needs C++11 or later; vornutil.h serves C and older C++"
#else

#include "vornutil.h"

#include <errno.h>

namespace vornutil {

// Owns a path from ov_pid_file_write(): move-only, and hands it to
// ov_pid_file_delete() when destroyed, unless release() handed it on. The
// library then removes the file only in the process that wrote it, and only
// while the path still names the very file written: in a forked child, or
// after a newer instance replaced the file, the path is released and the
// file left.
class pid_file {
  public:
    pid_file() noexcept = default;
    // Adopts path, which must come from ov_pid_file_write() or be null.
    explicit pid_file(char *path) noexcept : path_(path) {}
    ~pid_file() { reset(); }

    pid_file(pid_file &&other) noexcept : path_(other.release()) {}
    pid_file &operator=(pid_file &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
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
        return p;
    }
    // Removes the file held, as ov_pid_file_delete() does, and adopts path.
    // Keeps errno.
    void reset(char *path = nullptr) noexcept
    {
        const int saved = errno;
        ov_pid_file_delete(&path_);
        path_ = path;
        errno = saved;
    }

  private:
    char *path_ = nullptr;
};

// Owns a handle from ov_pidfh_open() or ov_pidfh_open_path(): move-only;
// when destroyed, hands it to ov_pidfh_remove(), which removes the file only
// in the process it belongs to (the opener, then whoever wrote the ID) and
// only closes the handle in any other, such as the starter a daemon forked
// away from.
class pid_file_handle {
  public:
    pid_file_handle() noexcept = default;
    // Adopts fh, which must come from an open or be null.
    explicit pid_file_handle(ov_pidfh *fh) noexcept : fh_(fh) {}
    ~pid_file_handle() { reset(); }

    pid_file_handle(pid_file_handle &&other) noexcept : fh_(other.release()) {}
    pid_file_handle &operator=(pid_file_handle &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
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

    // Opens and locks the caller's own path, as given, made with mode less
    // the umask; likewise.
    static pid_file_handle open_path(const char *path, mode_t mode,
                                     pid_t *otherpid = nullptr) noexcept
    {
        return pid_file_handle(ov_pidfh_open_path(path, mode, otherpid));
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
    // The held file's path, for messages, or null.
    const char *path() const noexcept { return fh_ != nullptr ? ov_pidfh_path(fh_) : nullptr; }
    explicit operator bool() const noexcept { return fh_ != nullptr; }
    ov_pidfh *get() const noexcept { return fh_; }

    // Hands the handle to the caller, who closes or removes it.
    ov_pidfh *release() noexcept
    {
        ov_pidfh *fh = fh_;
        fh_ = nullptr;
        return fh;
    }
    // Removes the file and closes the handle, as ov_pidfh_remove() does, and
    // adopts fh. Keeps errno.
    void reset(ov_pidfh *fh = nullptr) noexcept
    {
        const int saved = errno;
        if (fh_ != nullptr)
            (void)ov_pidfh_remove(fh_);
        fh_ = fh;
        errno = saved;
    }

  private:
    ov_pidfh *fh_ = nullptr;
};

} // namespace vornutil

#endif /* C++11 */

#endif
