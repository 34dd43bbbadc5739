// SPDX-License-Identifier: BSD-2-Clause
// Many processes writing and removing PID files at once.
#include "support.h"
#include "vornutil.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

constexpr int processes = 32;
constexpr int cycles = 300;

// Whether text is what a reader may find in a PID file that several
// processes rewrite at once: nothing yet, or a first line holding a whole
// decimal ID (a longer ID written earlier may leave its tail after it).
bool plausible_shared_content(const std::string &text)
{
    if (text.empty())
        return true;
    size_t eol = text.find('\n');
    if (eol == 0 || eol == std::string::npos)
        return false;
    for (size_t i = 0; i < eol; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return text[0] != '0';
}

// Each child writes and removes its file `cycles` times and reports the first
// thing that went wrong.
int cycle(const vt::TempDir &dir, bool own_name, int index)
{
    const std::string name = own_name ? "own-" + std::to_string(index) : "shared";
    const std::string file = dir / (name + ".pid");
    for (int i = 0; i < cycles; ++i) {
        char *path = ov_pid_file_write(name.c_str());
        if (path == nullptr) {
            std::printf("%s: write %d failed: %s\n", name.c_str(), i, std::strerror(errno));
            return 1;
        }
        auto content = vt::read_file(file);
        if (own_name && content != vt::pid_text(getpid())) {
            std::printf("%s: another process disturbed the file\n", name.c_str());
            return 1;
        }
        if (!own_name && content && !plausible_shared_content(*content)) {
            std::string shown;
            for (unsigned char ch : *content)
                shown += ch >= ' ' && ch < 127 ? std::string(1, static_cast<char>(ch))
                                               : "\\x" + std::to_string(ch);
            std::printf("%s: a reader saw \"%s\"\n", name.c_str(), shown.c_str());
            return 1;
        }
        ov_pid_file_delete(&path);
        if (path != nullptr || (own_name && vt::exists(file))) {
            std::printf("%s: delete %d left something\n", name.c_str(), i);
            return 1;
        }
    }
    return 0;
}

TEST(Stress, ManyProcessesWriteAndDeleteAtOnce)
{
    vt::TempDir dir;
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/").c_str());
    std::vector<pid_t> children;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    for (int i = 0; i < processes; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Start together, so the cycles really overlap.
            char go;
            close(fds[1]);
            if (read(fds[0], &go, 1) != 0)
                _exit(2);
            int rc = cycle(dir, i % 2 == 0, i);
            fflush(stdout);
            VT_FLUSH_COVERAGE();
            _exit(rc);
        }
        children.push_back(pid);
    }
    close(fds[0]);
    close(fds[1]); // go
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << vt::describe(status);
    }
    // Every write was followed by its writer's removal, so nothing remains,
    // the shared name included.
    for (int i = 0; i < processes; i += 2)
        EXPECT_FALSE(vt::exists(dir / ("own-" + std::to_string(i) + ".pid")));
    EXPECT_FALSE(vt::exists(dir / "shared.pid"));
}

} // namespace
