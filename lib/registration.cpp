// SPDX-License-Identifier: BSD-2-Clause
// The registration: ov_pidfile() writes the process's PID file once and has
// it removed at the registering process's normal exit, by the exit handler,
// and by no forked child, whose registration the fork handler drops.
#include "vornutil.h"

#include "internal.h"
#include "platform.h"

#include <pthread.h>
#include <stdlib.h>

namespace {

using vornutil::detail::errno_keeper;
using vornutil::detail::file_id;
using vornutil::detail::pid_text;

// The PID namespace of the process, where the system can tell it: the
// same ID in another namespace is another process.
struct namespace_id {
    bool known;
    file_id id;
};

namespace_id pid_namespace() noexcept
{
    namespace_id ns = {};
#if defined(__linux__)
    struct stat st;
    if (stat("/proc/self/ns/pid", &st) == 0) {
        ns.known = true;
        ns.id = {st.st_dev, st.st_ino};
    }
#endif
    return ns;
}

// The registered file of this process, which file it is, and the process
// that registered it, known by its ID and its PID namespace. A forked child
// inherits the registration but never owns it.
char *pidfile_path;
file_id pidfile_id;
pid_t pidfile_pid;
namespace_id pidfile_ns;
bool pidfile_inherited;

// Releases the registered path, leaving the file.
void forget_path() noexcept
{
    free(pidfile_path);
    pidfile_path = nullptr;
}

// Whether the process runs in the PID namespace it registered in, where
// that could be learned then.
bool in_registering_namespace() noexcept
{
    if (!pidfile_ns.known)
        return true;
    const namespace_id now = pid_namespace();
    return now.known && vornutil::detail::same_id(now.id, pidfile_ns.id);
}

// Registered once pidfile_path is set, and run once at a normal exit.
void pidfile_cleanup() noexcept
{
    if (pidfile_path == nullptr)
        return;
    errno_keeper keep;
    pid_t pid = getpid();
    // Only the registering process removes the file, known by its ID and
    // namespace, and only while the path still names the file it wrote,
    // holding this process's ID: a newer instance may have written it since.
    // A child made without fork() (clone) has another ID or namespace.
    if (pid == pidfile_pid && in_registering_namespace()) {
        int fd = vornutil::detail::open_if_ours(pidfile_path, O_RDONLY, &pidfile_id, pid_text(pid),
                                                false);
        if (fd >= 0) {
            (void)close(fd);
            vornutil::detail::remove_pid_file(pidfile_path, &pidfile_id, pid);
        }
    }
    forget_path();
}

// Run in the child of every fork() once a file is registered: the child
// owns nothing of it, whatever its ID in whatever PID namespace.
void pidfile_forget() noexcept
{
    forget_path();
    pidfile_inherited = true;
}

} // namespace

void ov_pidfile(const char *bname) noexcept
{
    // A process that inherited a registration owns nothing of it: not even
    // the platform's own routine is called, which on some systems writes
    // and later removes a file of that name.
    if (pidfile_inherited)
        return;
    platform_pidfile(bname);
    if (pidfile_path != nullptr)
        return;
    const bool privileged = platform_issuid();
    const char *name = bname;
    char exe[PATH_MAX];
    if (name == nullptr) {
        // argv[0] is the invoker's to choose: a privileged process takes its
        // name from the executable itself.
        name = privileged ? platform_exe_name(exe, sizeof exe) : platform_progname();
    }
    if (name == nullptr)
        return;
    pidfile_pid = getpid();
    pidfile_path =
        vornutil::detail::write_pid_file_named(name, privileged, true, pidfile_pid, &pidfile_id);
    if (pidfile_path != nullptr) {
        pidfile_ns = pid_namespace();
        platform_pin_library(&pidfile_path);
        (void)atexit(pidfile_cleanup);
        (void)pthread_atfork(nullptr, nullptr, pidfile_forget);
    }
}
