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
using vornutil::detail::file_stamp;
using vornutil::detail::process_id;

// The registered file of this process, the very file it wrote, and the
// process that registered it. A forked child inherits the registration but
// never owns it.
char *pidfile_path;
file_stamp pidfile_stamp;
process_id pidfile_pid;
bool pidfile_inherited;

// Releases the registered path, leaving the file.
void forget_path() noexcept
{
    free(pidfile_path);
    pidfile_path = nullptr;
}

// Registered once pidfile_path is set, and run once at a normal exit. Only
// the registering process removes the file, and only while the path still
// names the file it wrote: a newer instance may have written it since. A
// child made without fork() (clone) has another ID, or another namespace.
void pidfile_cleanup() noexcept
{
    if (pidfile_path == nullptr)
        return;
    errno_keeper keep;
    if (vornutil::detail::is_current(pidfile_pid))
        vornutil::detail::remove_pid_file(pidfile_path, &pidfile_stamp, pidfile_pid.pid);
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
    pidfile_pid = vornutil::detail::current_process();
    pidfile_path = vornutil::detail::write_pid_file_named(name, privileged, true, pidfile_pid.pid,
                                                          &pidfile_stamp);
    if (pidfile_path != nullptr) {
        platform_pin_library(&pidfile_path);
        (void)atexit(pidfile_cleanup);
        (void)pthread_atfork(nullptr, nullptr, pidfile_forget);
    }
}
