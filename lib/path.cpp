// SPDX-License-Identifier: BSD-2-Clause
// The path of a PID file: the prefix, chosen by privilege and environment,
// the name and ".pid", in one exact allocation; or the caller's own path,
// made absolute.
#include "internal.h"
#include "platform.h"

#include <stdlib.h>
#include <string.h>

namespace vornutil::detail {
namespace {

constexpr char default_dir[] = "/var/run/";
constexpr char suffix[] = ".pid";

const char *pidfile_dir(bool privileged) noexcept
{
    // A privileged process must not let its invoker choose where it writes.
    if (privileged)
        return default_dir;
    const char *dir = getenv("VORN_PIDFILE_DIR");
    return dir != nullptr ? dir : default_dir;
}

// The pieces of a path, joined in order.
struct path_parts {
    const char *base; // the working directory for a relative path, or null
    const char *dir;
    const char *name;
    const char *suffix;
};

// Joins parts in one exact allocation: the same bytes as "%s%s%s%s", with a
// "/" after the working directory unless it ends in one. Only the pieces
// that are there are joined. Returns null with errno set. The strings lie
// in one address space, so their lengths cannot add up to more than a
// size_t holds.
char *compose_path(const path_parts &parts) noexcept
{
    const size_t base_len = parts.base != nullptr ? strlen(parts.base) : 0;
    const size_t sep_len = base_len != 0 && parts.base[base_len - 1] != '/' ? 1 : 0;
    const size_t dir_len = strlen(parts.dir);
    const size_t name_len = strlen(parts.name);
    const size_t suffix_len = strlen(parts.suffix);
    char *path =
        static_cast<char *>(malloc(base_len + sep_len + dir_len + name_len + suffix_len + 1));
    if (path == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    char *end = path;
    if (base_len != 0) {
        memcpy(end, parts.base, base_len);
        end += base_len;
        if (sep_len != 0)
            *end++ = '/';
    }
    memcpy(end, parts.dir, dir_len);
    end += dir_len;
    memcpy(end, parts.name, name_len);
    end += name_len;
    memcpy(end, parts.suffix, suffix_len + 1);
    return path;
}

} // namespace

char *pid_file_path(const char *name, bool privileged, bool absolute) noexcept
{
    path_parts parts = {nullptr, pidfile_dir(privileged), name, suffix};
    char cwd[PATH_MAX];
    if (absolute && parts.dir[0] != '/' && (parts.dir[0] != '\0' || name[0] != '/')) {
        if (getcwd(cwd, sizeof cwd) == nullptr)
            return nullptr;
        parts.base = cwd;
    }
    return compose_path(parts);
}

// Nothing is added to the caller's own path, and nothing read for it: the
// working directory alone, for a relative path.
char *absolute_path(const char *path) noexcept
{
    path_parts parts = {nullptr, "", path, ""};
    char cwd[PATH_MAX];
    if (path[0] != '/') {
        if (getcwd(cwd, sizeof cwd) == nullptr)
            return nullptr;
        parts.base = cwd;
    }
    return compose_path(parts);
}

} // namespace vornutil::detail
