/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * The main paths of the library in one plain C program, for a platform where
 * the GoogleTest suites do not run (a second C library, say).
 * Usage: platform_smoke DIRECTORY   (an existing, empty, writable directory)
 */
#define _GNU_SOURCE
#include "vornutil.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

/* Runs the PID file calls one after another in this process, then tests removal at exit in a
   forked child, and turns the tallies into the exit status. A failed check is only counted, so the
   later ones still run. The steps share one directory, and the planted link is unlinked once its
   checks are done. */
static int passed, failed;

static void check(int ok, const char *what)
{
    if (ok) {
        ++passed;
    } else {
        ++failed;
        printf("FAILED: %s\n", what);
    }
}

static int holds_pid(const char *path, pid_t pid)
{
    char want[32], got[32] = "";
    FILE *f = fopen(path, "r");
    size_t n;
    if (f == NULL)
        return 0;
    /* One byte stays free for the terminator. The whole text must match: for process 4242, exactly
       "4242" and a line feed. */
    n = fread(got, 1, sizeof got - 1, f);
    got[n] = '\0';
    fclose(f);
    snprintf(want, sizeof want, "%ld\n", (long)pid);
    return strcmp(got, want) == 0;
}

int main(int argc, char **argv)
{
    char prefix[4096], path[4200], target[4200];
    char *p;
    struct stat st;
    pid_t child;
    /* If waitpid() fails, -1 remains, which WIFEXITED does not take for a normal exit. */
    int status = -1;

    if (argc != 2)
        return 2;
    snprintf(prefix, sizeof prefix, "%s/", argv[1]);
    setenv("VORN_PIDFILE_DIR", prefix, 1);
    /* An inherited mask such as 077 would turn the expected 0644 into 0600. */
    umask(022);

    check(issuid() == 0, "issuid() is zero in a plain process");

    p = ov_pid_file_write("smoke");
    snprintf(path, sizeof path, "%ssmoke.pid", prefix);
    check(p != NULL && strcmp(p, path) == 0, "the path is the prefix, the name and .pid");
    check(holds_pid(path, getpid()), "the file holds the process ID and a line feed");
    check(stat(path, &st) == 0 && (st.st_mode & 0777) == 0644, "a new file has mode 0644");
    ov_pid_file_delete(&p);
    check(p == NULL && access(path, F_OK) != 0, "delete removes the file and clears the path");

    /* The target does not exist, so a write that followed the link would create it. */
    snprintf(target, sizeof target, "%starget", prefix);
    check(symlink(target, path) == 0, "planting a link");
    errno = 0;
    check(ov_pid_file_write("smoke") == NULL && errno == ELOOP, "a link at the path is refused");
    check(access(target, F_OK) != 0, "the link's target is not created");
    unlink(path);

    errno = 0;
    check(ov_pid_file_write(NULL) == NULL && errno == EINVAL, "a null name is refused");

    /* Registration in a child named platform_smoke: a grandchild's exit
     * leaves the file, the child's own exit removes it. */
    snprintf(path, sizeof path, "%splatform_smoke.pid", prefix);
    /* Otherwise buffered FAILED lines would be copied into the children and printed again by their
       exit(). */
    fflush(stdout);
    child = fork();
    if (child == 0) {
        pid_t grandchild;
        ov_pidfile(NULL);
        if (!holds_pid(path, getpid()))
            _exit(3);
        grandchild = fork();
        /* Unlike _exit(), exit() runs the handlers inherited from the child. */
        if (grandchild == 0)
            exit(0);
        waitpid(grandchild, NULL, 0);
        /* access() is evaluated before exit() runs the handlers, so it sees what the grandchild
           left. */
        exit(access(path, F_OK) == 0 ? 0 : 4);
    }
    waitpid(child, &status, 0);
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
          "ov_pidfile(NULL) writes the program's file and a forked child leaves it");
    check(access(path, F_OK) != 0, "the registering process's exit removes the file");

    printf("smoke: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
