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

namespace owners {

// What each owner does with what it holds when it goes.
inline void delete_path(char *path) noexcept
{
    ov_pid_file_delete(&path);
}

inline void remove_handle(ov_pidfh *fh) noexcept
{
    (void)ov_pidfh_remove(fh);
}

// Owns one T: move-only, and hands it to Let_go when destroyed or reset,
// unless release() handed it on. Keeps errno.
template <typename T, void (*Let_go)(T *)> class unique_owner {
  public:
    unique_owner() noexcept = default;
    explicit unique_owner(T *p) noexcept : p_(p) {}
    ~unique_owner() { reset(); }

    unique_owner(unique_owner &&other) noexcept : p_(other.release()) {}
    unique_owner &operator=(unique_owner &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    unique_owner(const unique_owner &) = delete;
    unique_owner &operator=(const unique_owner &) = delete;

    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Hands what it holds to the caller.
    T *release() noexcept
    {
        T *p = p_;
        p_ = nullptr;
        return p;
    }
    // Lets go of what it holds, and adopts p.
    void reset(T *p = nullptr) noexcept
    {
        const int saved = errno;
        if (p_ != nullptr)
            Let_go(p_);
        p_ = p;
        errno = saved;
    }

  protected:
    T *p_ = nullptr;
};

} // namespace owners

// Owns a path from ov_pid_file_write() (or null), and hands it to
// ov_pid_file_delete() when it goes. The library then removes the file only
// in the process that wrote it, and only while the path still names the
// very file written: in a forked child, or after a newer instance replaced
// the file, the path is released and the file left. release() hands the
// path to the caller, who releases it with ov_pid_file_delete() or free().
class pid_file : public owners::unique_owner<char, owners::delete_path> {
  public:
    using unique_owner::unique_owner;

    // Writes the PID file named after name; holds no path on failure, with
    // errno telling why.
    static pid_file write(const char *name) noexcept { return pid_file(ov_pid_file_write(name)); }

    // The path held, or null.
    const char *path() const noexcept { return p_; }
};

// Owns a handle from ov_pidfh_open() or ov_pidfh_open_path() (or null), and hands it to
// ov_pidfh_remove() when it goes, which removes the file only in the
// process it belongs to (the opener until an ID is written, then the
// writer) and only closes the handle in any other, such as the starter a
// daemon forked away from. release() hands the handle to the caller, who
// closes or removes it.
class pid_file_handle : public owners::unique_owner<ov_pidfh, owners::remove_handle> {
  public:
    using unique_owner::unique_owner;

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
        if (p_ == nullptr) {
            errno = EINVAL;
            return -1;
        }
        return ov_pidfh_write(p_);
    }
    // The handle's descriptor, or -1.
    int fileno() const noexcept { return p_ != nullptr ? ov_pidfh_fileno(p_) : -1; }
    // The held file's path, for messages, or null.
    const char *path() const noexcept { return p_ != nullptr ? ov_pidfh_path(p_) : nullptr; }
    ov_pidfh *get() const noexcept { return p_; }
};

} // namespace vornutil

#endif /* C++11 */

#endif
