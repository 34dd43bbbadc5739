// SPDX-License-Identifier: BSD-2-Clause
// C++ convenience over <vornutil.h>: an owner of a PID file path that removes
// the file when it goes. Header-only, C++11 or later; the C header stays the
// interface.
#ifndef VORNUTIL_HPP
#define VORNUTIL_HPP

#include "vornutil.h"

#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

namespace vornutil {

// Owns a path from ov_pid_file_write(): move-only, and removes the file and
// releases the path when destroyed, unless release() handed it on. Only the
// process that made or adopted it removes the file: in a forked child it
// releases the path and leaves the file.
class pid_file {
  public:
    pid_file() noexcept = default;
    // Adopts path, which must come from ov_pid_file_write() or be null.
    explicit pid_file(char *path) noexcept : path_(path), owner_(path != nullptr ? getpid() : 0) {}
    ~pid_file() { reset(); }

    pid_file(pid_file &&other) noexcept : owner_(other.owner_) { path_ = other.release(); }
    pid_file &operator=(pid_file &&other) noexcept
    {
        if (this != &other) {
            pid_t owner = other.owner_;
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
        owner_ = 0;
        return p;
    }
    // Removes the file held, if any and if this process made or adopted it,
    // and adopts path.
    void reset(char *path = nullptr) noexcept
    {
        if (path_ != nullptr && owner_ == getpid()) {
            ov_pid_file_delete(&path_);
        } else {
            free(path_);
        }
        path_ = path;
        owner_ = path != nullptr ? getpid() : 0;
    }

  private:
    char *path_ = nullptr;
    pid_t owner_ = 0;
};

} // namespace vornutil

#endif
