/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * A small daemon's PID file, in the usual shape that leaves no file behind
 * after a kill: become the daemon first (fork, setsid), register the PID file
 * there, let SIGTERM set a flag, and end the main loop with a normal exit,
 * which removes the file. A worker forked by the daemon exits normally too
 * and leaves the file in place.
 *
 * The starting process prints the daemon's PID once the file is written, and
 * exits. Stop the daemon with SIGTERM. Set VORN_PIDFILE_DIR (with its
 * trailing slash) to run it as a normal user:
 *     VORN_PIDFILE_DIR=/tmp/ ./pidfile_demo && kill "$(cat /tmp/pidfile_demo.pid)"
 */
#define _POSIX_C_SOURCE 200809L
#include <vornutil.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static volatile sig_atomic_t stop;

/* A handler may do no more than set a flag: the library's functions are not
 * async-signal-safe, and the normal exit does the clean-up. */
static void on_term(int sig)
{
    (void)sig;
    stop = 1;
}

static int serve(int ready)
{
    struct sigaction sa;
    sigset_t term, old;
    pid_t worker;

    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &old);
    sa.sa_handler = on_term;
    sa.sa_flags = 0;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, NULL);

    ov_pidfile(NULL); /* named after this program, removed at the normal exit */

    /* A worker's normal exit leaves the daemon's file alone. */
    worker = fork();
    if (worker == 0)
        exit(0);
    if (worker > 0)
        waitpid(worker, NULL, 0);

    /* Tell the starting process that the file is written. */
    if (write(ready, "", 1) != 1)
        return 1;
    close(ready);

    while (!stop)
        sigsuspend(&old); /* the daemon's work would go here */
    printf("daemon %ld: SIGTERM, exiting normally\n", (long)getpid());
    return 0;
}

int main(void)
{
    int fds[2];
    pid_t daemon_pid;
    char byte;

    if (pipe(fds) != 0) {
        perror("pipe");
        return 1;
    }
    fflush(stdout);
    daemon_pid = fork();
    if (daemon_pid < 0) {
        perror("fork");
        return 1;
    }
    if (daemon_pid == 0) {
        close(fds[0]);
        if (setsid() < 0)
            return 1;
        return serve(fds[1]);
    }
    close(fds[1]);
    if (read(fds[0], &byte, 1) != 1) {
        fprintf(stderr, "pidfile_demo: the daemon did not start\n");
        return 1;
    }
    printf("daemon %ld started\n", (long)daemon_pid);
    return 0;
}
