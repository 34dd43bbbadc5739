/* SPDX-License-Identifier: BSD-2-Clause */
/* A C99 user of the installed library: the main paths, through the header. */
#include <vornutil.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#if !defined(VORNUTIL_VERSION_MAJOR) || !defined(VORNUTIL_VERSION_MINOR) ||                        \
    !defined(VORNUTIL_VERSION_PATCH)
#error "version macros missing"
#endif

/* Exits with 1 at the first check that fails, and only a failed write prints a reason; the last
   line of output therefore appears only after the file was written, found and deleted. */
int main(void)
{
    char *path = ov_pid_file_write("consumer");
    if (path == NULL) {
        perror("ov_pid_file_write");
        return 1;
    }
    if (access(path, F_OK) != 0 || issuid() != 0)
        return 1;
    /* Takes the pointer's address because the call must also set it to NULL, which the next check
       relies on. */
    ov_pid_file_delete(&path);
    if (path != NULL)
        return 1;
    ov_pidfile("consumer-registered");
    printf("C consumer of vornutil %d.%d.%d: ok\n", VORNUTIL_VERSION_MAJOR, VORNUTIL_VERSION_MINOR,
           VORNUTIL_VERSION_PATCH);
    return 0;
}
