/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * A small daemon's PID file, end to end: register it, show it, fork a worker
 * that exits normally (the file stays), then exit normally (the file goes).
 *
 * Set VORN_PIDFILE_DIR (with its trailing slash) to run it as a normal user:
 *     VORN_PIDFILE_DIR=/tmp/ ./pidfile_demo
 */
#include <vornutil.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

/* The path the library chose, by the same rule it follows. */
static void pid_file_path(const char *argv0, char *buf, size_t size)
{
    const char *dir = issuid() ? NULL : getenv("VORN_PIDFILE_DIR");
    const char *name = strrchr(argv0, '/');
    snprintf(buf, size, "%s%s.pid", dir != NULL ? dir : "/var/run/",
             name != NULL ? name + 1 : argv0);
}

static void show(const char *path)
{
    char content[32] = "";
    FILE *f = fopen(path, "r");
    if (f == NULL) {
        printf("%s: not there\n", path);
        return;
    }
    size_t n = fread(content, 1, sizeof content - 1, f);
    content[n] = '\0';
    fclose(f);
    printf("%s holds \"%.*s\\n\"\n", path, (int)strcspn(content, "\n"), content);
}

int main(int argc, char **argv)
{
    char path[4096];
    (void)argc;
    pid_file_path(argv[0], path, sizeof path);

    ov_pidfile(NULL); /* named after this program */
    if (access(path, F_OK) != 0) {
        fprintf(stderr, "pidfile_demo: no PID file at %s\n", path);
        return 1;
    }
    printf("daemon %ld registered its PID file\n", (long)getpid());
    show(path);

    fflush(stdout); /* or the worker prints it all again */
    pid_t worker = fork();
    if (worker < 0) {
        perror("fork");
        return 1;
    }
    if (worker == 0) {
        printf("worker %ld exits normally\n", (long)getpid());
        exit(0);
    }
    waitpid(worker, NULL, 0);
    printf("after the worker's exit: ");
    show(path);

    printf("daemon exits normally; its PID file goes with it\n");
    return 0;
}
