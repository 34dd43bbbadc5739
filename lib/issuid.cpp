#include "vornutil.h"

#include "config.h"

#include <unistd.h>
#if !VORNUTIL_HAVE_ISSETUGID && VORNUTIL_HAVE_GETAUXVAL
#include <sys/auxv.h>
#endif

int issuid(void) noexcept
{
#if VORNUTIL_HAVE_ISSETUGID
    return issetugid() != 0;
#elif VORNUTIL_HAVE_GETAUXVAL
    // The kernel sets AT_SECURE for set-user-ID, set-group-ID and
    // capability-raising executables alike.
    return getauxval(AT_SECURE) != 0;
#else
    return getuid() != geteuid() || getgid() != getegid();
#endif
}
