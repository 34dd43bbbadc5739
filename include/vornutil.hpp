// SPDX-License-Identifier: BSD-2-Clause
// C++ convenience over <vornutil.h>: an owner of a PID file path that removes
// the file when it goes. Header-only, C++17; the C header stays the interface.
#ifndef VORNUTIL_HPP
#define VORNUTIL_HPP

#include "vornutil.h"

namespace vornutil {

// Owns a path from ov_pid_file_write(): move-only, and removes the file and
// releases the path when destroyed, unless release() handed it on.
class pid_file {
  public:
    pid_file() noexcept = default;
    // Adopts path, which must come from ov_pid_file_write() or be null.
    explicit pid_file(char *path) noexcept : path_(path) {}
    ~pid_file() { ov_pid_file_delete(&path_); }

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
    // Removes the file held, if any, and adopts path.
    void reset(char *path = nullptr) noexcept
    {
        ov_pid_file_delete(&path_);
        path_ = path;
    }

  private:
    char *path_ = nullptr;
};

} // namespace vornutil

#endif
