/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * A daemon that runs once at a time, with the handle interface, and its
 * controller. Started, it opens and locks its PID file in the foreground,
 * so that an error, a second instance above all, reaches the terminal with
 * a nonzero exit; then it forks and calls setsid, writes its ID into the
 * held file, tells the starting process, serves until SIGTERM, and removes
 * the file at a normal exit. "status" says whether it runs, and as which
 * process (exit 0; 3 when it does not, 1 when it left a stale file); "stop"
 * ends it and waits until it has. Neither is fooled by a stale file whose
 * ID another process has taken since.
 *
 *     export VORN_PIDFILE_DIR=/tmp/
 *     ./pidfh_demo && ./pidfh_demo       (the second start is refused)
 *     ./pidfh_demo status
 *     ./pidfh_demo stop
 */
#define _POSIX_C_SOURCE 200809L
#include <vornutil.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stop;

static void on_term(int sig)
{
    (void)sig;
    stop = 1;
}

static int serve(struct ov_pidfh *fh, int ready)
{
    struct sigaction sa;
    sigset_t term, old;

    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &old);
    sa.sa_handler = on_term;
    sa.sa_flags = 0;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, NULL);

    if (ov_pidfh_write(fh) != 0) {
        fprintf(stderr, "pidfh_demo: %s: %s\n", ov_pidfh_path(fh), strerror(errno));
        ov_pidfh_remove(fh);
        return 1;
    }
    /* Tell the starting process that the file names this daemon. */
    if (write(ready, "", 1) != 1)
        return 1;
    close(ready);

    while (!stop)
        sigsuspend(&old); /* the daemon's work would go here */
    printf("daemon %ld: SIGTERM, exiting normally\n", (long)getpid());
    return ov_pidfh_remove(fh) == 0 ? 0 : 1;
}

static int status(void)
{
    pid_t pid;

    if (ov_pidfile_signal("pidfh_demo", 0, &pid) == 0) {
        printf("pidfh_demo: running as PID %ld\n", (long)pid);
        return 0;
    }
    if (errno != ESRCH) {
        perror("pidfh_demo");
        return 4;
    }
    if (pid == 0) {
        printf("pidfh_demo: not running\n");
        return 3;
    }
    printf("pidfh_demo: not running (stale file naming %ld)\n", (long)pid);
    return 1;
}

static int stop_daemon(void)
{
    struct timespec tenth = {0, 100000000};
    pid_t pid;
    int i;

    if (ov_pidfile_signal("pidfh_demo", SIGTERM, &pid) != 0) {
        if (errno != ESRCH) {
            perror("pidfh_demo");
            return 1;
        }
        printf("pidfh_demo: was not running\n");
        return 0;
    }
    for (i = 0; i < 100; i++) {
        if (ov_pidfile_signal("pidfh_demo", 0, NULL) != 0 && errno == ESRCH) {
            printf("pidfh_demo: stopped PID %ld\n", (long)pid);
            return 0;
        }
        nanosleep(&tenth, NULL);
    }
    fprintf(stderr, "pidfh_demo: PID %ld did not stop\n", (long)pid);
    return 1;
}

static int start(void)
{
    struct ov_pidfh *fh;
    pid_t other = 0, daemon_pid;
    int fds[2];
    char byte;

    fh = ov_pidfh_open("pidfh_demo", &other);
    if (fh == NULL) {
        if (errno == EEXIST)
            fprintf(stderr, "pidfh_demo: already running as PID %ld\n", (long)other);
        else
            fprintf(stderr, "pidfh_demo: %s\n", strerror(errno));
        return 1;
    }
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
        return serve(fh, fds[1]);
    }
    /* The daemon holds the file now; this process only lets it go. */
    ov_pidfh_close(fh);
    close(fds[1]);
    if (read(fds[0], &byte, 1) != 1) {
        fprintf(stderr, "pidfh_demo: the daemon did not start\n");
        return 1;
    }
    printf("daemon %ld started\n", (long)daemon_pid);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 1 || (argc == 2 && strcmp(argv[1], "start") == 0))
        return start();
    if (argc == 2 && strcmp(argv[1], "status") == 0)
        return status();
    if (argc == 2 && strcmp(argv[1], "stop") == 0)
        return stop_daemon();
    fprintf(stderr, "usage: pidfh_demo [start | status | stop]\n");
    return 2;
}
