/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * Loads the shared library at run time, registers a PID file through it and
 * unloads it again, then exits normally:
 *   dlopen_helper LIBRARY NAME PATH
 * It prints whether the file PATH was still there after dlclose().
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    void *lib;
    void (*pidfile)(const char *);
    if (argc != 4)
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
    printf("after dlclose: %s\n", access(argv[3], F_OK) == 0 ? "there" : "gone");
    return 0;
}
