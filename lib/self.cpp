// SPDX-License-Identifier: BSD-2-Clause
// Who this process is. Its ID, and where a child can share that ID, the PID
// namespace too: a child made by clone() in a new PID namespace is its ID
// 1, and runs no fork handlers.
#include "internal.h"
#include "platform.h"

namespace vornutil::detail {

process_id current_process() noexcept
{
    process_id p = {getpid(), false, {0, 0}};
    if (p.pid == 1)
        p.ns_known = platform_pid_namespace(&p.ns);
    return p;
}

// Where the system has no PID namespaces, the ID alone tells. Where it has,
// an ID 1 whose namespace was not known (no /proc) is never a match.
bool is_current(const process_id &p) noexcept
{
    const process_id now = current_process();
    if (now.pid != p.pid)
        return false;
    if (now.pid != 1 || !platform_has_pid_namespaces)
        return true;
    return p.ns_known && now.ns_known && same_id(p.ns, now.ns);
}

} // namespace vornutil::detail
