/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * Loads the shared library at run time, registers a PID file through it and
 * unloads it again, then exits normally:
 *   dlopen_helper LIBRARY NAME
 * It prints whether the file was still there after dlclose().
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    void *lib;
    void (*pidfile)(const char *);
    const char *dir = getenv("VORN_PIDFILE_DIR");
    char path[4096];
    if (argc != 3 || dir == NULL)
        return 2;
    lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    *(void **)&pidfile = dlsym(lib, "ov_pidfile");
    if (pidfile == NULL)
        return 1;
    pidfile(argv[2]);
    if (dlclose(lib) != 0)
        return 1;
    snprintf(path, sizeof path, "%s%s.pid", dir, argv[2]);
    printf("after dlclose: %s\n", access(path, F_OK) == 0 ? "there" : "gone");
    return 0;
}
