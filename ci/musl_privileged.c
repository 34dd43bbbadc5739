/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * The privileged behaviour, in plain C for a C library on which the
 * GoogleTest suite is not built (musl, whose issetugid() branch no other
 * build compiles). Run as root, it makes two privileged copies of itself,
 * one set-user-ID and one with a file capability, and runs each as nobody,
 * under the name "victim", with VORN_PIDFILE_DIR set, in a private mount
 * namespace with a fresh /var/run. Each copy must find itself privileged,
 * write under /var/run and not VORN_PIDFILE_DIR, and register its null
 * name after its executable, not after argv[0].
 *   musl_privileged DIRECTORY   (an empty directory every user may enter)
 */
#define _GNU_SOURCE
#include "vornutil.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#define NOBODY 65534

/* In a privileged copy: reports what it sees, one line. */
static int report(const char *exe_name)
{
    char named[4200];
    char *path = ov_pid_file_write("svc");
    printf("issuid=%d path=%s", issuid() != 0, path != NULL ? path : "(none)");
    free(path);
    ov_pidfile(NULL);
    snprintf(named, sizeof named, "/var/run/%s.pid", exe_name);
    printf(" named=%d victim=%d\n", access(named, F_OK) == 0,
           access("/var/run/victim.pid", F_OK) == 0);
    return 0;
}

static int copy_file(const char *from, const char *to)
{
    char buf[65536];
    ssize_t n;
    int in = open(from, O_RDONLY | O_CLOEXEC);
    int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    int ok = in >= 0 && out >= 0;
    while (ok && (n = read(in, buf, sizeof buf)) > 0)
        ok = write(out, buf, (size_t)n) == n;
    if (in >= 0)
        close(in);
    if (out >= 0 && close(out) != 0)
        ok = 0;
    return ok ? 0 : -1;
}

/* CAP_NET_BIND_SERVICE permitted and effective, as the kernel stores it
 * (revision 2, little-endian words), as setcap cap_net_bind_service+ep. */
static int give_capability(const char *path)
{
    const uint32_t data[5] = {0x02000001u, 1u << 10, 0, 0, 0};
    return setxattr(path, "security.capability", data, sizeof data, 0);
}

/* Runs program as nobody, in a private /var/run; its report in out. */
static int run_copy(const char *program, const char *dir, char *out, size_t size)
{
    int fds[2];
    pid_t pid;
    int status = -1;
    size_t len = 0;
    ssize_t n;
    if (pipe(fds) != 0)
        return -1;
    fflush(NULL);
    pid = fork();
    if (pid == 0) {
        char prefix[4200];
        char *argv[] = {"victim", "report", NULL};
        snprintf(prefix, sizeof prefix, "%s/", dir);
        dup2(fds[1], STDOUT_FILENO);
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
            mount("tmpfs", "/var/run", "tmpfs", 0, "mode=1777,size=1m") != 0 ||
            setgroups(0, NULL) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0) {
            printf("set-up failed: %s\n", strerror(errno));
            _exit(125);
        }
        setenv("VORN_PIDFILE_DIR", prefix, 1);
        execv(program, argv);
        printf("exec failed: %s\n", strerror(errno));
        _exit(126);
    }
    close(fds[1]);
    while (len + 1 < size && (n = read(fds[0], out + len, size - 1 - len)) > 0)
        len += (size_t)n;
    out[len] = '\0';
    close(fds[0]);
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

int main(int argc, char **argv)
{
    const char *names[] = {"setuid-copy", "capability-copy"};
    int failed = 0;
    size_t i;
    if (argc == 2 && strcmp(argv[1], "report") == 0) {
        char exe[4096];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0)
            return 1;
        exe[n] = '\0';
        return report(strrchr(exe, '/') + 1);
    }
    if (argc != 2 || geteuid() != 0) {
        fprintf(stderr, "usage: musl_privileged DIRECTORY   (as root)\n");
        return 2;
    }
    for (i = 0; i < sizeof names / sizeof names[0]; ++i) {
        char program[4200], out[512], want[512];
        snprintf(program, sizeof program, "%s/%s", argv[1], names[i]);
        if (copy_file("/proc/self/exe", program) != 0) {
            printf("FAIL: copying to %s: %s\n", program, strerror(errno));
            return 1;
        }
        if (i == 0 ? chown(program, 4242, 0) != 0 || chmod(program, 04755) != 0
                   : give_capability(program) != 0) {
            printf("FAIL: making %s privileged: %s\n", program, strerror(errno));
            return 1;
        }
        snprintf(want, sizeof want, "issuid=1 path=/var/run/svc.pid named=1 victim=0\n");
        if (run_copy(program, argv[1], out, sizeof out) != 0 || strcmp(out, want) != 0) {
            printf("FAIL: %s reported \"%s\", not \"%s\"\n", names[i], out, want);
            ++failed;
        } else {
            printf("%s: privileged, /var/run/svc.pid, named after its executable\n", names[i]);
        }
    }
    printf("privileged: %d passed, %d failed\n", 2 - failed, failed);
    return failed == 0 ? 0 : 1;
}
