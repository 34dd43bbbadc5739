// SPDX-License-Identifier: BSD-2-Clause
// Registration: written once per process, removed by the registering
// process's normal exit and by nothing else.
#include "support.h"
#include "vornutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <tuple>

// LeakSanitizer cannot stop the world from the first process of a PID
// namespace, which the tests make, nor without /proc, which one test
// unmounts: it checks every other process.
static bool proc_unmounted;

extern "C" int __lsan_is_turned_off()
{
    return getpid() == 1 || proc_unmounted;
}

namespace {

using vt::operator<<;

using vt::TempDir;

vt::ChildResult run_registration(const TempDir &dir, std::vector<std::string> args)
{
    vt::HelperRun run;
    run.args = std::move(args);
    run.env["VORN_PIDFILE_DIR"] = dir.path() + "/";
    return vt::run_helper(run);
}

struct EndCase {
    const char *what;
    const char *mode; // the helper's
    bool removed;
    int signal; // 0 for a plain exit status of 0
};

class PidfileEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(PidfileEnd, OnlyANormalExitRemovesTheFile)
{
    const EndCase &c = GetParam();
    TempDir dir;
    auto r = run_registration(dir, {"register", c.mode, "svc"});
    if (c.signal != 0) {
        EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == c.signal)
            << vt::describe(r.status);
    } else {
        EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    }
    if (c.removed) {
        EXPECT_FALSE(vt::exists(dir / "svc.pid"));
    } else {
        EXPECT_EQ(vt::read_file(dir / "svc.pid"), vt::pid_text(r.pid));
    }
}

INSTANTIATE_TEST_SUITE_P(, PidfileEnd,
                         ::testing::Values(EndCase{"by exit()", "exit", true, 0},
                                           EndCase{"by a return from main", "return", true, 0},
                                           EndCase{"by _exit(), which skips the handler", "_exit",
                                                   false, 0},
                                           EndCase{"by SIGKILL", "kill", false, SIGKILL},
                                           EndCase{"by SIGTERM", "term", false, SIGTERM}),
                         vt::RowName());

// The two ends after which the tests look: _exit(), which skips the exit
// handler, so what the calls wrote is seen, and exit(), after which the
// handler has removed it.
struct Ending {
    const char *what;
    const char *mode; // the helper's
    bool normal;
};

const Ending endings[] = {{"skipping the exit handler", "_exit", false},
                          {"at a normal exit", "exit", true}};

struct CallsCase {
    const char *what;
    std::vector<std::string> names;         // one ov_pidfile() call each
    std::string registered;                 // the one whose file is written
    std::vector<std::string> never_written; // names given after it
};

class PidfileCalls : public ::testing::TestWithParam<std::tuple<CallsCase, Ending>> {};

TEST_P(PidfileCalls, OneFileAndOneHandlerPerProcess)
{
    const CallsCase &c = std::get<0>(GetParam());
    const Ending &end = std::get<1>(GetParam());
    TempDir dir;
    std::vector<std::string> args = {"register", end.mode};
    args.insert(args.end(), c.names.begin(), c.names.end());
    auto r = run_registration(dir, args);
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, vt::registrations(1));
    if (end.normal) {
        EXPECT_FALSE(vt::exists(dir / (c.registered + ".pid")));
    } else {
        EXPECT_EQ(vt::read_file(dir / (c.registered + ".pid")), vt::pid_text(r.pid));
    }
    for (const auto &name : c.never_written)
        EXPECT_FALSE(vt::exists(dir / (name + ".pid"))) << name;
}

INSTANTIATE_TEST_SUITE_P(
    , PidfileCalls,
    ::testing::Combine(
        ::testing::Values(CallsCase{"later calls write nothing, even with another name",
                                    {"first", "second", "first"},
                                    "first",
                                    {"second"}},
                          CallsCase{"a failed write registers nothing; the next call does",
                                    {"missing/a", "svc", "other"},
                                    "svc",
                                    {"other"}},
                          CallsCase{"two failures, then a success",
                                    {"missing/a", "missing/b", "svc"},
                                    "svc",
                                    {}}),
        ::testing::ValuesIn(endings)),
    [](const auto &info) {
        return vt::row_name(std::get<0>(info.param).what) + "_" +
               vt::row_name(std::get<1>(info.param).what);
    });

class PidfileShortName : public ::testing::TestWithParam<Ending> {};

TEST_P(PidfileShortName, NullNameTakesTheProgramsShortName)
{
    const Ending &end = GetParam();
    TempDir dir;
    // The program is reached as .../shortname and started under another
    // path altogether: only the last part of argv[0] names the file.
    const std::string program = dir / "shortname";
    ASSERT_EQ(symlink(VORNUTIL_HELPER, program.c_str()), 0);
    vt::HelperRun run;
    run.program = program;
    run.argv0 = "/some/where/shortname";
    run.args = {"register", end.mode, "-"};
    run.env["VORN_PIDFILE_DIR"] = dir.path() + "/";
    auto r = vt::run_helper(run);
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    if (end.normal) {
        EXPECT_FALSE(vt::exists(dir / "shortname.pid"));
    } else {
        EXPECT_EQ(vt::read_file(dir / "shortname.pid"), vt::pid_text(r.pid));
    }
}

INSTANTIATE_TEST_SUITE_P(, PidfileShortName, ::testing::ValuesIn(endings), vt::RowName());

TEST(Pidfile, ForkedChildrenLeaveTheParentsFile)
{
    TempDir dir;
    const std::string prefix = dir.path() + "/";
    auto r = run_registration(
        dir, {"fork", "svc", vt::pid_path(prefix, "svc"), "other", vt::pid_path(prefix, "other")});
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    // Both children exited with 0; the parent's file was still there after
    // them and the second child's call wrote nothing.
    EXPECT_EQ(r.output, "children=0,0 own=1 other=0\n");
    EXPECT_FALSE(vt::exists(dir / "svc.pid"));
    EXPECT_FALSE(vt::exists(dir / "other.pid"));
}

// How a daemon that is ID 1 of its namespace makes a worker in a PID
// namespace of its own, made beforehand with unshare(), where the worker is
// ID 1 as well: the ID cannot tell them apart. The worker exits normally,
// with 0 as ID 1.
struct WorkerWay {
    const char *what;
    pid_t (*start)();
};

pid_t fork_worker()
{
    std::fflush(stdout);
    pid_t worker = fork();
    if (worker == 0)
        std::exit(getpid() == 1 ? 0 : 125);
    return worker;
}

// A plain clone() into the namespace: the same child as clone(CLONE_NEWPID)
// makes, which emulators refuse; it runs no fork handlers.
pid_t clone_worker()
{
    std::fflush(stdout);
    static char stack[1 << 16];
    return clone([](void *) -> int { std::exit(getpid() == 1 ? 0 : 125); }, stack + sizeof stack,
                 SIGCHLD, nullptr);
}

class PidfileWorker : public ::testing::TestWithParam<WorkerWay> {};

TEST_P(PidfileWorker, AWorkerWithTheDaemonsIdInAnotherPidNamespaceLeavesTheFile)
{
    if (!vt::is_root())
        GTEST_SKIP() << "needs root: makes new PID namespaces";
    TempDir dir;
    const WorkerWay way = GetParam();
    auto r = vt::run_child([&dir, way] {
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        if (vt::enter_new_pid_namespace() != 0)
            return 125;
        ov_pidfile("svc");
        if (unshare(CLONE_NEWPID) != 0)
            std::exit(125);
        pid_t worker = way.start();
        int status = -1;
        if (worker < 0 || waitpid(worker, &status, 0) != worker)
            std::exit(125);
        std::printf("worker %s, file %s;", vt::describe(status).c_str(),
                    vt::exists(dir / "svc.pid") ? "there" : "gone");
        std::exit(0); // the daemon's normal exit
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status) << ": " << r.output;
    EXPECT_EQ(r.output, "worker exit 0, file there;");
    EXPECT_FALSE(vt::exists(dir / "svc.pid")) << "the daemon's own exit did not remove it";
}

INSTANTIATE_TEST_SUITE_P(, PidfileWorker,
                         ::testing::Values(WorkerWay{"forked", fork_worker},
                                           WorkerWay{"cloned_without_fork_handlers", clone_worker}),
                         vt::RowName());

TEST(Pidfile, AnInstanceInAnotherPidNamespaceWithTheSameIdKeepsItsFile)
{
    if (!vt::is_root())
        GTEST_SKIP() << "needs root: makes new PID namespaces";
    // Two containers share a directory for their PID files, and each main
    // process is ID 1: the new one replaces the file, holding "1" as well,
    // and the old one's normal exit must leave it.
    TempDir dir;
    auto r = vt::run_child([&dir] {
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        if (vt::enter_new_pid_namespace() != 0)
            return 125;
        ov_pidfile("svc");
        std::fflush(stdout);
        pid_t other = fork();
        if (other == 0) {
            if (vt::enter_new_pid_namespace() != 0)
                std::exit(125);
            char *path = ov_pid_file_write("svc");
            free(path);
            std::exit(path != nullptr ? 0 : 1);
        }
        int status = -1;
        if (other < 0 || waitpid(other, &status, 0) != other || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            std::exit(125);
        std::exit(0); // a normal exit
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status) << ": " << r.output;
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), "1\n") << "the old instance removed the new one's";
}

TEST(Pidfile, APremadeFileThatCannotBeRemovedIsEmptiedNotLeftNamingTheDead)
{
    // An init script's pre-made file in a directory the service user may
    // not change: the file cannot go, so it is emptied, and readers find no
    // process rather than a dead one; but only while it still names us.
    const struct {
        const char *what;
        mode_t before, after;
        bool by_delete;           // ov_pid_file_delete() rather than a normal exit
        bool newer_id;            // a newer instance has rewritten it by then, with an
                                  // ID as long as ours
        std::string left;         // what the file then holds, if not nothing ("=": the
                                  // newer ID; "-": the ID of the process that wrote it)
        bool second_name = false; // with a second name, filled by hand
        bool foreign = false;     // with root: another user's file, writable by all,
                                  // that the process fills itself
    } cases[] = {
        {"at a normal exit", 0644, 0644, false, false, ""},
        {"by ov_pid_file_delete()", 0644, 0644, true, false, ""},
        {"a write-only file, readable once rewritten: at a normal exit", 0200, 0600, false, false,
         ""},
        {"holding a newer instance's ID: left as it is", 0644, 0644, false, true, "="},
        {"holding a newer instance's ID: left by ov_pid_file_delete()", 0644, 0644, true, true,
         "="},
        {"given a second name: left by ov_pid_file_delete()", 0644, 0644, true, false, "-", true},
        {"another user's: left by ov_pid_file_delete()", 0666, 0666, true, false, "-", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string file = dir / "svc.pid";
        ASSERT_TRUE(vt::write_file(file, vt::longest_pid_text, c.before));
        ASSERT_EQ(chmod(file.c_str(), c.before), 0);
        if (c.foreign && !vt::is_root())
            continue;
        if (c.second_name) {
            ASSERT_EQ(link(file.c_str(), (dir / "other").c_str()), 0);
        }
        // The directory filled, it is made one the writer may not change:
        // root's child runs as nobody, anyone else's as the owner of a
        // read-only directory.
        if (vt::is_root()) {
            const uid_t owner = c.foreign ? 4242 : vt::nobody_uid;
            ASSERT_EQ(chown(file.c_str(), owner, owner), 0);
            ASSERT_EQ(chmod(file.c_str(), c.before), 0);
        } else {
            ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
        }
        struct stat before;
        ASSERT_EQ(lstat(file.c_str(), &before), 0);
        auto r = vt::run_child([&] {
            if (vt::is_root() && vt::drop_root() != 0)
                return 125;
            setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
            char *path = nullptr;
            // A file that ov_pid_file_write() would refuse, filled by hand.
            if (c.foreign || c.second_name) {
                path =
                    vt::write_file(file, vt::pid_text(getpid())) ? strdup(file.c_str()) : nullptr;
            } else if (c.by_delete) {
                path = ov_pid_file_write("svc");
            } else {
                ov_pidfile("svc");
            }
            // The newer ID: ours with its digits turned to nines, or eights.
            std::string newer = vt::pid_text(getpid());
            std::replace_if(
                newer.begin(), newer.end(), [](char d) { return d != '\n'; },
                newer[0] == '9' ? '8' : '9');
            if (c.newer_id && !vt::write_file(file, newer))
                return 125;
            if (c.newer_id)
                std::printf("%s;", newer.c_str());
            if (c.by_delete) {
                errno = EDOM;
                ov_pid_file_delete(&path);
                std::printf("%s", errno == EDOM ? "errno kept" : std::strerror(errno));
                return 0;
            }
            std::printf("errno kept");
            std::fflush(stdout);
            std::exit(0);
        });
        chmod(dir.path().c_str(), 0755);
        EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status) << ": " << r.output;
        std::string output = r.output, newer;
        if (c.newer_id) {
            newer = output.substr(0, output.find(';'));
            output.erase(0, newer.size() + 1);
        }
        EXPECT_EQ(output, "errno kept");
        struct stat after;
        ASSERT_EQ(lstat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode & 07777, c.after);
        EXPECT_EQ(vt::read_file(file), c.left == "="   ? newer
                                       : c.left == "-" ? vt::pid_text(r.pid)
                                                       : c.left);
    }
}

// The exit handler's unlink() fails, as the helper makes it: refused by the
// directory or the file system, the file is emptied; any other failure
// leaves it.
struct UnlinkCase {
    const char *what;
    int error;
    bool emptied;
};

class PidfileExitUnlink : public ::testing::TestWithParam<UnlinkCase> {};

TEST_P(PidfileExitUnlink, AnExitWhoseUnlinkIsRefusedEmptiesTheFile)
{
    const UnlinkCase &c = GetParam();
    TempDir dir;
    vt::HelperRun run;
    run.args = {"register", "exit", "svc"};
    run.env["VORN_PIDFILE_DIR"] = dir.path() + "/";
    run.env["HELPER_UNLINK_ERRNO"] = std::to_string(c.error);
    auto r = vt::run_helper(run);
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), c.emptied ? "" : vt::pid_text(r.pid));
}

INSTANTIATE_TEST_SUITE_P(, PidfileExitUnlink,
                         ::testing::Values(UnlinkCase{"EACCES", EACCES, true},
                                           UnlinkCase{"EPERM", EPERM, true},
                                           UnlinkCase{"EROFS", EROFS, true},
                                           UnlinkCase{"EBUSY", EBUSY, false}),
                         vt::RowName());

// A process that is not ID 1 of its namespace shares its ID with no child,
// in any namespace: the ID and the file decide, with or without /proc.
struct ProcCase {
    const char *what;
    bool gone_before;
    bool removed;
};

class PidfileWithoutProc : public ::testing::TestWithParam<ProcCase> {};

TEST_P(PidfileWithoutProc, WithoutProcThePidNamespaceIsLeftOut)
{
    if (!vt::is_root())
        GTEST_SKIP() << "needs root: unmounts /proc in a private mount namespace";
    const ProcCase &c = GetParam();
    TempDir dir;
    auto r = vt::run_child([&] {
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        if (vt::private_mounts() != 0)
            return 125;
        proc_unmounted = true;
        if (c.gone_before && umount2("/proc", MNT_DETACH) != 0)
            return 125;
        ov_pidfile("svc");
        if (!c.gone_before && umount2("/proc", MNT_DETACH) != 0)
            return 125;
        std::fflush(stdout);
        std::exit(vt::exists(dir / "svc.pid") ? 0 : 1);
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(vt::exists(dir / "svc.pid"), !c.removed);
}

INSTANTIATE_TEST_SUITE_P(, PidfileWithoutProc,
                         ::testing::Values(ProcCase{"no /proc at the registration", true, true},
                                           ProcCase{"no /proc at the exit only", false, true}),
                         vt::RowName());

TEST(Pidfile, AnIdOneThatCannotLearnItsPidNamespaceAtItsExitLeavesTheFile)
{
    if (!vt::is_root())
        GTEST_SKIP() << "needs root: makes new PID and mount namespaces";
    // ID 1, registered while /proc showed its namespace, which it no longer
    // shows at the exit: the process cannot tell itself from a child made
    // by clone() in a new namespace, ID 1 there too, so the file stays.
    TempDir dir;
    auto r = vt::run_child([&dir] {
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        if (vt::enter_new_pid_namespace() != 0 || vt::private_mounts() != 0)
            return 125;
        ov_pidfile("svc");
        if (vt::read_file(dir / "svc.pid") != "1\n")
            return 125;
        proc_unmounted = true;
        if (umount2("/proc", MNT_DETACH) != 0)
            return 125;
        std::fflush(stdout);
        std::exit(0);
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), "1\n");
}

// Between the exit handler's look at the registered file and its open, in
// a directory that refuses the removal, another thing takes the file's
// place, as the helper's HELPER_SWAP puts it there: not the file this
// process wrote, it is left as it is, and the exit does not wait on it.
struct ExitSwapCase {
    const char *what; // the helper's HELPER_SWAP
    mode_t type;
    bool needs_root;
};

class PidfileExitSwap : public ::testing::TestWithParam<ExitSwapCase> {};

TEST_P(PidfileExitSwap, WhatTookTheFilesPlaceAfterTheLookIsLeft)
{
    const ExitSwapCase &c = GetParam();
    if (c.needs_root && !vt::is_root())
        GTEST_SKIP() << "needs root: makes a character device with mknod";
    TempDir dir;
    vt::HelperRun run;
    run.args = {"register", "exit", "svc"};
    run.env["VORN_PIDFILE_DIR"] = dir.path() + "/";
    run.env["HELPER_UNLINK_ERRNO"] = std::to_string(EACCES);
    run.env["HELPER_SWAP"] = c.what;
    auto r = vt::run_helper(run);
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    struct stat st;
    ASSERT_EQ(lstat((dir / "svc.pid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    if (c.type == S_IFREG) {
        // A file made afresh holding the same ID: a newer writer's.
        EXPECT_EQ(vt::read_file(dir / "svc.pid"), vt::pid_text(r.pid)) << "emptied";
    }
}

INSTANTIATE_TEST_SUITE_P(, PidfileExitSwap,
                         ::testing::Values(ExitSwapCase{"copy", S_IFREG, false},
                                           ExitSwapCase{"fifo", S_IFIFO, false},
                                           ExitSwapCase{"device", S_IFCHR, true}),
                         vt::RowName());

// What may stand at the registered path by the time of the exit, put there
// by a child (a newer instance) or by someone else; only the file of this
// process, holding its ID alone, is removed.
struct ExitCase {
    const char *what;
    std::function<bool(const std::string &path)> replace; // runs in a forked child
    bool removed;
    bool in_self = false; // replace runs in the registering process itself,
                          // whose descriptors stay open until its exit
};

const ExitCase exit_cases[] = {
    {"our own file", [](const std::string &) { return true; }, true},
    {"a newer instance's file",
     [](const std::string &) {
         char *path = ov_pid_file_write("svc");
         free(path);
         return path != nullptr;
     },
     false},
    {"our ID and more",
     [](const std::string &path) { return vt::write_file(path, vt::pid_text(getppid()) + "x\n"); },
     false},
    {"a FIFO",
     [](const std::string &path) {
         return unlink(path.c_str()) == 0 && mkfifo(path.c_str(), 0644) == 0;
     },
     false},
    {"a directory",
     [](const std::string &path) {
         return unlink(path.c_str()) == 0 && mkdir(path.c_str(), 0755) == 0;
     },
     false},
    {"a FIFO holding our ID",
     [](const std::string &path) {
         if (unlink(path.c_str()) != 0 || mkfifo(path.c_str(), 0644) != 0)
             return false;
         int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); // kept
         const std::string text = vt::pid_text(getpid());
         return fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
     },
     false, true},
    {"a link to a file holding our ID",
     [](const std::string &path) {
         return rename(path.c_str(), (path + ".real").c_str()) == 0 &&
                symlink((path + ".real").c_str(), path.c_str()) == 0;
     },
     false},
};

class PidfileAtExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(PidfileAtExit, AtExitOnlyAFileStillNamingThisProcessIsRemoved)
{
    const ExitCase &c = GetParam();
    TempDir dir;
    const std::string file = dir / "svc.pid";
    auto r = vt::run_child([&] {
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        ov_pidfile("svc");
        if (c.in_self) {
            if (!c.replace(file))
                return 125;
            std::exit(0);
        }
        std::fflush(stdout);
        pid_t other = fork();
        if (other == 0) {
            bool ok = c.replace(file);
            VT_FLUSH_COVERAGE();
            _exit(ok ? 0 : 1);
        }
        int status = -1;
        if (other < 0 || waitpid(other, &status, 0) != other || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            return 125;
        std::exit(0);
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status) << ": " << r.output;
    EXPECT_EQ(vt::exists(file), !c.removed);
}

INSTANTIATE_TEST_SUITE_P(, PidfileAtExit, ::testing::ValuesIn(exit_cases), vt::RowName());

TEST(Pidfile, AChildMadeWithoutForkLeavesTheFile)
{
    // A raw clone() runs no fork handlers: the ID tells the child apart.
    TempDir dir;
    auto r = vt::run_child([&dir] {
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        ov_pidfile("svc");
        std::fflush(stdout);
        // Without CLONE_VM the child has a copy of everything, as after fork.
        static char stack[1 << 16];
        int child = clone([](void *) -> int { std::exit(0); }, // runs the exit handler it inherited
                          stack + sizeof stack, SIGCHLD, nullptr);
        int status = -1;
        if (child < 0 || waitpid(static_cast<pid_t>(child), &status, 0) != child)
            return 125;
        std::printf("%s", vt::exists(dir / "svc.pid") ? "there" : "gone");
        std::fflush(stdout);
        std::exit(0);
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, "there");
    EXPECT_FALSE(vt::exists(dir / "svc.pid"));
}

TEST(Pidfile, AChildMadeWithoutForkThatRewroteTheFileLeavesIt)
{
    // A raw clone() child writes the file again, with its own ID, and exits
    // normally: its file stays, for its exit handler is the parent's.
    TempDir dir;
    auto r = vt::run_child([&dir] {
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        ov_pidfile("svc");
        std::fflush(stdout);
        static char stack[1 << 16];
        int child = clone(
            [](void *) -> int {
                char *path = ov_pid_file_write("svc");
                free(path);
                std::exit(path != nullptr ? 0 : 125);
            },
            stack + sizeof stack, SIGCHLD, nullptr);
        int status = -1;
        if (child < 0 || waitpid(static_cast<pid_t>(child), &status, 0) != child ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return 125;
        std::printf("%d", child);
        return 0; // leaves without the parent's exit handler
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), r.output + "\n");
}

// daemon(3) moves to "/": the exit handler, and the handle's removal,
// must remove our file, not a same-named one in the new working directory.
struct RelativeCase {
    const char *what;
    const char *prefix;
    const char *name;
};

// Who writes the file at name, in the working directory, then moves to
// theirs and lets it go; whether all of that went well, and what it wrote
// stood in the first directory (ours) after the move.
struct RelativeHolder {
    const char *what;
    bool (*write_then_move)(const char *name, const std::string &theirs, const std::string &ours);
};

const RelativeHolder relative_holders[] = {
    {"the exit handler",
     [](const char *name, const std::string &theirs, const std::string &ours) {
         ov_pidfile(name);
         return chdir(theirs.c_str()) == 0 && vt::exists(ours);
     }},
    {"the handle",
     [](const char *name, const std::string &theirs, const std::string &ours) {
         ov_pidfh *fh = ov_pidfh_open(name, nullptr);
         return fh != nullptr && ov_pidfh_write(fh) == 0 && chdir(theirs.c_str()) == 0 &&
                vt::exists(ours) && ov_pidfh_remove(fh) == 0;
     }},
};

class RelativePath : public ::testing::TestWithParam<std::tuple<RelativeHolder, RelativeCase>> {};

TEST_P(RelativePath, StillNamesItsFileAfterChdir)
{
    const RelativeHolder &h = std::get<0>(GetParam());
    const RelativeCase &c = std::get<1>(GetParam());
    TempDir ours, theirs;
    ASSERT_EQ(mkdir((ours / "run").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((theirs / "run").c_str(), 0755), 0);
    const std::string rel = std::string(c.prefix) + c.name + ".pid";
    ASSERT_TRUE(vt::write_file(theirs / rel, "theirs\n"));
    auto r = vt::run_child([&] {
        setenv("VORN_PIDFILE_DIR", c.prefix, 1);
        if (chdir(ours.path().c_str()) != 0)
            return 125;
        std::printf("%d", h.write_then_move(c.name, theirs.path(), ours / rel));
        std::fflush(stdout);
        std::exit(0);
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, "1") << "the file was not written, or not removed";
    EXPECT_FALSE(vt::exists(ours / rel)) << "our file was left behind";
    EXPECT_EQ(vt::read_file(theirs / rel), "theirs\n");
}

INSTANTIATE_TEST_SUITE_P(
    , RelativePath,
    ::testing::Combine(::testing::ValuesIn(relative_holders),
                       ::testing::Values(RelativeCase{"empty prefix", "", "svc"},
                                         RelativeCase{"relative prefix", "run/", "svc"},
                                         RelativeCase{"relative name", "", "run/svc"})),
    [](const ::testing::TestParamInfo<std::tuple<RelativeHolder, RelativeCase>> &info) {
        return vt::row_name(std::string(std::get<0>(info.param).what) + " " +
                            std::get<1>(info.param).what);
    });

TEST(Pidfile, ADeepWorkingDirectoryStillRegisters)
{
    // Some 3,000 bytes of working directory, within PATH_MAX.
    TempDir dir;
    std::string deep = dir.path();
    for (char c = 'a'; c < 'a' + 15; ++c) {
        deep += "/" + std::string(200, c);
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    auto r = vt::run_child([&] {
        setenv("VORN_PIDFILE_DIR", "", 1);
        if (chdir(deep.c_str()) != 0)
            return 125;
        ov_pidfile("svc");
        if (chdir("/") != 0)
            return 125;
        std::printf("%d", vt::exists(deep + "/svc.pid"));
        std::fflush(stdout);
        std::exit(0);
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, "1") << "nothing was registered";
    EXPECT_FALSE(vt::exists(deep + "/svc.pid")) << "the file was left behind";
}

TEST(Pidfile, AnAbsoluteNameNeedsNoWorkingDirectory)
{
    TempDir ours, elsewhere;
    const std::string name = ours / "svc";
    auto r = vt::run_child([&] {
        setenv("VORN_PIDFILE_DIR", "", 1);
        if (chdir(elsewhere.path().c_str()) != 0)
            return 125;
        ov_pidfile(name.c_str());
        std::printf("%d", vt::exists(name + ".pid"));
        std::fflush(stdout);
        std::exit(0);
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, "1");
    EXPECT_FALSE(vt::exists(name + ".pid"));
}

// The real root directory of a child that chroot()s, to go back to at its exit
// once the library's handler has run, so that what runs after it (coverage
// counters) finds its files.
int real_root = -1;

void back_to_the_real_root()
{
    if (real_root >= 0 && fchdir(real_root) == 0)
        (void)!chroot(".");
}

TEST(Pidfile, ARelativePathFromTheRootDirectory)
{
    if (!vt::is_root())
        GTEST_SKIP() << "needs root: changes the root directory with chroot";
    // The working directory "/" ends in a slash already: the registered path
    // is "/svc.pid", in the directory the child made its root.
    TempDir root;
    ASSERT_EQ(mkdir((root / "sub").c_str(), 0755), 0);
    auto r = vt::run_child([&] {
        setenv("VORN_PIDFILE_DIR", "", 1);
        real_root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Registered first, so it runs after the library's handler.
        if (real_root < 0 || std::atexit(back_to_the_real_root) != 0)
            return 125;
        if (chroot(root.path().c_str()) != 0 || chdir("/") != 0)
            return 125;
        ov_pidfile("svc");
        if (chdir("/sub") != 0)
            return 125;
        std::printf("%d", vt::exists("/svc.pid"));
        std::fflush(stdout);
        std::exit(0);
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, "1");
    EXPECT_FALSE(vt::exists(root / "svc.pid"));
}

TEST(Pidfile, UnknownWorkingDirectoryRegistersNothing)
{
    // A working directory deeper than PATH_MAX cannot be learned with a
    // PATH_MAX buffer, though a relative path still reaches it.
    TempDir dir;
    auto r = vt::run_child([&dir] {
        setenv("VORN_PIDFILE_DIR", "", 1);
        if (chdir(dir.path().c_str()) != 0)
            return 125;
        const std::string part(200, 'd');
        size_t depth = 0;
        for (; depth * part.size() <= PATH_MAX; ++depth)
            if (mkdir(part.c_str(), 0755) != 0 || chdir(part.c_str()) != 0)
                return 125;
        char buf[PATH_MAX];
        if (getcwd(buf, sizeof buf) != nullptr)
            return 125;
        ov_pidfile("svc");
        std::printf("%d", vt::exists("svc.pid"));
        // The relative path works: the write itself would have succeeded.
        char *path = ov_pid_file_write("probe");
        std::printf("%d", path != nullptr);
        ov_pid_file_delete(&path);
        // Too deep for the fixture to remove by full path names.
        for (; depth != 0; --depth)
            if (chdir("..") != 0 || rmdir(part.c_str()) != 0)
                return 124;
        std::fflush(stdout);
        std::exit(0);
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, "01");
}

TEST(Pidfile, ExitHandlerKeepsErrno)
{
    TempDir dir;
    auto r = run_registration(dir, {"errno", "svc", vt::pid_path(dir.path() + "/", "svc")});
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, "errno=" + std::to_string(EDOM) + "\n");
}

TEST(Pidfile, UnloadingTheLibraryLeavesTheFileUntilExit)
{
    if (std::string(VORNUTIL_SHARED_LIBRARY).empty())
        GTEST_SKIP() << "needs the shared library: built with BUILD_SHARED_LIBS=OFF";
    TempDir dir;
    vt::HelperRun run;
    run.program = VORNUTIL_DLOPEN_HELPER;
    run.argv0 = run.program;
    run.args = {VORNUTIL_SHARED_LIBRARY, "svc", vt::pid_path(dir.path() + "/", "svc")};
    run.env["VORN_PIDFILE_DIR"] = dir.path() + "/";
    auto r = vt::run_helper(run);
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status) << ": " << r.output;
    EXPECT_EQ(r.output, "after dlclose: there\n");
    EXPECT_FALSE(vt::exists(dir / "svc.pid")) << "the normal exit did not remove it";
}

} // namespace
