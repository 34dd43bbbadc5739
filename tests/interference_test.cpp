// SPDX-License-Identifier: BSD-2-Clause
// What other processes do to a PID file and to those who write it: readers
// holding locks, kills between two calls, files rewritten or made afresh
// since they were written, forked and cloned children, a handle's
// descriptor closed and its number reused, leftovers of the killed, and a
// co-tenant's names beside the path. Each in real processes.
#include "support.h"
#include "vornutil.h"
#include "vornutil.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <tuple>

namespace {

using vt::TempDir;

using vt::other_uid;
using vt::stat_of;

// How long a call that must not wait is given before it is taken for one
// that waits: far beyond the short retries the library allows itself, far
// below a test's timeout.
constexpr auto patience = std::chrono::seconds(10);

void pause_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

struct BoundedResult {
    vt::ChildResult child;
    bool ended = false; // false: still running after patience, and killed
};

// Runs body in a forked child, as vt::run_child() does, with meanwhile
// run in the parent once the child is started; the child is killed if it
// has not ended within patience.
BoundedResult run_bounded(const std::function<int()> &body,
                          const std::function<void()> &meanwhile = {})
{
    BoundedResult b;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return b;
    std::fflush(nullptr);
    b.child.pid = fork();
    if (b.child.pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        int rc = body();
        std::fflush(stdout);
        VT_FLUSH_COVERAGE();
        _exit(rc);
    }
    close(fds[1]);
    if (b.child.pid < 0) {
        close(fds[0]);
        return b;
    }
    (void)fcntl(fds[0], F_SETFL, O_NONBLOCK);
    auto drain = [&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            b.child.output.append(buf, static_cast<size_t>(n));
    };
    if (meanwhile)
        meanwhile();
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        drain();
        if (waitpid(b.child.pid, &b.child.status, WNOHANG) == b.child.pid) {
            b.ended = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(b.child.pid, SIGKILL);
            while (waitpid(b.child.pid, &b.child.status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        pause_ms(2);
    }
    drain();
    close(fds[0]);
    return b;
}

bool killed_by(const vt::ChildResult &r, int sig)
{
    return WIFSIGNALED(r.status) && WTERMSIG(r.status) == sig;
}

// A table's row is reported by its name, in the test's name and when it
// fails.
struct {
    template <typename Row> std::string operator()(const ::testing::TestParamInfo<Row> &info) const
    {
        return info.param.name;
    }
} named_row;

using vt::Companion;
using vt::helper_in;

// Which locks a companion takes on the file it opens.
enum lock_kind : unsigned {
    shared_flock = 1,
    exclusive_flock = 2,
    // An open file description's record lock, F_OFD_SETLK: the kind that
    // fcntl() readers take.
    record_read_lock = 4,
};

// A process that opens path for reading only, as user uid when given (0:
// the test's own), takes locks on it, and holds them until it goes: what
// anyone who may read the file can do.
std::unique_ptr<Companion> hold_locked(const std::string &path, unsigned locks, uid_t uid = 0)
{
    return std::make_unique<Companion>([path, locks, uid] {
        if (uid != 0 && vt::drop_root(uid, uid) != 0)
            return false;
        // Held open until the process goes.
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        if ((locks & record_read_lock) != 0) {
            struct flock lock = {};
            lock.l_type = F_RDLCK;
            lock.l_whence = SEEK_SET;
            if (fcntl(fd, F_OFD_SETLK, &lock) != 0)
                return false;
        }
        if ((locks & shared_flock) != 0 && flock(fd, LOCK_SH | LOCK_NB) != 0)
            return false;
        if ((locks & exclusive_flock) != 0 && flock(fd, LOCK_EX | LOCK_NB) != 0)
            return false;
        return true;
    });
}

// The names in dir other than the PID file's, the leftovers of writers.
std::vector<std::string> others_in(const TempDir &dir, const std::string &pid_file = "svc.pid")
{
    auto names = vt::list_dir(dir.path());
    names.erase(std::remove(names.begin(), names.end(), pid_file), names.end());
    return names;
}

// A directory that refuses new files to the process that writes the PID
// file, holding a file made beforehand for it, as an init script makes one
// for a service user: as root, the writer runs as nobody, who may not write
// the directory, and the file is nobody's; otherwise the directory is made
// read-only for its own user until the test ends.
class RefusingDirectory : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(vt::write_file(file, vt::longest_pid_text, 0644));
        if (vt::is_root()) {
            ASSERT_EQ(chown(file.c_str(), vt::nobody_uid, vt::nobody_gid), 0);
        } else {
            ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
        }
        before = stat_of(file);
    }
    void TearDown() override { chmod(dir.path().c_str(), 0755); }

    // In the writer's child: becomes the user the file was made for, with
    // the directory as its prefix.
    int become_writer() const
    {
        if (vt::is_root() && vt::drop_root() != 0)
            return -1;
        return setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
    }

    // Whoever else reads the file: another user where the test can be one.
    static uid_t reader() { return vt::is_root() ? other_uid : 0; }

    // Whether the file is still the file made beforehand, as it was.
    void expect_as_it_was(const std::string &content) const
    {
        EXPECT_EQ(stat_of(file).st_ino, before.st_ino);
        EXPECT_EQ(vt::read_file(file), content);
    }

    TempDir dir;
    const std::string file = dir / "svc.pid";
    struct stat before = {};
};

// A writer that meets a reader who holds its lock. Readers take a lock of
// either kind: a shared flock(), which the manual page tells them to take,
// or a record lock, which fcntl() readers take; this one holds both on its
// descriptor, and no writer may wait on either.
struct ReaderCase {
    const char *name;
    // The helper's write, in a directory that refuses its temporary file,
    // as HELPER_TEMP_ERRNO=EPERM makes it; otherwise the library's call in
    // a directory the caller may not write.
    bool helper;
    bool registration; // ov_pidfile() rather than ov_pid_file_write()
};

void PrintTo(const ReaderCase &row, std::ostream *os)
{
    *os << row.name;
}

class AReaderHoldsTheFile : public RefusingDirectory,
                            public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(AReaderHoldsTheFile, TheWriterFailsAtOnceAndLeavesTheFile)
{
    const ReaderCase &c = GetParam();
    if (c.helper) {
        // The helper runs as the test's own user, whose file it must be.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(chown(file.c_str(), geteuid(), getegid()), 0);
    }
    auto reading = hold_locked(file, shared_flock | record_read_lock, reader());
    ASSERT_TRUE(reading->ready());
    auto b = run_bounded([&] {
        if (c.helper)
            return vt::exec_helper(
                helper_in(dir, {"write", "svc"}, {{"HELPER_TEMP_ERRNO", std::to_string(EPERM)}}));
        if (become_writer() != 0)
            return 125;
        if (c.registration) {
            ov_pidfile("svc");
            std::fflush(stdout);
            std::exit(0);
        }
        char *path = ov_pid_file_write("svc");
        std::printf("path=%s errno=%d\n", path != nullptr ? path : "(none)", errno);
        free(path);
        return 0;
    });
    ASSERT_TRUE(b.ended) << "still waiting for the reader after " << patience.count() << " s";
    EXPECT_TRUE(b.child.exited_ok()) << vt::describe(b.child.status) << ": " << b.child.output;
    if (!c.registration) {
        EXPECT_NE(b.child.output.find("path=(none) errno=" + std::to_string(EAGAIN) + "\n"),
                  std::string::npos)
            << b.child.output;
    }
    expect_as_it_was(vt::longest_pid_text);
}

const ReaderCase reader_cases[] = {
    {"WriteWhereTheDirectoryRefusesTemporaryFiles", true, false},
    {"WriteInADirectoryTheCallerMayNotWrite", false, false},
    {"RegistrationInADirectoryTheCallerMayNotWrite", false, true},
};

INSTANTIATE_TEST_SUITE_P(LockHeldByOthers, AReaderHoldsTheFile, ::testing::ValuesIn(reader_cases),
                         named_row);

// What another process holds on a registered file when the registrant
// exits, in a directory where the exit handler may only empty it.
struct HeldAtExitCase {
    const char *name;
    unsigned locks;
};

void PrintTo(const HeldAtExitCase &row, std::ostream *os)
{
    *os << row.name;
}

class AFileHeldAtExit : public RefusingDirectory,
                        public ::testing::WithParamInterface<HeldAtExitCase> {};

TEST_P(AFileHeldAtExit, TheExitHandlerNeitherWaitsNorEmptiesIt)
{
    int ready[2], go[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    std::unique_ptr<Companion> holder;
    auto b = run_bounded(
        [&] {
            if (become_writer() != 0)
                return 125;
            ov_pidfile("svc");
            const bool written = vt::read_file(file) == vt::pid_text(getpid());
            char c = written ? '1' : '0';
            if (write(ready[1], &c, 1) != 1 || !written || read(go[0], &c, 1) != 1)
                return 125;
            std::fflush(stdout);
            std::exit(0);
        },
        [&] {
            close(ready[1]);
            char c = '0';
            if (read(ready[0], &c, 1) == 1 && c == '1')
                holder = hold_locked(file, GetParam().locks, reader());
            c = 'g';
            EXPECT_EQ(write(go[1], &c, 1), 1);
        });
    close(ready[0]);
    close(go[0]);
    close(go[1]);
    ASSERT_TRUE(holder && holder->ready()) << vt::describe(b.child.status);
    ASSERT_TRUE(b.ended) << "the exit handler still waited after " << patience.count() << " s";
    EXPECT_TRUE(b.child.exited_ok()) << vt::describe(b.child.status);
    expect_as_it_was(vt::pid_text(b.child.pid));
}

const HeldAtExitCase held_at_exit_cases[] = {
    {"AReadersSharedFlockAndRecordLock", shared_flock | record_read_lock},
    {"AnExclusiveFlock", exclusive_flock},
};

INSTANTIATE_TEST_SUITE_P(LockHeldByOthers, AFileHeldAtExit, ::testing::ValuesIn(held_at_exit_cases),
                         named_row);

TEST(KilledMidWrite, AWriterKilledRightAfterItsWriteInPlaceLeavesItsIdOrNone)
{
    // The longest ID there is stands in the file, and the temporary file is
    // refused, so the file is rewritten in place: killed right after its
    // write, the writer must not leave its ID followed by the old one's
    // tail.
    TempDir dir;
    ASSERT_TRUE(vt::write_file(dir / "svc.pid", vt::longest_pid_text));
    const ino_t before = stat_of(dir / "svc.pid").st_ino;
    auto r = vt::run_helper(helper_in(dir, {"write", "svc"},
                                      {{"HELPER_TEMP_ERRNO", std::to_string(EPERM)},
                                       {"HELPER_WRITE_SIGNAL", std::to_string(SIGKILL)}}));
    ASSERT_TRUE(killed_by(r, SIGKILL)) << vt::describe(r.status) << ": " << r.output;
    EXPECT_EQ(stat_of(dir / "svc.pid").st_ino, before) << "not rewritten in place";
    const auto left = vt::read_file(dir / "svc.pid");
    EXPECT_TRUE(left == vt::pid_text(r.pid) || left == "") << left.value_or("(gone)");
}

// A caller whose file size limit leaves no room for its ID, and who leaves
// SIGXFSZ as it is: a write past the limit would kill it half-way.
struct SizeLimitCase {
    const char *name;
    bool registration; // ov_pidfile() rather than ov_pid_file_write()
};

void PrintTo(const SizeLimitCase &row, std::ostream *os)
{
    *os << row.name;
}

class AFileSizeLimitOneByteShort : public ::testing::TestWithParam<SizeLimitCase> {};

TEST_P(AFileSizeLimitOneByteShort, AtANewPathFailsWithEfbigAndLeavesNothing)
{
    const SizeLimitCase &c = GetParam();
    TempDir dir;
    auto r = vt::run_child([&] {
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        struct rlimit lim;
        if (getrlimit(RLIMIT_FSIZE, &lim) != 0)
            return 125;
        lim.rlim_cur = vt::pid_text(getpid()).size() - 1;
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
            return 125;
        char *path = nullptr;
        if (c.registration)
            ov_pidfile("svc");
        else
            path = ov_pid_file_write("svc");
        const int err = errno;
        // Lifted again, so that what the child writes at its end (a
        // coverage build's counters) is not past the limit.
        lim.rlim_cur = lim.rlim_max;
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
            return 125;
        if (c.registration)
            std::printf("registered");
        else
            std::printf("%s", path != nullptr ? "written" : std::strerror(err));
        free(path);
        return 0;
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, c.registration ? "registered" : std::strerror(EFBIG));
    EXPECT_EQ(vt::list_dir(dir.path()), std::vector<std::string>{})
        << "left: " << vt::read_file(dir / "svc.pid").value_or("(nothing at the path)");
}

const SizeLimitCase size_limit_cases[] = {
    {"Write", false},
    {"Registration", true},
};

INSTANTIATE_TEST_SUITE_P(FileSizeLimit, AFileSizeLimitOneByteShort,
                         ::testing::ValuesIn(size_limit_cases), named_row);

// Makes the file at path hold text again, once the file's modification
// time has moved on from the one it had: only that time tells it from the
// file written before. afresh: removed and made anew, as by hand, at the
// removed file's inode number where the file system gives it again (ext4
// does), as it is tried for a while. second_later: rewritten in place, its
// time then set a whole second after the old one, to the nanosecond.
bool rewrite_later(const std::string &path, const std::string &text, bool afresh,
                   bool second_later = false)
{
    const struct stat was = stat_of(path);
    if (second_later) {
        const struct timespec times[2] = {was.st_atim,
                                          {was.st_mtim.tv_sec + 1, was.st_mtim.tv_nsec}};
        return vt::write_file(path, text) && utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
    }
    for (int i = 0; i < 1000; ++i) {
        if (afresh && unlink(path.c_str()) != 0)
            return false;
        const int flags = afresh ? O_CREAT | O_EXCL : O_TRUNC;
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
        if (fd < 0)
            return false;
        const bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (close(fd) != 0 || !whole)
            return false;
        const struct stat now = stat_of(path);
        const bool later =
            now.st_mtim.tv_sec != was.st_mtim.tv_sec || now.st_mtim.tv_nsec != was.st_mtim.tv_nsec;
        if (later && (!afresh || now.st_ino == was.st_ino || i >= 100))
            return true;
        pause_ms(2);
    }
    return false;
}

// Runs change in a forked child, as another process: whether it could.
bool in_another_process(const std::function<bool()> &change)
{
    std::fflush(nullptr);
    pid_t other = fork();
    if (other == 0) {
        const bool ok = change();
        VT_FLUSH_COVERAGE();
        _exit(ok ? 0 : 1);
    }
    int status = -1;
    return other > 0 && waitpid(other, &status, 0) == other && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// What ends a process's hold on the file it wrote, given what to do to the
// file meanwhile; run in the writer's child, which then ends.
struct Ender {
    const char *name;
    std::function<int(const std::function<bool()> &meanwhile)> run;
};

void PrintTo(const Ender &row, std::ostream *os)
{
    *os << row.name;
}

const Ender enders[] = {
    {"TheExitHandler",
     [](const std::function<bool()> &meanwhile) {
         ov_pidfile("svc");
         if (!meanwhile())
             return 125;
         std::fflush(stdout);
         std::exit(0);
     }},
    {"PidFileDelete",
     [](const std::function<bool()> &meanwhile) {
         char *path = ov_pid_file_write("svc");
         if (path == nullptr || !meanwhile())
             return 125;
         ov_pid_file_delete(&path);
         return path == nullptr ? 0 : 1;
     }},
    {"TheCxxOwner",
     [](const std::function<bool()> &meanwhile) {
         auto owner = vornutil::pid_file::write("svc");
         return owner && meanwhile() ? 0 : 125;
     }},
};

struct Change {
    const char *name;
    bool afresh;
    bool second_later = false;
};

void PrintTo(const Change &row, std::ostream *os)
{
    *os << row.name;
}

const Change changes[] = {{"RewrittenInPlace", false},
                          {"RemovedAndMadeAfresh", true},
                          // Equal in its nanoseconds to the time the writer took.
                          {"RewrittenInPlaceAWholeSecondLater", false, true}};

class AFileWrittenAgainWithTheSameId : public ::testing::TestWithParam<std::tuple<Ender, Change>> {
};

TEST_P(AFileWrittenAgainWithTheSameId, IsLeftWhenTheWriterLetsGo)
{
    // Someone else writes the registrant's own ID into the file after it:
    // the same text, perhaps the same inode number, but not the file the
    // registrant wrote, which it may not remove.
    const Ender &ender = std::get<0>(GetParam());
    const Change &change = std::get<1>(GetParam());
    TempDir dir;
    const std::string file = dir / "svc.pid";
    auto r = vt::run_child([&] {
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        const std::string mine = vt::pid_text(getpid());
        return ender.run([&] {
            return in_another_process(
                [&] { return rewrite_later(file, mine, change.afresh, change.second_later); });
        });
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(vt::read_file(file), vt::pid_text(r.pid));
}

INSTANTIATE_TEST_SUITE_P(RecycledIdentity, AFileWrittenAgainWithTheSameId,
                         ::testing::Combine(::testing::ValuesIn(enders),
                                            ::testing::ValuesIn(changes)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

TEST(WhoTheProcessIs, PidFileDeleteLeavesANewerInstancesFileAndReleasesThePath)
{
    TempDir dir;
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/").c_str());
    char *path = ov_pid_file_write("svc");
    ASSERT_NE(path, nullptr) << std::strerror(errno);
    auto newer = vt::run_child([] {
        char *p = ov_pid_file_write("svc");
        free(p);
        return p != nullptr ? 0 : 1;
    });
    ASSERT_TRUE(newer.exited_ok()) << vt::describe(newer.status);
    ov_pid_file_delete(&path);
    EXPECT_EQ(path, nullptr);
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), vt::pid_text(newer.pid));
}

TEST(WhoTheProcessIs, AForkedChildsPidFileDeleteLeavesTheParentsFile)
{
    TempDir dir;
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/").c_str());
    char *path = ov_pid_file_write("svc");
    ASSERT_NE(path, nullptr) << std::strerror(errno);
    auto child = vt::run_child([&path] {
        ov_pid_file_delete(&path);
        return path == nullptr ? 0 : 1;
    });
    EXPECT_TRUE(child.exited_ok()) << vt::describe(child.status);
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), vt::pid_text(getpid()));
    ov_pid_file_delete(&path);
    EXPECT_FALSE(vt::exists(dir / "svc.pid"));
}

TEST(WhoTheProcessIs, PathsReleasedWithFreeDoNotWearTheRuleOut)
{
    // free() is as good a release as ov_pid_file_delete(): however many
    // paths a long-running process released so, the next one's file still
    // belongs to its writer alone.
    TempDir dir;
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/").c_str());
    auto r = vt::run_child([&dir] {
        std::vector<char *> others;
        for (int i = 0; i < 100; ++i)
            others.push_back(ov_pid_file_write(("other-" + std::to_string(i)).c_str()));
        // The last ones first: the allocator hands the first of those it
        // keeps to the next path, one of the later ones.
        for (auto other = others.rbegin(); other != others.rend(); ++other)
            free(*other);
        char *path = ov_pid_file_write("svc");
        if (path == nullptr)
            return 2;
        auto child = vt::run_child([&path] {
            ov_pid_file_delete(&path);
            return 0;
        });
        const bool left =
            child.exited_ok() && vt::read_file(dir / "svc.pid") == vt::pid_text(getpid());
        ov_pid_file_delete(&path);
        return left && !vt::exists(dir / "svc.pid") ? 0 : 1;
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
}

TEST(WhoTheProcessIs, APathFreedAndHandedOutAgainIsRemovedByItsDelete)
{
    // The allocator hands a freed path's memory to the next one: the delete
    // of the new path removes the file the new write made, not judging it
    // by what the old one wrote.
    TempDir dir;
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/").c_str());
    auto r = vt::run_child([&dir] {
        char *first = ov_pid_file_write("svc");
        free(first);
        char *second = ov_pid_file_write("svc");
        if (second == nullptr)
            return 2;
        ov_pid_file_delete(&second);
        return vt::exists(dir / "svc.pid") ? 1 : 0;
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
}

TEST(WhoTheProcessIs, ACallersOwnPathAtAFreedPathsAddressIsRemovedAsItNamesItsFile)
{
    // The caller's own string, which the allocator may well place where a
    // freed path was: not that path's, so its file goes as the string names
    // it.
    TempDir dir;
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/").c_str());
    auto r = vt::run_child([&dir] {
        char *path = ov_pid_file_write("svc");
        if (path == nullptr)
            return 2;
        const std::string own = dir / "svd.pid";
        if (own.size() != std::strlen(path) || !vt::write_file(own, "1\n"))
            return 3;
        free(path);
        char *mine = static_cast<char *>(malloc(own.size() + 1));
        std::memcpy(mine, own.c_str(), own.size() + 1);
        ov_pid_file_delete(&mine);
        return vt::exists(own) || mine != nullptr ? 1 : 0;
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
}

TEST(WhoTheProcessIs, AnIdOneRegisteredWithoutProcKeepsItsFileFromACloneInANewPidNamespace)
{
    if (!vt::is_root())
        GTEST_SKIP() << "needs root: makes new PID and mount namespaces";
    // ID 1 of its namespace, registered where its namespace could not be
    // learned; its worker, ID 1 of a namespace of its own, runs no fork
    // handlers and exits normally.
    TempDir dir;
    auto r = vt::run_child([&dir] {
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        if (unshare(CLONE_NEWPID) != 0)
            return 125;
        std::fflush(stdout);
        pid_t first = fork();
        if (first == 0) {
            if (getpid() != 1 || vt::private_mounts() != 0 || umount2("/proc", MNT_DETACH) != 0)
                _exit(125);
            ov_pidfile("svc");
            const bool written = vt::read_file(dir / "svc.pid") == "1\n";
            // The namespace first, then a plain clone() into it: the same
            // child as clone(CLONE_NEWPID) makes, which emulators refuse.
            if (!written || unshare(CLONE_NEWPID) != 0)
                _exit(125);
            static char stack[1 << 16];
            int worker = clone([](void *) -> int { std::exit(getpid() == 1 ? 0 : 125); },
                               stack + sizeof stack, SIGCHLD, nullptr);
            int status = -1;
            if (worker < 0 || waitpid(static_cast<pid_t>(worker), &status, 0) != worker)
                _exit(125);
            std::printf("worker %s, file %s", vt::describe(status).c_str(),
                        vt::read_file(dir / "svc.pid") == "1\n" ? "there" : "gone");
            std::fflush(stdout);
            VT_FLUSH_COVERAGE();
            _exit(0);
        }
        int status = -1;
        if (first < 0 || waitpid(first, &status, 0) != first)
            return 125;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 124;
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status) << ": " << r.output;
    EXPECT_EQ(r.output, "worker exit 0, file there");
}

// A writer or starter killed just before its rename, then whoever comes
// next to the path and completes.
struct LeftoverCase {
    const char *name;
    // A starter replacing an unsafe file (a file others may write) at the
    // path; otherwise a writer replacing a file there.
    bool starter_killed;
    // The file is then removed by hand, so that the next one only creates
    // the path.
    bool path_removed;
    std::vector<std::string> next; // the helper's arguments
};

void PrintTo(const LeftoverCase &row, std::ostream *os)
{
    *os << row.name;
}

class AKilledReplacersLeftover : public ::testing::TestWithParam<LeftoverCase> {};

TEST_P(AKilledReplacersLeftover, IsRemovedByTheNextOneThatCompletes)
{
    const LeftoverCase &c = GetParam();
    TempDir dir;
    const std::string file = dir / "svc.pid";
    ASSERT_TRUE(vt::write_file(file, vt::longest_pid_text));
    if (c.starter_killed) {
        ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    }
    auto killed = vt::run_helper(helper_in(dir,
                                           c.starter_killed
                                               ? std::vector<std::string>{"pidfh", "svc", "close"}
                                               : std::vector<std::string>{"write", "svc"},
                                           {{"HELPER_RENAME_SIGNAL", std::to_string(SIGKILL)}}));
    ASSERT_TRUE(killed_by(killed, SIGKILL)) << vt::describe(killed.status) << ": " << killed.output;
    ASSERT_EQ(others_in(dir).size(), 1u) << "no temporary file was left to reclaim";
    if (c.path_removed) {
        ASSERT_EQ(unlink(file.c_str()), 0);
    }
    auto next = vt::run_helper(helper_in(dir, c.next));
    EXPECT_TRUE(next.exited_ok()) << vt::describe(next.status) << ": " << next.output;
    EXPECT_EQ(vt::read_file(file), vt::pid_text(next.pid)) << next.output;
    EXPECT_EQ(others_in(dir), std::vector<std::string>{});
}

const LeftoverCase leftover_cases[] = {
    {"WriterKilledThenAWriterCreatesThePath", false, true, {"write", "svc"}},
    {"WriterKilledThenARegistrationCreatesThePath", false, true, {"register", "_exit", "svc"}},
    {"WriterKilledThenAStarterCreatesThePath", false, true, {"pidfh", "svc", "close"}},
    {"StarterKilledThenAStarterReplacesTheUnsafeFile", true, false, {"pidfh", "svc", "close"}},
    {"StarterKilledThenAStarterCreatesThePath", true, true, {"pidfh", "svc", "close"}},
    {"StarterKilledThenAWriterCreatesThePath", true, true, {"write", "svc"}},
};

INSTANTIATE_TEST_SUITE_P(Leftovers, AKilledReplacersLeftover, ::testing::ValuesIn(leftover_cases),
                         named_row);

TEST(Leftovers, AProcessThatWroteAnotherPathFirstStillReclaimsThisOnesLeftover)
{
    // The reclaim runs once a process for each path, not once for all: a
    // daemon that wrote another file first still clears its own path.
    TempDir dir;
    const std::string file = dir / "svc.pid";
    ASSERT_TRUE(vt::write_file(file, vt::longest_pid_text));
    auto killed = vt::run_helper(
        helper_in(dir, {"write", "svc"}, {{"HELPER_RENAME_SIGNAL", std::to_string(SIGKILL)}}));
    ASSERT_TRUE(killed_by(killed, SIGKILL)) << vt::describe(killed.status);
    ASSERT_EQ(others_in(dir).size(), 1u) << "no temporary file was left to reclaim";
    TempDir elsewhere;
    auto r = vt::run_child([&] {
        setenv("VORN_PIDFILE_DIR", (elsewhere.path() + "/").c_str(), 1);
        char *first = ov_pid_file_write("other");
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        char *second = ov_pid_file_write("svc");
        const bool ok = first != nullptr && second != nullptr;
        free(first);
        free(second);
        return ok ? 0 : 1;
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(others_in(dir), std::vector<std::string>{});
}

// How a daemon lets go of a handle whose descriptor it closed.
struct EndCase {
    const char *name;
    int (*end)(ov_pidfh *);
};

void PrintTo(const EndCase &row, std::ostream *os)
{
    *os << row.name;
}

class AHandlesDescriptorReused : public ::testing::TestWithParam<EndCase> {};

TEST_P(AHandlesDescriptorReused, IsNeitherWrittenNorClosed)
{
    // A daemon that closes every descriptor, then opens its log, which
    // takes the number the handle had.
    TempDir dir;
    const std::string log = dir / "svc.log";
    auto r = vt::run_child([&] {
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        ov_pidfh *fh = ov_pidfh_open("svc", nullptr);
        if (fh == nullptr)
            return 125;
        const int fd = ov_pidfh_fileno(fh);
        if (fd < 0 || close(fd) != 0)
            return 125;
        int opened = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (opened < 0 || (opened != fd && (dup2(opened, fd) != fd || close(opened) != 0)))
            return 125;
        if (write(fd, "started\n", 8) != 8)
            return 125;
        errno = 0;
        const int rc = ov_pidfh_write(fh);
        std::printf("write=%d %s;", rc, rc == 0 ? "" : std::strerror(errno));
        (void)GetParam().end(fh);
        const bool usable = fcntl(fd, F_GETFD) != -1 && write(fd, "still open\n", 11) == 11;
        std::printf("log %s", usable ? "open" : "closed");
        return 0;
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, "write=-1 " + std::string(std::strerror(EBADF)) + ";log open");
    EXPECT_EQ(vt::read_file(log), "started\nstill open\n");
}

const EndCase end_cases[] = {{"Remove", ov_pidfh_remove}, {"Close", ov_pidfh_close}};

INSTANTIATE_TEST_SUITE_P(HandleDescriptor, AHandlesDescriptorReused, ::testing::ValuesIn(end_cases),
                         named_row);

// What makes a starter lose, and the processes that keep it so.
struct LoserCase {
    const char *name;
    bool needs_root;
    uid_t starter;  // 0: the test's own user
    bool file_kept; // the file at the path stays as it was
    std::function<std::vector<std::unique_ptr<Companion>>(const TempDir &dir)> set_up;
};

void PrintTo(const LoserCase &row, std::ostream *os)
{
    *os << row.name;
}

class AStarterThatLoses : public ::testing::TestWithParam<LoserCase> {};

TEST_P(AStarterThatLoses, IsToldEexistAndNoIdItCannotTieToTheHolder)
{
    const LoserCase &c = GetParam();
    if (c.needs_root && !vt::is_root())
        GTEST_SKIP() << "needs root: plants a file that another user owns and holds";
    TempDir dir;
    const auto companions = c.set_up(dir);
    ASSERT_FALSE(companions.empty());
    for (const auto &companion : companions)
        ASSERT_TRUE(companion->ready());
    const struct stat before = stat_of(dir / "svc.pid");
    const auto content = vt::read_file(dir / "svc.pid");
    auto b = run_bounded([&] {
        if (c.starter != 0 && vt::drop_root(c.starter, c.starter) != 0)
            return 125;
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        pid_t other = -1000;
        ov_pidfh *fh = ov_pidfh_open("svc", &other);
        if (fh != nullptr) {
            std::printf("held");
            ov_pidfh_close(fh);
            return 0;
        }
        std::printf("%s %ld", errno == EEXIST ? "EEXIST" : std::strerror(errno),
                    static_cast<long>(other));
        return 0;
    });
    ASSERT_TRUE(b.ended) << "the starter still waited after " << patience.count() << " s";
    EXPECT_TRUE(b.child.exited_ok()) << vt::describe(b.child.status);
    EXPECT_EQ(b.child.output, "EEXIST 0");
    if (c.file_kept) {
        const struct stat after = stat_of(dir / "svc.pid");
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(vt::read_file(dir / "svc.pid"), content);
    }
}

// Another user's file holding "1", which that user holds locked: nothing
// ties the ID to the holder, and PID 1 always runs.
std::vector<std::unique_ptr<Companion>> another_users_file_holding_1(const TempDir &dir)
{
    std::vector<std::unique_ptr<Companion>> held;
    const std::string file = dir / "svc.pid";
    if (!vt::write_file(file, "1\n") || chown(file.c_str(), other_uid, other_uid) != 0 ||
        chmod(dir.path().c_str(), 01777) != 0)
        return held;
    held.push_back(hold_locked(file, exclusive_flock, other_uid));
    return held;
}

// Two files, each held, whose names another process keeps exchanging:
// every open finds the path changed under the file it opened, as beside
// starters that keep replacing the file, until the retries run out.
std::vector<std::unique_ptr<Companion>> held_files_exchanging_names(const TempDir &dir)
{
    std::vector<std::unique_ptr<Companion>> held;
    const std::string file = dir / "svc.pid", other = dir / "svc.pid.other";
    if (!vt::write_file(file, "") || !vt::write_file(other, ""))
        return held;
    held.push_back(hold_locked(file, exclusive_flock));
    held.push_back(hold_locked(other, exclusive_flock));
    auto exchange = [file, other] {
        constexpr unsigned rename_exchange = 1U << 1;
        (void)syscall(SYS_renameat2, AT_FDCWD, file.c_str(), AT_FDCWD, other.c_str(),
                      rename_exchange);
    };
    held.push_back(std::make_unique<Companion>([] { return true; }, exchange));
    return held;
}

const LoserCase loser_cases[] = {
    {"AnotherUsersHeldFileHolding1AsRoot", true, 0, true, another_users_file_holding_1},
    {"AnotherUsersHeldFileHolding1AsAService", true, vt::nobody_uid, true,
     another_users_file_holding_1},
    // Once the retries run out, no holder could be learned: 0.
    {"ThePathKeepsChangingUnderHeldFiles", false, 0, false, held_files_exchanging_names},
};

INSTANTIATE_TEST_SUITE_P(HandleLoser, AStarterThatLoses, ::testing::ValuesIn(loser_cases),
                         named_row);

TEST(HandleHolderGoes, AStarterWaitingForItsIdTakesThePathOnceTheFileIsRemoved)
{
    // The holder has written no ID yet, so a second starter looks for one
    // for a while; meanwhile the holder removes its file. The starter must
    // not report a holder of a file that is gone: it takes the path.
    TempDir dir;
    const std::string file = dir / "svc.pid";
    ASSERT_TRUE(vt::write_file(file, ""));
    auto holding = hold_locked(file, exclusive_flock);
    ASSERT_TRUE(holding->ready());
    const ino_t held = stat_of(file).st_ino;
    // The starter's open of the held file, from here on.
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, file.c_str(), IN_OPEN), 0);
    auto b = run_bounded(
        [&] {
            setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
            pid_t other = -1000;
            ov_pidfh *fh = ov_pidfh_open("svc", &other);
            if (fh == nullptr) {
                std::printf("%s %ld", std::strerror(errno), static_cast<long>(other));
                return 0;
            }
            std::printf("held");
            return ov_pidfh_close(fh) == 0 ? 0 : 1;
        },
        [&] {
            struct pollfd p = {watch, POLLIN, 0};
            alignas(struct inotify_event) char buf[4096];
            const bool opened = poll(&p, 1, 10000) == 1 && read(watch, buf, sizeof buf) > 0;
            EXPECT_TRUE(opened) << "the starter never opened the held file";
            EXPECT_EQ(unlink(file.c_str()), 0) << std::strerror(errno);
        });
    close(watch);
    ASSERT_TRUE(b.ended) << "the starter still waited after " << patience.count() << " s";
    EXPECT_TRUE(b.child.exited_ok()) << vt::describe(b.child.status);
    EXPECT_EQ(b.child.output, "held");
    ASSERT_TRUE(vt::exists(file));
    EXPECT_NE(stat_of(file).st_ino, held);
}

// The daemon's shape of ov_pidfh_open(3): the starter opens, forks the
// daemon, which writes its ID, and lets go of its own copy; the daemon lets
// go of its own at its normal exit.
struct ShapeCase {
    const char *name;
    bool cxx; // vornutil::pid_file_handle rather than the C calls
    // The starter removes (or destroys its owner) once the daemon has
    // written; otherwise it only closes, and hands the owner's handle on.
    bool starter_removes;
};

void PrintTo(const ShapeCase &row, std::ostream *os)
{
    *os << row.name;
}

class TheDaemonsShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(TheDaemonsShape, TheFileIsTheDaemonsToRemoveNotTheStarters)
{
    const ShapeCase &c = GetParam();
    TempDir dir;
    const std::string file = dir / "svc.pid";
    auto what_is_there = [&file] {
        auto content = vt::read_file(file);
        return content ? "\"" + *content + "\"" : std::string("gone");
    };
    auto b = run_bounded([&] {
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        std::optional<vornutil::pid_file_handle> owner;
        ov_pidfh *fh = nullptr;
        if (c.cxx)
            owner.emplace(vornutil::pid_file_handle::open("svc"));
        else
            fh = ov_pidfh_open("svc", nullptr);
        int written[2], finish[2];
        if ((c.cxx ? !*owner : fh == nullptr) || pipe2(written, O_CLOEXEC) != 0 ||
            pipe2(finish, O_CLOEXEC) != 0)
            return 125;
        std::fflush(stdout);
        pid_t daemon = fork();
        if (daemon == 0) {
            char byte = 'w';
            if (c.cxx) {
                // Goes at the end of the block, before the exit.
                vornutil::pid_file_handle mine(std::move(*owner));
                if (mine.write() != 0 || write(written[1], &byte, 1) != 1 ||
                    read(finish[0], &byte, 1) != 1)
                    _exit(125);
            } else {
                if (ov_pidfh_write(fh) != 0 || write(written[1], &byte, 1) != 1 ||
                    read(finish[0], &byte, 1) != 1)
                    _exit(125);
                ov_pidfh_remove(fh);
            }
            std::fflush(stdout);
            std::exit(0);
        }
        char byte;
        if (daemon < 0 || read(written[0], &byte, 1) != 1)
            return 125;
        if (c.cxx && c.starter_removes)
            owner.reset();
        else if (c.cxx)
            ov_pidfh_close(owner->release());
        else if (c.starter_removes)
            ov_pidfh_remove(fh);
        else
            ov_pidfh_close(fh);
        std::printf("daemon %ld; after the starter: %s; ", static_cast<long>(daemon),
                    what_is_there().c_str());
        std::fflush(stdout);
        int status = -1;
        if (write(finish[1], &byte, 1) != 1 || waitpid(daemon, &status, 0) != daemon)
            return 125;
        std::printf("the daemon's %s; after it: %s", vt::describe(status).c_str(),
                    what_is_there().c_str());
        return 0;
    });
    ASSERT_TRUE(b.ended) << "still running after " << patience.count() << " s";
    EXPECT_TRUE(b.child.exited_ok()) << vt::describe(b.child.status) << ": " << b.child.output;
    const std::string &out = b.child.output;
    const std::string daemon = out.substr(0, out.find(';')).substr(sizeof "daemon " - 1);
    EXPECT_EQ(out, "daemon " + daemon + "; after the starter: \"" + daemon +
                       "\n\"; the daemon's exit 0; after it: gone");
}

const ShapeCase shape_cases[] = {
    {"TheCxxOwnerInTheDaemonRemovesTheFileAtItsExit", true, false},
    // The file holds the daemon's ID: the starter's remove only closes.
    {"TheStartersRemoveAfterTheDaemonWroteOnlyCloses", false, true},
    {"TheStartersCxxOwnerGoingAfterTheDaemonWroteOnlyCloses", true, true},
};

INSTANTIATE_TEST_SUITE_P(DaemonShape, TheDaemonsShape, ::testing::ValuesIn(shape_cases), named_row);

TEST(CoTenantNames, TheReclaimNeitherOpensNorRemovesAnotherUsersTemporaryNames)
{
    if (!vt::is_root())
        GTEST_SKIP() << "needs root: plants names that another user owns";
    // A shared sticky directory: the writer's own dead leftover, and names
    // of the same shape that a co-tenant planted: files, and FIFOs with and
    // without a reader. Only the leftover is the writer's to open.
    TempDir dir;
    const std::string file = dir / "svc.pid";
    ASSERT_TRUE(vt::write_file(file, vt::longest_pid_text));
    auto killed = vt::run_helper(
        helper_in(dir, {"write", "svc"}, {{"HELPER_RENAME_SIGNAL", std::to_string(SIGKILL)}}));
    ASSERT_TRUE(killed_by(killed, SIGKILL)) << vt::describe(killed.status);
    ASSERT_EQ(others_in(dir).size(), 1u);
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);

    const std::vector<std::string> planted = {"svc.pid.AAAAAAAAAAAA~", "svc.pid.BBBBBBBBBBBB~",
                                              "svc.pid.CCCCCCCCCCCC~", "svc.pid.DDDDDDDDDDDD~"};
    ASSERT_TRUE(vt::write_file(dir / planted[0], "planted\n", 0644));
    ASSERT_TRUE(vt::write_file(dir / planted[1], "planted\n", 0600));
    ASSERT_EQ(mkfifo((dir / planted[2]).c_str(), 0644), 0); // nobody reads it
    ASSERT_EQ(mkfifo((dir / planted[3]).c_str(), 0644), 0);
    for (const auto &name : planted)
        ASSERT_EQ(lchown((dir / name).c_str(), other_uid, other_uid), 0) << name;
    const int reading = open((dir / planted[3]).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reading, 0);
    std::map<std::string, struct stat> before;
    for (const auto &name : planted)
        before[name] = stat_of(dir / name);

    // Every open of a name in the directory, from here on.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_OPEN), 0);
    // A process of its own: the reclaim is once a process.
    auto b = run_bounded([&dir] { return vt::exec_helper(helper_in(dir, {"write", "svc"})); });
    std::set<std::string> opened;
    alignas(struct inotify_event) char buf[8192];
    ssize_t n;
    while ((n = read(watch, buf, sizeof buf)) > 0) {
        for (char *at = buf; at < buf + n;) {
            const auto *e = reinterpret_cast<const struct inotify_event *>(at);
            if (e->len != 0)
                opened.insert(e->name);
            at += sizeof *e + e->len;
        }
    }
    close(watch);
    close(reading);

    ASSERT_TRUE(b.ended) << "the writer still waited after " << patience.count() << " s";
    EXPECT_TRUE(b.child.exited_ok()) << vt::describe(b.child.status) << ": " << b.child.output;
    EXPECT_EQ(vt::read_file(file), vt::pid_text(b.child.pid)) << b.child.output;
    for (const auto &name : planted) {
        SCOPED_TRACE(name);
        EXPECT_EQ(opened.count(name), 0u) << "opened";
        const struct stat now = stat_of(dir / name);
        EXPECT_EQ(now.st_ino, before[name].st_ino) << "removed or replaced";
        EXPECT_EQ(now.st_mode, before[name].st_mode);
    }
    std::vector<std::string> expected = planted;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(others_in(dir), expected) << "the writer's own leftover was left";
}

} // namespace
