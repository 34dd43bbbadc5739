// SPDX-License-Identifier: BSD-2-Clause
// Many processes writing and removing PID files at once.
#include "support.h"
#include "vornutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/file.h>

namespace {

constexpr int processes = 32;
constexpr int cycles = 300;

// Whether text is what a reader may find in a PID file that several
// processes write and remove at once: nothing yet (a file just made), or one
// whole decimal ID and a line feed, and nothing after it.
bool plausible_shared_content(const std::string &text)
{
    if (text.empty())
        return true;
    if (text.size() < 2 || text.back() != '\n' || text[0] == '0')
        return false;
    return text.find_first_not_of("0123456789") == text.size() - 1;
}

std::string shown(const std::string &text)
{
    std::string out;
    for (unsigned char ch : text)
        out += ch >= ' ' && ch < 127 ? std::string(1, static_cast<char>(ch))
                                     : "\\x" + std::to_string(ch);
    return out;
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
            std::printf("%s: a reader saw \"%s\"\n", name.c_str(), shown(*content).c_str());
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
    fflush(nullptr);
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

// The content of the file at path, read under a read lock of the kind the
// writers in place take: what the file holds between two rewrites.
std::optional<std::string> read_locked(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> out;
    if (::flock(fd, LOCK_SH) == 0) {
        out = std::string();
        char buf[64];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            out->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

// Starts a child that rewrites the name "shared" `rewrites` times once the
// go pipe closes; with own_namespace it runs as ID 1 of a new PID namespace,
// with as_nobody as an unprivileged user. The child exits with 0 when every
// write succeeded.
pid_t start_rewriter(bool own_namespace, const int go[2], int rewrites, bool as_nobody = false)
{
    fflush(nullptr);
    pid_t writer = fork();
    if (writer != 0)
        return writer;
    close(go[1]);
    if (own_namespace && vt::enter_new_pid_namespace() != 0)
        _exit(125);
    char c;
    if (read(go[0], &c, 1) != 0 || (as_nobody && vt::drop_root() != 0))
        _exit(2);
    int failed = 0;
    for (int i = 0; i < rewrites; ++i) {
        char *path = ov_pid_file_write("shared");
        failed += path == nullptr;
        free(path);
    }
    VT_FLUSH_COVERAGE();
    _exit(failed == 0 ? 0 : 1);
}

// Two rewriters of file, one of them ID 1 of a new PID namespace, with
// rewrites each (as_nobody: as an unprivileged user), while this process
// reads the file with read until both end: every read must find one whole
// ID and a line feed, and both writers must succeed.
void race_writers_and_reader(const std::string &file, int rewrites, bool as_nobody,
                             std::optional<std::string> (*read)(const std::string &))
{
    int go[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    std::vector<pid_t> writers = {start_rewriter(true, go, rewrites, as_nobody),
                                  start_rewriter(false, go, rewrites, as_nobody)};
    close(go[0]);
    close(go[1]);
    long reads = 0;
    std::optional<std::string> bad;
    std::vector<int> statuses;
    while (statuses.size() < writers.size()) {
        auto content = read(file);
        ++reads;
        if (!bad && (!content || content->empty() || !plausible_shared_content(*content)))
            bad = content.value_or("(no file)");
        for (pid_t &w : writers) {
            int status = 0;
            if (w > 0 && waitpid(w, &status, WNOHANG) == w) {
                statuses.push_back(status);
                w = -1;
            }
        }
    }
    for (int status : statuses)
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << vt::describe(status);
    EXPECT_FALSE(bad) << "a reader saw \"" << shown(bad.value_or("")) << "\" in " << reads
                      << " reads";
}

TEST(Stress, ReadersOfARewrittenFileFindOneWriterWhole)
{
    if (!vt::is_root())
        GTEST_SKIP() << "needs root: one writer runs in a new PID namespace, as ID 1";
    // Two writers whose IDs differ in length rewrite one name while this
    // process reads it: a file overwritten in place would show one ID joined
    // to the tail of the other, or for a moment none.
    vt::TempDir dir;
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/").c_str());
    const std::string file = dir / "shared.pid";
    ASSERT_TRUE(vt::write_file(file, vt::longest_pid_text));
    race_writers_and_reader(file, 2000, false, vt::read_file);
}

TEST(Stress, WritersInPlaceTakeTurns)
{
    if (!vt::is_root())
        GTEST_SKIP() << "needs root: one writer runs in a new PID namespace, as ID 1";
    // A service user's pre-made file in a directory only root may change:
    // two instances whose IDs differ in length rewrite it in place at once
    // while this process reads it, between rewrites. Interleaved, one's cut
    // would leave part of the other's ID, or a run of NULs past the end of a
    // shorter one. (A reader that takes no lock may catch a write half-way.)
    vt::TempDir dir;
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/").c_str());
    const std::string file = dir / "shared.pid";
    ASSERT_TRUE(vt::write_file(file, vt::longest_pid_text));
    ASSERT_EQ(chown(file.c_str(), vt::nobody_uid, vt::nobody_gid), 0);
    race_writers_and_reader(file, 3000, true, read_locked);
    const std::string last = vt::read_file(file).value_or("");
    EXPECT_TRUE(plausible_shared_content(last) && !last.empty()) << shown(last);
    struct stat st;
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, vt::nobody_uid) << "replaced, not rewritten in place";
}

} // namespace
