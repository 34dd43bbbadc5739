/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * A stand-in for the BSDs' libutil, for testing the library's BSD branch on
 * Linux. Its pidfile() does what OpenBSD's pidfile(3) describes, under the
 * directory FAKE_PIDFILE_DIR instead of /var/run: it writes NAME.pid (the
 * program's short name for a null name) holding the caller's ID, and
 * removes the file at the exit of the process that wrote it last. It also
 * appends a line per call to the file FAKE_PIDFILE_LOG: the caller's ID, the
 * name as given ("NULL" for a null pointer), and whether the file
 * FAKE_PIDFILE_WATCH existed at the time. Not a real libutil.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "util.h"

static char written[4096];
static pid_t writer;

static void remove_written(void)
{
    if (writer == getpid())
        unlink(written);
}

int pidfile(const char *basename)
{
    const char *log = getenv("FAKE_PIDFILE_LOG");
    const char *dir = getenv("FAKE_PIDFILE_DIR");
    const char *watch = getenv("FAKE_PIDFILE_WATCH");
    const char *name = basename != NULL ? basename : program_invocation_short_name;
    FILE *f;
    if (log == NULL || dir == NULL || watch == NULL || (f = fopen(log, "a")) == NULL)
        return -1;
    fprintf(f, "%ld %s there=%d\n", (long)getpid(), basename != NULL ? basename : "NULL",
            access(watch, F_OK) == 0);
    fclose(f);
    snprintf(written, sizeof written, "%s/%s.pid", dir, name);
    if ((f = fopen(written, "w")) == NULL)
        return -1;
    fprintf(f, "%ld\n", (long)getpid());
    fclose(f);
    if (writer == 0 && atexit(remove_written) != 0)
        return -1;
    writer = getpid();
    return 0;
}
