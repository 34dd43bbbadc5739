/*
 * Stand-ins for what a platform may lack, chosen when configuring.
 * Private to the library: everything here has internal linkage, so nothing
 * clashes with the C library or libbsd in a program that links them too.
 */
#ifndef VORNUTIL_PLATFORM_H
#define VORNUTIL_PLATFORM_H

#include "config.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/types.h>
#if VORNUTIL_HAVE_PIDFILE && VORNUTIL_HAVE_UTIL_H
#include <util.h>
#elif VORNUTIL_HAVE_PIDFILE && VORNUTIL_HAVE_LIBUTIL_H
#include <libutil.h>
#endif

namespace {

// The running program's short name, valid for the life of the process.
inline const char *platform_progname() noexcept
{
#if VORNUTIL_HAVE_GETPROGNAME
    return ::getprogname();
#elif VORNUTIL_HAVE_PROGRAM_INVOCATION_SHORT_NAME
    return program_invocation_short_name;
#else
#error "no way to learn the program's short name on this platform"
#endif
}

// The platform's own PID-file routine, where it has one; its result is of
// no interest. Elsewhere there is nothing to hand the name to.
inline void platform_pidfile(const char *name) noexcept
{
#if VORNUTIL_HAVE_PIDFILE
    (void)::pidfile(name);
#else
    (void)name;
#endif
}

} // namespace

#endif
