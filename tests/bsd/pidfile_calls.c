/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * Calls ov_pidfile() against the stand-in libutil in the ways that matter:
 * a failed first call with a null name, a call that registers, a repeated
 * call, and a call in a forked child. check_bsd.sh compares the stand-in's
 * log with what each call must have handed to pidfile(), and when.
 *   pidfile_calls GOOD_DIR/ MISSING_DIR/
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
    if (argc != 3)
        return 2;
    setenv("VORN_PIDFILE_DIR", argv[2], 1);
    ov_pidfile(NULL); /* the directory is missing: nothing registered */
    setenv("VORN_PIDFILE_DIR", argv[1], 1);
    ov_pidfile("svc");   /* registers */
    ov_pidfile("again"); /* writes nothing more */
    fflush(stdout);
    child = fork();
    if (child == 0) {
        ov_pidfile(NULL); /* the parent's registration stands */
        exit(0);
    }
    if (child < 0 || waitpid(child, &status, 0) != child || status != 0)
        return 1;
    printf("parent %ld child %ld\n", (long)getpid(), (long)child);
    return 0;
}
