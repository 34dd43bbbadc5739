/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * A stand-in for the BSDs' libutil, for testing the library's BSD branch on
 * Linux: its pidfile() writes no file, but appends one line per call to the
 * file named by FAKE_PIDFILE_LOG: the caller's PID, the name as given ("NULL"
 * for a null pointer), and whether the library's own PID file of that name
 * already existed at the time (under VORN_PIDFILE_DIR).
 */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "util.h"

int pidfile(const char *basename)
{
    const char *log = getenv("FAKE_PIDFILE_LOG");
    const char *dir = getenv("VORN_PIDFILE_DIR");
    char path[4096];
    FILE *f;
    snprintf(path, sizeof path, "%s%s.pid", dir != NULL ? dir : "",
             basename != NULL ? basename : "");
    if (log == NULL || (f = fopen(log, "a")) == NULL)
        return -1;
    fprintf(f, "%ld %s written=%d\n", (long)getpid(), basename != NULL ? basename : "NULL",
            basename != NULL && access(path, F_OK) == 0);
    fclose(f);
    return 0;
}
