// SPDX-License-Identifier: BSD-2-Clause
// The handle: one holder at a time, told apart by its lock, in real
// processes: starters racing, holders killed, daemons forking away.
#include "support.h"
#include "vornutil.h"
#include "vornutil.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <tuple>

namespace {

using vt::operator<<;

using vt::TempDir;

// A handle closed or removed when it goes, whichever the test says last.
struct Held {
    ov_pidfh *fh = nullptr;
    ~Held()
    {
        if (fh != nullptr)
            ov_pidfh_remove(fh);
    }
};

// What another process finds when it tries to open name: "held" (it got
// the handle and let it go), or "EEXIST OTHERPID", or the error's name.
std::string try_open(const char *name)
{
    auto r = vt::run_child([name] {
        pid_t other = -1;
        ov_pidfh *fh = ov_pidfh_open(name, &other);
        if (fh != nullptr) {
            std::printf("held");
            ov_pidfh_close(fh);
        } else if (errno == EEXIST) {
            std::printf("EEXIST %ld", static_cast<long>(other));
        } else {
            std::printf("%s", std::strerror(errno));
        }
        return 0;
    });
    return r.exited_ok() ? r.output : vt::describe(r.status);
}

TEST(Pidfh, ASecondOpenFailsWithTheHoldersIdUntilTheFileIsRemoved)
{
    TempDir dir;
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/").c_str());
    Held h;
    pid_t other = -1;
    h.fh = ov_pidfh_open("svc", &other);
    ASSERT_NE(h.fh, nullptr) << std::strerror(errno);
    EXPECT_EQ(other, -1) << "*otherpid is set only for EEXIST";
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), "") << "nothing written before ov_pidfh_write()";
    // Held, but no ID yet: after a short wait, 0.
    EXPECT_EQ(try_open("svc"), "EEXIST 0");
    ASSERT_EQ(ov_pidfh_write(h.fh), 0) << std::strerror(errno);
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), vt::pid_text(getpid()));
    EXPECT_EQ(try_open("svc"), "EEXIST " + std::to_string(getpid()));
    auto r = vt::run_child([] { // without asking who
        return ov_pidfh_open("svc", nullptr) == nullptr && errno == EEXIST ? 0 : 1;
    });
    EXPECT_TRUE(r.exited_ok());
    EXPECT_EQ(ov_pidfh_remove(h.fh), 0) << std::strerror(errno);
    h.fh = nullptr;
    EXPECT_FALSE(vt::exists(dir / "svc.pid"));
    EXPECT_EQ(try_open("svc"), "held");
}

TEST(Pidfh, ADaemonThatForksAwayKeepsTheLockAndItsStarterIsAnswered)
{
    // Opened in the foreground; the parent exits at once, as daemon(3)'s
    // does, and the child writes its ID 100 ms later: anyone trying in the
    // meantime gets EEXIST and the child's ID, having waited for it.
    TempDir dir;
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/").c_str());
    int done[2];
    ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
    auto starter = vt::run_child([&] {
        ov_pidfh *fh = ov_pidfh_open("svc", nullptr);
        if (fh == nullptr)
            return 125;
        std::fflush(stdout);
        pid_t daemon = fork();
        if (daemon == 0) {
            // Detached from the starter's output, as daemon(3) is: every
            // other descriptor goes but the handle's and the test's pipe.
            int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
            dup2(null, STDOUT_FILENO);
            for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd)
                if (fd != ov_pidfh_fileno(fh) && fd != done[0] && fd != done[1])
                    close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (ov_pidfh_write(fh) != 0)
                _exit(125);
            // Until the test says so.
            close(done[1]);
            char c;
            if (read(done[0], &c, 1) < 0)
                _exit(125);
            ov_pidfh_remove(fh);
            VT_FLUSH_COVERAGE();
            _exit(0);
        }
        // The starter lets its copy go; the daemon keeps the lock.
        ov_pidfh_close(fh);
        std::printf("%ld", static_cast<long>(daemon));
        return daemon > 0 ? 0 : 125;
    });
    ASSERT_TRUE(starter.exited_ok()) << vt::describe(starter.status);
    close(done[0]);
    const std::string expected = "EEXIST " + starter.output;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("try " + std::to_string(i));
        EXPECT_EQ(try_open("svc"), expected);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), starter.output + "\n");
    close(done[1]); // the daemon removes its file and exits
    const pid_t daemon = static_cast<pid_t>(std::stol(starter.output));
    for (int i = 0; i < 200 && kill(daemon, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(vt::exists(dir / "svc.pid"));
}

TEST(Pidfh, AKilledHoldersFileIsNoObstacle)
{
    TempDir dir;
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/").c_str());
    auto killed = vt::run_child([] {
        ov_pidfh *fh = ov_pidfh_open("svc", nullptr);
        if (fh == nullptr || ov_pidfh_write(fh) != 0)
            return 125;
        VT_FLUSH_COVERAGE();
        raise(SIGKILL);
        return 125;
    });
    ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL)
        << vt::describe(killed.status);
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), vt::pid_text(killed.pid)) << "the file stays";
    Held h;
    h.fh = ov_pidfh_open("svc", nullptr);
    ASSERT_NE(h.fh, nullptr) << std::strerror(errno);
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), "") << "the dead ID goes before the write";
    ASSERT_EQ(ov_pidfh_write(h.fh), 0);
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), vt::pid_text(getpid()));
}

// How a holder that wrote its ID goes on: its first thread ends while
// another runs, as a daemon's main() that ends with pthread_exit(); or the
// whole process ends, not yet reaped, while a child it forked keeps the
// lock. The record of either shows Z.
enum class HolderGoes { first_thread_ends, ends_unreaped };

struct GoesCase {
    const char *what;
    HolderGoes goes;
    bool told; // a second starter is told the holder's ID; else 0
};

// The scene is the test's own user's, or nobody's, whose file and
// directory it is then.
class PidfhHolderGoes : public ::testing::TestWithParam<std::tuple<GoesCase, bool>> {};

// Whether the record of process pid shows Z, within a few seconds.
bool shows_ended(pid_t pid)
{
    for (int i = 0; i < 500; ++i) {
        std::string record = vt::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
        const size_t name_end = record.rfind(')');
        if (name_end != std::string::npos && record.compare(name_end + 2, 1, "Z") == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_P(PidfhHolderGoes, ASecondStarterIsToldTheIdOnlyWhileAThreadOfTheHolderRuns)
{
    const GoesCase &c = std::get<0>(GetParam());
    const bool as_nobody = std::get<1>(GetParam());
    if (as_nobody && !vt::is_root())
        GTEST_SKIP() << "needs root: a scene of another user's";
    TempDir dir;
    if (as_nobody) {
        ASSERT_EQ(chown(dir.path().c_str(), vt::nobody_uid, vt::nobody_gid), 0);
    }
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/").c_str());
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    std::fflush(nullptr);
    const pid_t holder = fork();
    if (holder == 0) {
        close(report[0]);
        ov_pidfh *fh = nullptr;
        if ((as_nobody && vt::drop_root() != 0) ||
            (fh = ov_pidfh_open("svc", nullptr)) == nullptr || ov_pidfh_write(fh) != 0)
            _exit(125);
        pid_t keeper = 0;
        if (c.goes == HolderGoes::first_thread_ends) {
            pthread_t t;
            if (pthread_create(
                    &t, nullptr,
                    [](void *) -> void * {
                        for (;;)
                            pause();
                    },
                    nullptr) != 0)
                _exit(125);
        } else if ((keeper = fork()) == 0) {
            for (;;)
                pause();
        }
        if (write(report[1], &keeper, sizeof keeper) != sizeof keeper)
            _exit(125);
        // Only this thread ends: the system call, not pthread_exit(), which
        // would unwind through the test's frames.
        if (c.goes == HolderGoes::first_thread_ends)
            syscall(SYS_exit, 0);
        VT_FLUSH_COVERAGE();
        _exit(0);
    }
    close(report[1]);
    pid_t keeper = -1;
    const bool reported = read(report[0], &keeper, sizeof keeper) == sizeof keeper;
    close(report[0]);
    const bool ended = reported && shows_ended(holder);
    std::string told;
    if (ended) {
        auto r = vt::run_child([&] {
            if (as_nobody && vt::drop_root() != 0)
                return 125;
            pid_t other = -1;
            ov_pidfh *fh = ov_pidfh_open("svc", &other);
            std::printf("%s %ld", fh == nullptr ? std::strerror(errno) : "held",
                        static_cast<long>(other));
            return 0;
        });
        told = r.exited_ok() ? r.output : vt::describe(r.status);
    }
    if (keeper > 0)
        kill(keeper, SIGKILL);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_TRUE(reported) << "the holder did not start";
    ASSERT_TRUE(ended) << "the holder's record never showed Z";
    EXPECT_EQ(told, std::string(std::strerror(EEXIST)) + " " + std::to_string(c.told ? holder : 0));
}

const GoesCase goes_cases[] = {
    {"its first thread ended, another runs", HolderGoes::first_thread_ends, true},
    {"it ended, not yet reaped, a child keeps the lock", HolderGoes::ends_unreaped, false},
};

INSTANTIATE_TEST_SUITE_P(, PidfhHolderGoes,
                         ::testing::Combine(::testing::ValuesIn(goes_cases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<GoesCase, bool>> &info) {
                             return vt::row_name(std::string(std::get<0>(info.param).what) +
                                                 (std::get<1>(info.param) ? " as nobody" : ""));
                         });

// A holder in a PID namespace below the starter's, its first process, as
// a container's daemon in a directory it shares: the ID it writes, 1, is
// its namespace's, and names another process here, one that started long
// before. Its lock shows it where it runs. The scene is root's or nobody's.
class PidfhHolderBelow : public ::testing::TestWithParam<bool> {};

TEST_P(PidfhHolderBelow, ASecondStarterIsToldNoIdThatNamesAnotherProcessHere)
{
    const bool as_nobody = GetParam();
    if (!vt::is_root())
        GTEST_SKIP() << "needs root: a new PID namespace";
    TempDir dir;
    if (as_nobody) {
        ASSERT_EQ(chown(dir.path().c_str(), vt::nobody_uid, vt::nobody_gid), 0);
    }
    const std::string file = dir / "svc.pid";
    int ready[2], finish[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(finish, O_CLOEXEC), 0);
    std::fflush(nullptr);
    const pid_t outside = fork();
    if (outside == 0) {
        if (unshare(CLONE_NEWPID) != 0)
            _exit(125);
        std::fflush(nullptr);
        const pid_t first = fork();
        if (first == 0) {
            close(ready[0]);
            close(finish[1]);
            ov_pidfh *fh = nullptr;
            char c;
            if ((as_nobody && vt::drop_root() != 0) ||
                (fh = ov_pidfh_open_path(file.c_str(), 0644, nullptr)) == nullptr ||
                ov_pidfh_write(fh) != 0 || write(ready[1], "", 1) != 1 ||
                read(finish[0], &c, 1) < 0)
                _exit(125);
            ov_pidfh_remove(fh);
            VT_FLUSH_COVERAGE();
            _exit(0);
        }
        // The pipes are the first process's alone.
        for (const int fd : {ready[0], ready[1], finish[0], finish[1]})
            close(fd);
        int status = -1;
        waitpid(first, &status, 0);
        VT_FLUSH_COVERAGE();
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 124);
    }
    close(ready[1]);
    close(finish[0]);
    char c;
    const bool held = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    const auto content = vt::read_file(file);
    auto r = vt::run_child([&] {
        if (as_nobody && vt::drop_root() != 0)
            return 125;
        pid_t other = -1;
        ov_pidfh *fh = ov_pidfh_open_path(file.c_str(), 0644, &other);
        std::printf("%s %ld", fh == nullptr ? std::strerror(errno) : "held",
                    static_cast<long>(other));
        return 0;
    });
    close(finish[1]);
    int status = -1;
    waitpid(outside, &status, 0);
    ASSERT_TRUE(held) << "the holder did not start: " << vt::describe(status);
    EXPECT_EQ(content, "1\n");
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, std::string(std::strerror(EEXIST)) + " 0");
    EXPECT_EQ(status, 0) << vt::describe(status);
}

INSTANTIATE_TEST_SUITE_P(, PidfhHolderBelow, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "AsNobody" : "AsRoot");
                         });

// Twenty starters released at once: each reports on the pipe, in one write,
// "held PID" or "EEXIST OTHERPID"; the holder keeps the file until all have
// reported.
std::vector<std::string> race_starters(const TempDir &dir, int starters)
{
    int go[2], report[2], release[2];
    if (pipe2(go, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0 ||
        pipe2(release, O_CLOEXEC) != 0)
        return {};
    setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
    std::vector<pid_t> children;
    for (int i = 0; i < starters; ++i) {
        fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            close(go[1]);
            close(release[1]);
            char c;
            if (read(go[0], &c, 1) < 0)
                _exit(125);
            pid_t other = -1;
            ov_pidfh *fh = ov_pidfh_open("svc", &other);
            char line[64];
            int n;
            if (fh != nullptr && ov_pidfh_write(fh) == 0)
                n = std::snprintf(line, sizeof line, "held %ld\n", static_cast<long>(getpid()));
            else
                n = std::snprintf(line, sizeof line, "%s %ld\n",
                                  errno == EEXIST ? "EEXIST" : std::strerror(errno),
                                  static_cast<long>(other));
            if (write(report[1], line, static_cast<size_t>(n)) != n)
                _exit(125);
            if (fh != nullptr) {
                if (read(release[0], &c, 1) < 0)
                    _exit(125);
                ov_pidfh_remove(fh);
            }
            VT_FLUSH_COVERAGE();
            _exit(0);
        }
        children.push_back(child);
    }
    unsetenv("VORN_PIDFILE_DIR");
    close(go[0]);
    close(report[1]);
    close(release[0]);
    close(go[1]); // all at once
    std::string all;
    char buf[512];
    ssize_t n;
    while (std::count(all.begin(), all.end(), '\n') < starters &&
           (n = read(report[0], buf, sizeof buf)) > 0)
        all.append(buf, static_cast<size_t>(n));
    close(release[1]);
    close(report[0]);
    for (pid_t c : children)
        waitpid(c, nullptr, 0);
    std::vector<std::string> lines;
    size_t at = 0, end;
    while ((end = all.find('\n', at)) != std::string::npos) {
        lines.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Nothing at the path; a killed instance's file; a file that is not safe to
// hold (others may write it), which is replaced; and, for root, another
// user's file. What such a file holds names a live process, the test's own,
// which no starter may take for the holder.
struct StartersCase {
    const char *what;
    mode_t mode; // of the file at the path; 0 for none
    uid_t owner; // with root
};

class PidfhStarters : public ::testing::TestWithParam<StartersCase> {};

TEST_P(PidfhStarters, OfTwentyStartersExactlyOneHoldsTheFile)
{
    const StartersCase &c = GetParam();
    if (c.owner != 0 && !vt::is_root())
        GTEST_SKIP() << "needs root: plants a file owned by another user";
    const std::string stale = vt::pid_text(getpid());
    TempDir dir;
    if (c.mode != 0) {
        ASSERT_TRUE(vt::write_file(dir / "svc.pid", stale, c.mode));
        ASSERT_EQ(chmod((dir / "svc.pid").c_str(), c.mode), 0);
        ASSERT_EQ(chown((dir / "svc.pid").c_str(), c.owner != 0 ? c.owner : geteuid(),
                        static_cast<gid_t>(-1)),
                  0);
    }
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto lines = race_starters(dir, 20);
        ASSERT_EQ(lines.size(), 20u);
        std::vector<std::string> held;
        for (const auto &l : lines)
            if (l.compare(0, 5, "held ") == 0)
                held.push_back(l.substr(5));
        ASSERT_EQ(held.size(), 1u) << ::testing::PrintToString(lines);
        for (const auto &l : lines) {
            if (l.compare(0, 5, "held ") != 0) {
                EXPECT_EQ(l, "EEXIST " + held[0]);
            }
        }
        EXPECT_FALSE(vt::exists(dir / "svc.pid")) << "the holder removed it";
        EXPECT_EQ(vt::list_dir(dir.path()), std::vector<std::string>{}) << "a file was left";
        if (c.mode != 0) { // again, for the next round
            ASSERT_TRUE(vt::write_file(dir / "svc.pid", stale, c.mode));
            ASSERT_EQ(chmod((dir / "svc.pid").c_str(), c.mode), 0);
            ASSERT_EQ(chown((dir / "svc.pid").c_str(), c.owner != 0 ? c.owner : geteuid(),
                            static_cast<gid_t>(-1)),
                      0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, PidfhStarters,
                         ::testing::Values(StartersCase{"no file", 0, 0},
                                           StartersCase{"a stale file", 0644, 0},
                                           StartersCase{"a file others may write", 0666, 0},
                                           StartersCase{"another user's file", 0644, 4242}),
                         vt::RowName());

// What stands at the path before an open, and what the open must make of it.
struct PathCase {
    const char *what;
    std::function<bool(const TempDir &)> plant; // plants dir/svc.pid
    int error;                                  // 0: held
    bool same_inode = false;                    // held as it stood, not replaced
    bool needs_root = false;
    bool premade_dir = false; // the directory is not the opener's to change
    std::string other = {};   // a second name, which keeps its content
    uid_t owner = 0;          // with root: the file's owner, if not the opener
};

const PathCase path_cases[] = {
    {"a symbolic link",
     [](const TempDir &d) {
         return vt::write_file(d / "target", "precious\n") &&
                symlink("target", (d / "svc.pid").c_str()) == 0;
     },
     ELOOP},
    {"a FIFO, without blocking",
     [](const TempDir &d) { return mkfifo((d / "svc.pid").c_str(), 0644) == 0; }, ENXIO},
    {"a directory", [](const TempDir &d) { return mkdir((d / "svc.pid").c_str(), 0755) == 0; },
     EISDIR},
    {"a device",
     [](const TempDir &d) {
         return mknod((d / "svc.pid").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
     },
     ENXIO, false, true},
    {"a lone file of ours: held as it stands",
     [](const TempDir &d) { return vt::write_file(d / "svc.pid", "4242\n"); }, 0, true},
    {"a file of ours that others may write: replaced",
     [](const TempDir &d) {
         return vt::write_file(d / "svc.pid", "4242\n") &&
                chmod((d / "svc.pid").c_str(), 0666) == 0;
     },
     0},
    {"a file of ours with a second name: replaced, the other name kept",
     [](const TempDir &d) {
         return vt::write_file(d / "other", "precious\n") &&
                link((d / "other").c_str(), (d / "svc.pid").c_str()) == 0;
     },
     0, false, false, false, "other"},
    {"another user's file: replaced",
     [](const TempDir &d) { return vt::write_file(d / "svc.pid", "4242\n"); }, 0, false, true,
     false, "", 4242},
    // A directory the opener may not change, as an init script's: its
    // own lone file is held as it stands, anything else refused.
    {"a pre-made lone file of ours: held as it stands",
     [](const TempDir &d) { return vt::write_file(d / "svc.pid", "4242\n"); }, 0, true, false,
     true},
    {"a pre-made file others may write: refused",
     [](const TempDir &d) {
         return vt::write_file(d / "svc.pid", "4242\n") &&
                chmod((d / "svc.pid").c_str(), 0666) == 0;
     },
     EPERM, true, false, true},
    {"a file of ours that we may not write: refused",
     [](const TempDir &d) { return vt::write_file(d / "svc.pid", "4242\n", 0444); }, EACCES},
    {"another user's file that we may not even read: refused",
     [](const TempDir &d) { return vt::write_file(d / "svc.pid", "4242\n", 0600); }, EACCES, false,
     true, false, "", 4242},
    {"a pre-made file with a second name: refused",
     [](const TempDir &d) {
         return vt::write_file(d / "other", "precious\n") &&
                link((d / "other").c_str(), (d / "svc.pid").c_str()) == 0;
     },
     EMLINK, true, false, true, "other"},
};

class PidfhPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(PidfhPath, ThePathsRulesAreTheWritersRules)
{
    const PathCase &c = GetParam();
    if (c.needs_root && !vt::is_root())
        GTEST_SKIP() << "needs root: makes a device or a file of another user";
    TempDir dir;
    ASSERT_TRUE(c.plant(dir)) << std::strerror(errno);
    // The opener is nobody, for root, in a directory of its own (or,
    // pre-made, root's); anybody else, in its own (made read-only).
    if (vt::is_root()) {
        const uid_t owner = c.owner != 0 ? c.owner : vt::nobody_uid;
        for (const auto &n : vt::list_dir(dir.path())) {
            ASSERT_EQ(lchown((dir / n).c_str(), owner, owner), 0);
        }
        if (!c.premade_dir) {
            ASSERT_EQ(chown(dir.path().c_str(), vt::nobody_uid, vt::nobody_gid), 0);
        }
    } else if (c.premade_dir) {
        ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    }
    struct stat before;
    ASSERT_EQ(lstat((dir / "svc.pid").c_str(), &before), 0);
    const std::optional<std::string> other_before =
        c.other.empty() ? std::nullopt : vt::read_file(dir / c.other);
    auto r = vt::run_child([&] {
        if (vt::is_root() && vt::drop_root() != 0)
            return 125;
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        const size_t fds = vt::open_fds();
        ov_pidfh *fh = ov_pidfh_open("svc", nullptr);
        if (fh == nullptr) {
            std::printf("%s%s", std::strerror(errno),
                        vt::open_fds() == fds ? "" : " (a descriptor left open)");
            return 0;
        }
        std::printf("held %s", ov_pidfh_write(fh) == 0 ? "written" : std::strerror(errno));
        ov_pidfh_close(fh);
        return 0;
    });
    chmod(dir.path().c_str(), 0755);
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, c.error == 0 ? std::string("held written") : std::strerror(c.error));
    struct stat after;
    ASSERT_EQ(lstat((dir / "svc.pid").c_str(), &after), 0);
    if (c.error == 0) {
        EXPECT_EQ(vt::read_file(dir / "svc.pid"), vt::pid_text(r.pid));
        EXPECT_EQ(after.st_ino == before.st_ino, c.same_inode);
    } else {
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
    if (!c.other.empty()) {
        EXPECT_EQ(vt::read_file(dir / c.other), other_before);
    }
    for (const auto &n : vt::list_dir(dir.path()))
        EXPECT_NE(n.back(), '~') << "a temporary file was left: " << n;
}

INSTANTIATE_TEST_SUITE_P(, PidfhPath, ::testing::ValuesIn(path_cases), vt::RowName());

TEST(Pidfh, AForkedChildsCloseLeavesTheFileAndTheLock)
{
    TempDir dir;
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/").c_str());
    Held h;
    h.fh = ov_pidfh_open("svc", nullptr);
    ASSERT_NE(h.fh, nullptr) << std::strerror(errno);
    ASSERT_EQ(ov_pidfh_write(h.fh), 0);
    const int fd = ov_pidfh_fileno(h.fh);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "the descriptor is not close-on-exec";
    auto r = vt::run_child([&] { return ov_pidfh_close(h.fh) == 0 ? 0 : 1; });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), vt::pid_text(getpid()));
    EXPECT_EQ(try_open("svc"), "EEXIST " + std::to_string(getpid()));
    // After a later fork, the new process writes its own ID.
    auto w = vt::run_child([&] { return ov_pidfh_write(h.fh) == 0 ? 0 : 1; });
    EXPECT_TRUE(w.exited_ok());
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), vt::pid_text(w.pid));
}

TEST(Pidfh, RemoveLeavesAFileThatIsNoLongerTheOneHeld)
{
    TempDir dir;
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/").c_str());
    ov_pidfh *fh = ov_pidfh_open("svc", nullptr);
    ASSERT_NE(fh, nullptr);
    // ov_pid_file_write() replaces the file: the handle holds the old inode.
    char *path = ov_pid_file_write("svc");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(ov_pidfh_remove(fh), 0);
    EXPECT_EQ(vt::read_file(path), vt::pid_text(getpid())) << "another file was removed";
    ov_pid_file_delete(&path);
    // Removed by someone else already: no error.
    fh = ov_pidfh_open("svc", nullptr);
    ASSERT_NE(fh, nullptr);
    ASSERT_EQ(unlink((dir / "svc.pid").c_str()), 0);
    EXPECT_EQ(ov_pidfh_remove(fh), 0);
}

// What is done to the path between a handle's write and its remove, in
// the writing process.
struct BeforeRemove {
    const char *what;
    std::function<bool(const std::string &dir, const std::string &file)> act;
    int error;        // the remove's errno; 0: it returns 0
    const char *left; // what then stands at the path; null: nothing
    // Run as root before the writer starts, in its directory: a file of
    // root's that act can use.
    std::function<bool(const std::string &dir)> plant = {};
};

const BeforeRemove before_removes[] = {
    {"Nothing", [](const std::string &, const std::string &) { return true; }, 0, nullptr},
    {"RemovedBySomeoneElse",
     [](const std::string &, const std::string &file) { return unlink(file.c_str()) == 0; }, 0,
     nullptr},
    // Another file of the same user's renamed over the path: it stays.
    {"ReplacedByAnotherFile",
     [](const std::string &dir, const std::string &file) {
         const std::string other = dir + "/other";
         return vt::write_file(other, "other\n") && rename(other.c_str(), file.c_str()) == 0;
     },
     0, "other\n"},
    // Another user's file, which the writer may neither read nor link to
    // (protected hard links), renamed over the path: it stays there.
    {"ReplacedByAnotherUsersFile",
     [](const std::string &dir, const std::string &file) {
         return rename((dir + "/theirs").c_str(), file.c_str()) == 0;
     },
     0, "theirs\n",
     [](const std::string &dir) {
         const std::string theirs = dir + "/theirs";
         return vt::write_file(theirs, "theirs\n", 0600) && chmod(theirs.c_str(), 0600) == 0;
     }},
    // The directory no longer lets its owner change it: the file stays,
    // emptied, and the remove says why.
    {"TheDirectoryRefuses",
     [](const std::string &dir, const std::string &) { return chmod(dir.c_str(), 0555) == 0; },
     EACCES, ""},
};

// The names a handle is opened by: a short one, and one whose file's name
// leaves no room for a private name beside it (NAME_MAX).
struct HandleName {
    const char *what;
    std::string name;
};

const HandleName handle_names[] = {
    {"AShortName", "svc"},
    {"ANameTooLongForAPrivateOneBesideIt", std::string(NAME_MAX - std::strlen(".pid") - 4, 'n')},
};

class PidfhRemoveAfter : public ::testing::TestWithParam<std::tuple<HandleName, BeforeRemove>> {};

TEST_P(PidfhRemoveAfter, TheRemoveTakesOnlyTheFileHeldAndSaysWhyItCouldNot)
{
    const HandleName &n = std::get<0>(GetParam());
    const BeforeRemove &c = std::get<1>(GetParam());
    if (c.plant && !vt::is_root())
        GTEST_SKIP() << "needs root: plants a file of another user's";
    TempDir dir;
    const std::string file = dir / (n.name + ".pid");
    if (c.plant) {
        ASSERT_TRUE(c.plant(dir.path()));
    }
    // Root's child runs as nobody, whom a directory's mode binds.
    if (vt::is_root()) {
        ASSERT_EQ(chown(dir.path().c_str(), vt::nobody_uid, vt::nobody_gid), 0);
    }
    auto r = vt::run_child([&] {
        if (vt::is_root() && vt::drop_root() != 0)
            return 125;
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        ov_pidfh *fh = ov_pidfh_open(n.name.c_str(), nullptr);
        if (fh == nullptr || ov_pidfh_write(fh) != 0 || !c.act(dir.path(), file))
            return 125;
        errno = 0;
        const int rc = ov_pidfh_remove(fh);
        std::printf("%d %s", rc, rc == 0 ? "" : std::strerror(errno));
        return chmod(dir.path().c_str(), 0755) == 0 ? 0 : 125;
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status) << ": " << r.output;
    EXPECT_EQ(r.output, c.error == 0 ? "0 " : "-1 " + std::string(std::strerror(c.error)));
    EXPECT_EQ(vt::read_file(file),
              c.left != nullptr ? std::optional<std::string>(c.left) : std::nullopt);
    EXPECT_EQ(vt::list_dir(dir.path()).size(), c.left != nullptr ? 1u : 0u)
        << "a private name was left";
}

INSTANTIATE_TEST_SUITE_P(, PidfhRemoveAfter,
                         ::testing::Combine(::testing::ValuesIn(handle_names),
                                            ::testing::ValuesIn(before_removes)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).what) + "_" +
                                    std::get<1>(info.param).what;
                         });

// The held file rewritten in place by someone else, with another ID: no
// longer this process's file, which its remove leaves.
struct RewriteCase {
    const char *what;
    std::string (*text)(pid_t self);
};

class PidfhRewrittenByAnother : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(PidfhRewrittenByAnother, TheRemoveOnlyClosesTheHandle)
{
    TempDir dir;
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/").c_str());
    ov_pidfh *fh = ov_pidfh_open("svc", nullptr);
    ASSERT_NE(fh, nullptr) << std::strerror(errno);
    ASSERT_EQ(ov_pidfh_write(fh), 0);
    const std::string text = GetParam().text(getpid());
    ASSERT_TRUE(vt::write_file(dir / "svc.pid", text));
    EXPECT_EQ(ov_pidfh_remove(fh), 0);
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), text);
}

INSTANTIATE_TEST_SUITE_P(, PidfhRewrittenByAnother,
                         ::testing::Values(RewriteCase{"a longer ID",
                                                       [](pid_t) { return vt::longest_pid_text; }},
                                           // Ours with its digits turned to nines, or eights.
                                           RewriteCase{"an ID as long as ours",
                                                       [](pid_t self) {
                                                           std::string t = vt::pid_text(self);
                                                           const char d = t[0] == '9' ? '8' : '9';
                                                           std::replace_if(
                                                               t.begin(), t.end(),
                                                               [](char c) { return c != '\n'; }, d);
                                                           return t;
                                                       }}),
                         vt::RowName());

// A daemon that closed the handle's descriptor, whose number nothing took
// again: each call fails with EBADF and does nothing to the file.
struct ClosedEnd {
    const char *what;
    int (*end)(ov_pidfh *);
};

class PidfhDescriptorClosed : public ::testing::TestWithParam<ClosedEnd> {};

TEST_P(PidfhDescriptorClosed, EveryCallFailsWithEbadfAndTheFileStays)
{
    TempDir dir;
    auto r = vt::run_child([&] {
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        ov_pidfh *fh = ov_pidfh_open("svc", nullptr);
        if (fh == nullptr || ov_pidfh_write(fh) != 0)
            return 125;
        const int fd = ov_pidfh_fileno(fh);
        if (fd < 0 || close(fd) != 0)
            return 125;
        errno = 0;
        const int no = ov_pidfh_fileno(fh);
        const int no_errno = errno;
        errno = 0;
        const int written = ov_pidfh_write(fh);
        const int write_errno = errno;
        errno = 0;
        const int ended = GetParam().end(fh);
        std::printf("fileno=%d %s; write=%d %s; end=%d %s", no, std::strerror(no_errno), written,
                    std::strerror(write_errno), ended, std::strerror(errno));
        return 0;
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    const std::string ebadf = std::strerror(EBADF);
    EXPECT_EQ(r.output, "fileno=-1 " + ebadf + "; write=-1 " + ebadf + "; end=-1 " + ebadf);
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), vt::pid_text(r.pid));
}

INSTANTIATE_TEST_SUITE_P(, PidfhDescriptorClosed,
                         ::testing::Values(ClosedEnd{"remove", ov_pidfh_remove},
                                           ClosedEnd{"close", ov_pidfh_close}),
                         vt::RowName());

// Another process holds the lock on a file: a second starter is told its
// ID when the file names it, also where the starter may not signal it;
// after a short wait, 0 for anything else: no whole ID, a dead or ended
// process's, or a live process that did not take the lock. A file another
// user owns is not safe to hold, and whatever it holds, anyone may have
// put there: no ID from it.
// A second starter of svc in dir, in a child: prints the error's text, or
// "opened", and what it was told of the holder.
int print_second_starter(const TempDir &dir)
{
    setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
    pid_t other = -1;
    ov_pidfh *fh = ov_pidfh_open("svc", &other);
    std::printf("%s %ld", fh == nullptr ? std::strerror(errno) : "opened",
                static_cast<long>(other));
    return 0;
}

// Whose ID the file names, where it is not the content given.
enum class Named { content, ended_child, holder };

struct ContentCase {
    const char *what;
    const char *content;
    bool told; // the ID named is told
    bool foreign = false;
    Named named = Named::content;
};

class PidfhHeldContent : public ::testing::TestWithParam<ContentCase> {};

TEST_P(PidfhHeldContent, ASecondStarterTakesOnlyAWholeIdOfALiveProcessForTheHolders)
{
    const ContentCase &c = GetParam();
    if (c.foreign && !vt::is_root())
        GTEST_SKIP() << "needs root: a file of another user's";
    TempDir dir;
    const std::string file = dir / "svc.pid";
    pid_t ended = 0;
    std::string content = c.content;
    if (c.named == Named::ended_child) {
        ended = fork();
        if (ended == 0)
            _exit(0);
        siginfo_t info;
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);
        content = vt::pid_text(ended);
    } else if (c.named == Named::holder) {
        content = vt::pid_text(getpid());
    }
    ASSERT_TRUE(vt::write_file(file, content));
    // The starter runs as nobody: its own file, unless another user's.
    if (vt::is_root() && !c.foreign) {
        ASSERT_EQ(chown(file.c_str(), vt::nobody_uid, static_cast<gid_t>(-1)), 0);
    }
    int held = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    auto r = vt::run_child([&] {
        // As nobody, who may not signal the holder.
        if (vt::is_root() && vt::drop_root() != 0)
            return 125;
        return print_second_starter(dir);
    });
    close(held);
    if (ended > 0)
        waitpid(ended, nullptr, 0);
    EXPECT_TRUE(r.exited_ok());
    const std::string id = content.substr(0, content.find('\n'));
    EXPECT_EQ(r.output, std::string(std::strerror(EEXIST)) + (c.told ? " " + id : " 0"));
}

INSTANTIATE_TEST_SUITE_P(
    , PidfhHeldContent,
    ::testing::Values(ContentCase{"empty", "", false}, ContentCase{"no line feed", "12", false},
                      ContentCase{"letters", "abc\n", false},
                      ContentCase{"digits and a letter", "12a\n", false},
                      ContentCase{"too many digits", "99999999999\n", false},
                      ContentCase{"beyond the largest ID", "2147483648\n", false},
                      ContentCase{"beyond 32 bits", "4294967297\n", false},
                      ContentCase{"no such process", "2147483646\n", false},
                      ContentCase{"a process that has ended, not yet reaped", "", false, false,
                                  Named::ended_child},
                      // kill(0, 0) signals the caller's own process group.
                      ContentCase{"ID 0, which names no process", "0\n", false},
                      ContentCase{"the holder's own ID", "", true, false, Named::holder},
                      // Another process took the lock: nothing ties 1 to it.
                      ContentCase{"process 1, which another process holds", "1\n", false},
                      ContentCase{"the holder's own ID, in another user's file", "", false, true,
                                  Named::holder}),
    vt::RowName());

// Where the starter cannot see when a process started (no /proc, or one
// that hides other users' processes), a live process's ID is taken for the
// holder's, as before anything tied it to the file's last write; a dead
// one's never is.
struct BlindView {
    const char *what;
    const char *hidepid; // null: no /proc at all
};

class PidfhHeldContentUnseen : public ::testing::TestWithParam<BlindView> {};

TEST_P(PidfhHeldContentUnseen, TheIdOfALiveProcessIsTakenAndOfADeadOneIsNot)
{
    if (!vt::is_root())
        GTEST_SKIP() << "needs root: /proc unmounted or remounted in a mount namespace of its own";
    // Whether the file names its holder (this process), else a process
    // that does not exist; and whether the starter stays root.
    const struct {
        bool names_holder;
        bool as_root;
    } rows[] = {{true, true}, {true, false}, {false, false}};
    for (const auto &row : rows) {
        const std::string id = row.names_holder ? std::to_string(getpid()) : "2147483646";
        SCOPED_TRACE(id + (row.as_root ? " as root" : " as nobody"));
        TempDir dir;
        const std::string file = dir / "svc.pid";
        ASSERT_TRUE(vt::write_file(file, id + "\n"));
        // The starter's own file.
        if (!row.as_root) {
            ASSERT_EQ(chown(file.c_str(), vt::nobody_uid, static_cast<gid_t>(-1)), 0);
        }
        const int held = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        const char *hidepid = GetParam().hidepid;
        auto r = vt::run_child([&] {
            if (vt::private_mounts() != 0)
                return 125;
            if (hidepid == nullptr ? umount2("/proc", MNT_DETACH) != 0
                                   : mount("proc", "/proc", "proc", 0, hidepid) != 0)
                return 125;
            // Nobody may not signal the holder, nor see it under hidepid.
            if (!row.as_root && vt::drop_root() != 0)
                return 125;
            return print_second_starter(dir);
        });
        close(held);
        EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
        EXPECT_EQ(r.output,
                  std::string(std::strerror(EEXIST)) + (row.names_holder ? " " + id : " 0"));
    }
}

INSTANTIATE_TEST_SUITE_P(, PidfhHeldContentUnseen,
                         ::testing::Values(BlindView{"no /proc", nullptr},
                                           BlindView{"/proc hiding others' processes",
                                                     "hidepid=invisible"}),
                         vt::RowName());

TEST(Pidfh, NoDescriptorLeftForTheReplacementOfAnUnsafeFile)
{
    // The file at the path takes the last descriptor, and none is left for
    // the fresh one that would replace it: that error, the file as it was.
    TempDir dir;
    ASSERT_TRUE(vt::write_file(dir / "svc.pid", "4242\n", 0666));
    ASSERT_EQ(chmod((dir / "svc.pid").c_str(), 0666), 0);
    auto r = vt::run_child([&] {
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
        struct rlimit lim;
        if (probe < 0 || getrlimit(RLIMIT_NOFILE, &lim) != 0 || close(probe) != 0)
            return 125;
        lim.rlim_cur = static_cast<rlim_t>(probe) + 1;
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
            return 125;
        ov_pidfh *fh = ov_pidfh_open("svc", nullptr);
        std::printf("%s", fh == nullptr ? std::strerror(errno) : "opened");
        return 0;
    });
    EXPECT_TRUE(r.exited_ok());
    EXPECT_EQ(r.output, std::strerror(EMFILE));
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), "4242\n");
}

TEST(Pidfh, AMissingDirectoryIsAnError)
{
    TempDir dir;
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/missing/").c_str());
    errno = 0;
    EXPECT_EQ(ov_pidfh_open("svc", nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(Pidfh, AWriteBeyondTheFileSizeLimitFailsBeforeWriting)
{
    TempDir dir;
    auto r = vt::run_child([&] {
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        ov_pidfh *fh = ov_pidfh_open("svc", nullptr);
        struct rlimit lim;
        if (fh == nullptr || getrlimit(RLIMIT_FSIZE, &lim) != 0)
            return 125;
        lim.rlim_cur = 1; // SIGXFSZ at its default would end the process
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
            return 125;
        const int rc = ov_pidfh_write(fh);
        std::printf("%d %s", rc, std::strerror(errno));
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_FSIZE, &lim);
        ov_pidfh_close(fh);
        return 0;
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, std::string("-1 ") + std::strerror(EFBIG));
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), "");
}

// A relative path is made absolute, so that remove() finds it after
// daemon(3)'s chdir("/"): without a working directory, no path, whether
// the prefix or the caller's own path is relative.
struct RelativeOpener {
    const char *what;
    ov_pidfh *(*open)();
};

class PidfhUnknownWorkingDirectory : public ::testing::TestWithParam<RelativeOpener> {};

TEST_P(PidfhUnknownWorkingDirectory, OpensNothing)
{
    TempDir dir;
    auto r = vt::run_child([&] {
        const std::string gone = dir / "gone";
        if (mkdir(gone.c_str(), 0755) != 0 || chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0)
            return 125;
        ov_pidfh *fh = GetParam().open();
        std::printf("%s", fh == nullptr ? std::strerror(errno) : "opened");
        return 0;
    });
    EXPECT_TRUE(r.exited_ok());
    EXPECT_EQ(r.output, std::strerror(ENOENT));
}

INSTANTIATE_TEST_SUITE_P(
    , PidfhUnknownWorkingDirectory,
    ::testing::Values(RelativeOpener{"an empty prefix",
                                     [] {
                                         setenv("VORN_PIDFILE_DIR", "", 1);
                                         return ov_pidfh_open("svc", nullptr);
                                     }},
                      RelativeOpener{"a relative path of the caller's",
                                     [] { return ov_pidfh_open_path("svc.pid", 0644, nullptr); }}),
    vt::RowName());

TEST(Pidfh, NullArgumentsAreRejected)
{
    errno = 0;
    EXPECT_EQ(ov_pidfh_open(nullptr, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    for (int (*call)(ov_pidfh *) : {ov_pidfh_write, ov_pidfh_close, ov_pidfh_remove}) {
        errno = 0;
        EXPECT_EQ(call(nullptr), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    errno = 0;
    EXPECT_EQ(ov_pidfh_fileno(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

struct PidfhFault {
    const char *what;
    std::map<std::string, std::string> env;
    const char *end;
    std::string output; // after the open line, which is the handle's
    bool left;          // the file is still there
    std::string content = {};
    mode_t existing = 0; // a file of this mode stands at the path before
};

std::vector<PidfhFault> pidfh_faults()
{
    const std::string eio = std::to_string(EIO);
    return {
        {"all well, removed", {}, "remove", "write=0 errno=0\nremove=0 errno=0\n", false},
        {"all well, closed", {}, "close", "write=0 errno=0\nclose=0 errno=0\n", true, "-"},
        // The write fails: the file holds no partial ID.
        {"the write fails",
         {{"HELPER_WRITE_ERRNO", eio}},
         "close",
         "write=-1 errno=" + eio + "\nclose=0 errno=0\n",
         true},
        {"the write stops part-way: nothing is left",
         {{"HELPER_WRITE_ERRNO", eio}, {"HELPER_WRITE_OK", "1"}, {"HELPER_WRITE_MAX", "1"}},
         "close",
         "write=-1 errno=" + eio + "\nclose=0 errno=0\n",
         true},
        // A close that would fail (a network file system's failed
        // write-back) is asked at the write, while the file can be emptied.
        {"the close fails",
         {{"HELPER_CLOSE_ERRNO", eio}},
         "close",
         "write=-1 errno=" + eio + "\nclose=0 errno=0\n",
         true,
         ""},
        // The file goes back where it was, holding the ID.
        {"the unlink fails",
         {{"HELPER_UNLINK_ERRNO", std::to_string(EBUSY)}},
         "remove",
         "write=0 errno=0\nremove=-1 errno=" + std::to_string(EBUSY) + "\n",
         true,
         "-"},
        // A file others may write is replaced by a locked one of the
        // caller's, with plain rename() on every system.
        {"a file others may write is replaced",
         {},
         "close",
         "write=0 errno=0\nclose=0 errno=0\n",
         true,
         "-",
         0666},
        {"the rename fails: that errno, the file as it was",
         {{"HELPER_RENAME_ERRNO", eio}},
         "close",
         "open=" + eio + " other=-1\n",
         true,
         "4242\n",
         0666},
        // Removed by another starter between the look and the open: made anew.
        {"the file vanishes before it is opened",
         {{"HELPER_VANISH", "1"}},
         "close",
         "write=0 errno=0\nclose=0 errno=0\n",
         true,
         "-",
         0644},
        // The temporary file vanished under every try: the path changes
        // under the open each time, as if another starter were taking it,
        // and it gives up.
        {"the temporary file is never found",
         {{"HELPER_RENAME_ERRNO", std::to_string(ENOENT)}},
         "close",
         "open=" + std::to_string(EEXIST) + " other=0\n",
         true,
         "4242\n",
         0666},
        {"the unlink is refused",
         {{"HELPER_UNLINK_ERRNO", std::to_string(EACCES)}},
         "remove",
         "write=0 errno=0\nremove=-1 errno=" + std::to_string(EACCES) + "\n",
         true},
        // Removed by another starter just after the look, before the open:
        // made anew.
        {"the file is removed between the look and the open",
         {{"HELPER_SWAP", "gone"}},
         "close",
         "write=0 errno=0\nclose=0 errno=0\n",
         true,
         "-",
         0644},
        // Another file takes the path between the look and the open: the
        // open starts again, and holds that file.
        {"another file takes the path between the look and the open",
         {{"HELPER_SWAP", "copy"}},
         "close",
         "write=0 errno=0\nclose=0 errno=0\n",
         true,
         "-",
         0644},
        // Removed just after the open: held by nobody, it is taken for a
        // file gone, and a new one is made and held.
        {"the file is removed just after its open",
         {{"HELPER_VANISH_OPENED", "1"}},
         "close",
         "write=0 errno=0\nclose=0 errno=0\n",
         true,
         "-",
         0644},
        // No lock, no guard: the lock's errno, *otherpid untouched, and the
        // file as it was.
        {"the file system has no locks",
         {{"HELPER_FLOCK_ERRNO", std::to_string(ENOLCK)}},
         "close",
         "open=" + std::to_string(ENOLCK) + " other=-1\n",
         true,
         "4242\n",
         0644},
    };
}

class PidfhHelperFault : public ::testing::TestWithParam<PidfhFault> {};

TEST_P(PidfhHelperFault, FaultsMadeByTheHelperProgram)
{
    const PidfhFault &c = GetParam();
    TempDir dir;
    if (c.existing != 0) {
        ASSERT_TRUE(vt::write_file(dir / "svc.pid", "4242\n", c.existing));
        ASSERT_EQ(chmod((dir / "svc.pid").c_str(), c.existing), 0);
    }
    vt::HelperRun run;
    run.args = {"pidfh", "svc", c.end};
    run.env["VORN_PIDFILE_DIR"] = dir.path() + "/";
    for (const auto &kv : c.env)
        run.env[kv.first] = kv.second;
    auto r = vt::run_helper(run);
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(vt::exists(dir / "svc.pid"), c.left);
    if (c.left) {
        EXPECT_EQ(vt::read_file(dir / "svc.pid"),
                  c.content == "-" ? vt::pid_text(r.pid) : c.content);
    }
}

INSTANTIATE_TEST_SUITE_P(, PidfhHelperFault, ::testing::ValuesIn(pidfh_faults()), vt::RowName());

// On a file system without locks the file an open made at a new path
// goes again: NULL with ENOLCK, and nothing left behind.
TEST(Pidfh, WithoutLocksAnOpenAtANewPathLeavesNothing)
{
    TempDir dir;
    vt::HelperRun run;
    run.args = {"pidfh", "svc", "close"};
    run.env["VORN_PIDFILE_DIR"] = dir.path() + "/";
    run.env["HELPER_FLOCK_ERRNO"] = std::to_string(ENOLCK);
    auto r = vt::run_helper(run);
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, "open=" + std::to_string(ENOLCK) + " other=-1\n");
    EXPECT_EQ(vt::list_dir(dir.path()), std::vector<std::string>{});
}

TEST(PidFileHandleOwner, RemovesInTheOpeningProcessAndOnlyClosesInAChild)
{
    static_assert(!std::is_copy_constructible_v<vornutil::pid_file_handle>);
    static_assert(std::is_nothrow_move_constructible_v<vornutil::pid_file_handle>);
    TempDir dir;
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/").c_str());
    {
        auto owner = vornutil::pid_file_handle::open("svc");
        ASSERT_TRUE(owner) << std::strerror(errno);
        ASSERT_EQ(owner.write(), 0);
        EXPECT_GE(owner.fileno(), 0);
        pid_t other = -1;
        auto second = vornutil::pid_file_handle::open("svc", &other);
        EXPECT_FALSE(second);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(other, getpid());
        EXPECT_EQ(second.write(), -1);
        EXPECT_EQ(second.fileno(), -1);
        // A worker lets its copy go: the file and the lock stay.
        auto r = vt::run_child([&] {
            vornutil::pid_file_handle moved(std::move(owner));
            return 0;
        });
        EXPECT_TRUE(r.exited_ok());
        EXPECT_EQ(vt::read_file(dir / "svc.pid"), vt::pid_text(getpid()));
        EXPECT_EQ(try_open("svc"), "EEXIST " + std::to_string(getpid()));
        vornutil::pid_file_handle moved;
        moved = std::move(owner);
        EXPECT_FALSE(owner);
        EXPECT_TRUE(moved);
    }
    EXPECT_FALSE(vt::exists(dir / "svc.pid"));
    // Released, the handle is the caller's.
    auto owner = vornutil::pid_file_handle::open("svc");
    ov_pidfh *fh = owner.release();
    ASSERT_NE(fh, nullptr);
    EXPECT_FALSE(owner);
    EXPECT_EQ(ov_pidfh_close(fh), 0);
    EXPECT_TRUE(vt::exists(dir / "svc.pid"));
}

} // namespace
