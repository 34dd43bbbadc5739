/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * Calls ov_pidfile() against the stand-in libutil in the ways that matter:
 * a failed first call with a null name, a call that registers, a repeated
 * call, and calls in a forked worker, which owns nothing of the
 * registration. check_bsd.sh compares the stand-in's log with what each
 * call must have handed to pidfile(), and when, and what the platform's
 * file held after the worker's exit.
 *   pidfile_calls GOOD_DIR/ MISSING_DIR/ PLATFORM_FILE
 */
#define _POSIX_C_SOURCE 200809L
#include <vornutil.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    pid_t child;
    int status;
    char held[32] = "(none)";
    FILE *f;
    if (argc != 4)
        return 2;
    setenv("VORN_PIDFILE_DIR", argv[2], 1);
    ov_pidfile(NULL); /* the directory is missing: nothing registered */
    setenv("VORN_PIDFILE_DIR", argv[1], 1);
    ov_pidfile("svc");   /* registers */
    ov_pidfile("again"); /* writes nothing more */
    fflush(stdout);
    child = fork();
    if (child == 0) {
        ov_pidfile("svc"); /* the worker's calls do nothing at all */
        ov_pidfile(NULL);
        exit(0);
    }
    if (child < 0 || waitpid(child, &status, 0) != child || status != 0)
        return 1;
    if ((f = fopen(argv[3], "r")) != NULL) {
        if (fgets(held, sizeof held, f) == NULL)
            held[0] = '\0';
        fclose(f);
    }
    printf("parent %ld child %ld platform-file %s", (long)getpid(), (long)child, held);
    return 0;
}
