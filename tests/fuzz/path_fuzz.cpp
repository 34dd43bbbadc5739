// SPDX-License-Identifier: BSD-2-Clause
// libFuzzer target over the prefix and the name: whatever they hold, the
// returned path is exactly prefix, name and ".pid", the file is the only
// thing in its directory and holds the ID, and a failure leaves nothing.
//
// Input: one byte of flags (bit 0: a prefix relative to the working directory),
// then the prefix, a NUL, and the name. A '/' becomes '_', so that every
// file lands in the one directory the target watches.
#include "vornutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The directory every file lands in, also the working directory; removed at exit
// (it is empty then, unless a check failed).
const std::string &directory()
{
    static const std::string path = [] {
        char tmpl[] = "/tmp/vornutil-fuzz.XXXXXX";
        if (mkdtemp(tmpl) == nullptr || chdir(tmpl) != 0)
            abort();
        return std::string(tmpl);
    }();
    static const bool cleanup = atexit([] { (void)rmdir(directory().c_str()); }) == 0;
    (void)cleanup;
    return path;
}

std::vector<std::string> entries()
{
    std::vector<std::string> names;
    DIR *d = opendir(directory().c_str());
    if (d == nullptr)
        abort();
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    return names;
}

std::string sanitised(const uint8_t *begin, const uint8_t *end)
{
    std::string s(begin, end);
    for (char &c : s)
        if (c == '/')
            c = '_';
    return s;
}

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "fuzz: %s\n", what);
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const bool relative = (data[0] & 1) != 0;
    const uint8_t *end = data + size;
    const uint8_t *split = static_cast<const uint8_t *>(memchr(data + 1, 0, size - 1));
    const uint8_t *name_begin = split != nullptr ? split + 1 : end;
    const uint8_t *name_end =
        static_cast<const uint8_t *>(memchr(name_begin, 0, static_cast<size_t>(end - name_begin)));
    const std::string prefix = sanitised(data + 1, split != nullptr ? split : end);
    const std::string name = sanitised(name_begin, name_end != nullptr ? name_end : end);

    const std::string dir = relative ? prefix : directory() + "/" + prefix;
    setenv("VORN_PIDFILE_DIR", dir.c_str(), 1);
    char *path = ov_pid_file_write(name.c_str());
    const std::string file = prefix + name + ".pid";
    if (path == nullptr) {
        // Only a name too long for the file system may fail here.
        check(errno == ENAMETOOLONG, "a failure other than ENAMETOOLONG");
        check(file.size() > 255, "ENAMETOOLONG for a short name");
        check(entries().empty(), "a failed write left something");
        return 0;
    }
    check(std::string(path) == dir + name + ".pid", "the path is not prefix, name and .pid");
    check(entries() == std::vector<std::string>{file}, "the file is not alone in its directory");
    char text[32];
    int fd = open(path, O_RDONLY);
    ssize_t n = fd >= 0 ? read(fd, text, sizeof text) : -1;
    if (fd >= 0)
        close(fd);
    const std::string expected = std::to_string(getpid()) + "\n";
    check(n >= 0 && std::string(text, static_cast<size_t>(n)) == expected, "wrong content");
    ov_pid_file_delete(&path);
    check(path == nullptr && entries().empty(), "delete left something");
    return 0;
}
