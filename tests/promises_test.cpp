// SPDX-License-Identifier: BSD-2-Clause
// Promises that a fault in the library could break unseen, each shown where
// it would break: in real processes, under the faults that the helper
// program makes, a section for each kind of promise.
#include "support.h"
#include "vornutil.h"
#include "vornutil.hpp"

#include <gtest/gtest.h>

#include <sys/file.h>

namespace {

using vt::operator<<;

using vt::TempDir;

using vt::other_uid;
using vt::stat_of;

// A guard against a call that waits for good: far beyond anything the
// library waits for, far below a test's timeout.
constexpr unsigned guard_seconds = 60;

// A file that a writer killed before its rename left beside svc.pid, and a
// second one: names of the writer's own shape.
const char leftover[] = "svc.pid.DEADWRITER00~";
const char second_leftover[] = "svc.pid.DEADWRITER01~";

// The names in dir of the writers' temporary shape: ending in "~".
std::vector<std::string> temp_names(const TempDir &dir)
{
    std::vector<std::string> out;
    for (const auto &n : vt::list_dir(dir.path()))
        if (n.back() == '~')
            out.push_back(n);
    return out;
}

// text with "{dir}" and "{pid}" replaced by dir's path and pid.
std::string filled(std::string text, const TempDir &dir, pid_t pid)
{
    auto fill = [&text](const std::string &key, const std::string &value) {
        for (size_t at; (at = text.find(key)) != std::string::npos;)
            text.replace(at, key.size(), value);
    };
    fill("{dir}", dir.path());
    fill("{pid}", std::to_string(pid));
    return text;
}

// Plants the longest content a PID file can have at path, with mode.
bool plant_longest(const std::string &path, mode_t mode = 0644)
{
    return vt::write_file(path, vt::longest_pid_text, mode) && chmod(path.c_str(), mode) == 0;
}

// In a child: becomes the user who writes the PID file in a directory that
// is not its own to change: nobody, when the tests run as root, who may
// change any. Returns 0 on success.
int become_writer()
{
    return vt::is_root() ? vt::drop_root() : 0;
}

// Makes dir one that the writer may not change, with what is in it the
// writer's: as root, dir stays root's and its files go to nobody; otherwise
// dir is made read-only (the fixture's removal makes it writable again).
void refuse_writer(const TempDir &dir)
{
    if (vt::is_root()) {
        for (const auto &n : vt::list_dir(dir.path()))
            ASSERT_EQ(lchown((dir / n).c_str(), vt::nobody_uid, vt::nobody_gid), 0) << n;
    } else {
        ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    }
}

// Makes dir and what is in it the writer's, who may change it.
void give_to_writer(const TempDir &dir)
{
    if (!vt::is_root())
        return;
    ASSERT_EQ(chown(dir.path().c_str(), vt::nobody_uid, vt::nobody_gid), 0);
    for (const auto &n : vt::list_dir(dir.path()))
        ASSERT_EQ(lchown((dir / n).c_str(), vt::nobody_uid, vt::nobody_gid), 0) << n;
}

// The helper's run of args for the PID file dir/svc.pid, with env; "write"
// and "pidfh" report the descriptors they leave open. A call that waits for
// good ends it by SIGALRM.
vt::HelperRun watched_helper(const TempDir &dir, std::vector<std::string> args,
                             std::map<std::string, std::optional<std::string>> env = {})
{
    vt::HelperRun run = vt::helper_in(dir, std::move(args), std::move(env));
    run.env["HELPER_FDS"] = "1";
    run.before_exec = [] {
        alarm(guard_seconds);
        return 0;
    };
    return run;
}

// A copy of the self-contained helper in bin, named name, which any user
// can run; empty on failure.
std::string helper_copy(const TempDir &bin, const char *name = "helper")
{
    const std::string program = bin / name;
    auto content = vt::read_file(VORNUTIL_HELPER_STANDALONE);
    return content && vt::write_file(program, *content, 0755) ? program : std::string();
}

// Runs the helper as the writer, under umask mask when given: as root, a
// copy that nobody can reach, as nobody.
vt::ChildResult run_as_writer(vt::HelperRun run, std::optional<mode_t> mask = std::nullopt)
{
    TempDir bin;
    if (vt::is_root()) {
        run.program = run.argv0 = helper_copy(bin);
        if (run.program.empty())
            return {};
    }
    const auto before = run.before_exec;
    run.before_exec = [before, mask] {
        if (mask)
            umask(*mask);
        return before() != 0 || become_writer() != 0 ? -1 : 0;
    };
    return vt::run_helper(run);
}

// What a table's row plants in the directory before its call.
using Plant = std::function<bool(const TempDir &)>;

bool nothing(const TempDir &)
{
    return true;
}

bool a_file_others_may_write(const TempDir &d)
{
    return vt::write_file(d / "svc.pid", "4242\n") && chmod((d / "svc.pid").c_str(), 0666) == 0;
}

bool a_file_and_leftovers(const TempDir &d)
{
    return plant_longest(d / "svc.pid") && vt::write_file(d / leftover, "1\n") &&
           vt::write_file(d / second_leftover, "2\n");
}

// ---- Descriptors: close-on-exec, none left after a failure, no lock left
// behind

// A call of the helper's, on what is planted before it.
struct HelperCase {
    const char *what;
    Plant plant;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string output;                             // with {dir} and {pid}, the helper's
    std::optional<std::string> left = std::nullopt; // what svc.pid then holds, with {pid}
};

// Checks what c's call of the helper reported in r, and what it left.
void expect_helper_case(const HelperCase &c, const TempDir &dir, const vt::ChildResult &r,
                        pid_t pid)
{
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status) << ": " << r.output;
    EXPECT_EQ(r.output, filled(c.output, dir, pid));
    if (c.left) {
        EXPECT_EQ(vt::read_file(dir / "svc.pid"), filled(*c.left, dir, r.pid));
    }
    EXPECT_EQ(temp_names(dir), std::vector<std::string>{});
}

// Every descriptor the library opens is close-on-exec, on the paths the
// system-call check does not trace: the helper ends at once at an open
// without O_CLOEXEC. The helper runs as the writer, so that a file it may
// not write is one.
class CloseOnExec : public ::testing::TestWithParam<HelperCase> {};

TEST_P(CloseOnExec, EveryDescriptorTheCallOpensIsCloseOnExec)
{
    const HelperCase &c = GetParam();
    TempDir dir;
    ASSERT_TRUE(c.plant(dir)) << std::strerror(errno);
    give_to_writer(dir);
    auto run = watched_helper(dir, c.args, c.env);
    run.env["HELPER_CLOEXEC"] = "1";
    const auto r = run_as_writer(run);
    expect_helper_case(c, dir, r, r.pid);
}

const HelperCase cloexec_cases[] = {
    {"the reclaim of a dead writer's leftovers",
     a_file_and_leftovers,
     {"write", "svc"},
     {},
     "issuid=0\npath={dir}/svc.pid\ncontent={pid}\nfds=+0\n",
     "{pid}\n"},
    {"the exit handler's emptying of a file it may not remove",
     nothing,
     {"register", "exit", "svc"},
     {{"HELPER_UNLINK_ERRNO", std::to_string(EACCES)}},
     vt::registrations(1),
     ""},
    {"the handle's look at a file of ours it may not write",
     [](const TempDir &d) { return vt::write_file(d / "svc.pid", "4242\n", 0444); },
     {"pidfh", "svc", "close"},
     {},
     "open=" + std::to_string(EACCES) + " other=-1\nfds=+0\n",
     "4242\n"},
    {"the handle's replacement of a file others may write",
     a_file_others_may_write,
     {"pidfh", "svc", "close"},
     {},
     "write=0 errno=0\nclose=0 errno=0\nfds=+0\n",
     "{pid}\n"},
};

INSTANTIATE_TEST_SUITE_P(, CloseOnExec, ::testing::ValuesIn(cloexec_cases), vt::RowName());

// A failed call, or one that opens what it reclaims, leaves no descriptor
// open: each the helper's.
class NoDescriptorLeft : public ::testing::TestWithParam<HelperCase> {};

TEST_P(NoDescriptorLeft, AfterTheCallNoDescriptorOfItsIsOpen)
{
    const HelperCase &c = GetParam();
    TempDir dir;
    ASSERT_TRUE(c.plant(dir)) << std::strerror(errno);
    // Whoever holds the file, it is this process, whose ID it holds.
    int held = -1;
    if (c.output.find("open=" + std::to_string(EEXIST)) == 0) {
        ASSERT_TRUE(vt::write_file(dir / "svc.pid", vt::pid_text(getpid())));
        held = open((dir / "svc.pid").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    }
    auto r = vt::run_helper(watched_helper(dir, c.args, c.env));
    if (held >= 0)
        close(held);
    expect_helper_case(c, dir, r, held >= 0 ? getpid() : r.pid);
}

const HelperCase left_cases[] = {
    {"a starter that loses: EEXIST",
     nothing,
     {"pidfh", "svc", "close"},
     {},
     "open=" + std::to_string(EEXIST) + " other={pid}\nfds=+0\n"},
    {"the handle's replacement whose rename fails",
     a_file_others_may_write,
     {"pidfh", "svc", "close"},
     {{"HELPER_RENAME_ERRNO", std::to_string(EIO)}},
     "open=" + std::to_string(EIO) + " other=-1\nfds=+0\n",
     "4242\n"},
    {"a write that reclaims dead writers' leftovers",
     a_file_and_leftovers,
     {"write", "svc"},
     {},
     "issuid=0\npath={dir}/svc.pid\ncontent={pid}\nfds=+0\n",
     "{pid}\n"},
};

INSTANTIATE_TEST_SUITE_P(, NoDescriptorLeft, ::testing::ValuesIn(left_cases), vt::RowName());

// What a process does to the writer's file made beforehand, in a directory
// that is not the writer's to change, after which it lingers.
struct LingerCase {
    const char *what;
    std::function<bool()> first; // in that process, as the writer
};

const LingerCase linger_cases[] = {
    {"ov_pidfh_close()",
     [] {
         ov_pidfh *fh = ov_pidfh_open("svc", nullptr);
         return fh != nullptr && ov_pidfh_write(fh) == 0 && ov_pidfh_close(fh) == 0;
     }},
    // The directory refuses the removal: the file stays, emptied.
    {"ov_pidfh_remove(), refused",
     [] {
         ov_pidfh *fh = ov_pidfh_open("svc", nullptr);
         return fh != nullptr && ov_pidfh_write(fh) == 0 && ov_pidfh_remove(fh) == -1 &&
                errno == EACCES;
     }},
    {"ov_pid_file_delete(), which empties it",
     [] {
         char *path = ov_pid_file_write("svc");
         const bool written = path != nullptr;
         ov_pid_file_delete(&path);
         return written;
     }},
    {"ov_pid_file_write() in place",
     [] {
         char *path = ov_pid_file_write("svc");
         free(path);
         return path != nullptr;
     }},
};

class ALockLeftBehind : public ::testing::TestWithParam<LingerCase> {};

TEST_P(ALockLeftBehind, TheNextWriterInPlaceIsNotHeldUp)
{
    // A descriptor the call left open would hold the lock for as long as
    // its process runs: the next writer in place would wait and give up.
    TempDir dir;
    ASSERT_TRUE(plant_longest(dir / "svc.pid"));
    refuse_writer(dir);
    const std::string prefix = dir.path() + "/";
    vt::Companion first([&] {
        return become_writer() == 0 && setenv("VORN_PIDFILE_DIR", prefix.c_str(), 1) == 0 &&
               GetParam().first();
    });
    ASSERT_TRUE(first.ready());
    auto next = vt::run_child([&] {
        if (become_writer() != 0)
            return 125;
        setenv("VORN_PIDFILE_DIR", prefix.c_str(), 1);
        char *path = ov_pid_file_write("svc");
        std::printf("%s", path != nullptr ? "written" : std::strerror(errno));
        free(path);
        return 0;
    });
    EXPECT_TRUE(next.exited_ok()) << vt::describe(next.status);
    EXPECT_EQ(next.output, "written");
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), vt::pid_text(next.pid));
}

INSTANTIATE_TEST_SUITE_P(, ALockLeftBehind, ::testing::ValuesIn(linger_cases), vt::RowName());

// ---- Things that are not ours

bool a_file_of_ours(const TempDir &d)
{
    return vt::write_file(d / "svc.pid", "");
}

// Between the reclaim's look at a dead writer's leftover and its open,
// another process puts a FIFO that nobody writes at that name: the reclaim
// neither waits on it nor removes it.
TEST(TheReclaimsLook, NeitherWaitsOnNorRemovesAFifoSwappedInAfterIt)
{
    TempDir dir;
    ASSERT_TRUE(plant_longest(dir / "svc.pid"));
    ASSERT_TRUE(vt::write_file(dir / leftover, "1\n"));
    auto r = vt::run_helper(watched_helper(dir, {"write", "svc"}, {{"HELPER_SWAP_TEMP", "fifo"}}));
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status) << ": " << r.output;
    EXPECT_EQ(r.output,
              filled("issuid=0\npath={dir}/svc.pid\ncontent={pid}\nfds=+0\n", dir, r.pid));
    EXPECT_TRUE(S_ISFIFO(stat_of(dir / leftover).st_mode)) << "the FIFO was removed";
}

// A thing another process puts at the path between the handle's look and
// its open. The handle holds none and replaces none: the path no longer
// names what it looked at. A FIFO the opener may not write is looked at
// read-only, which must not wait either.
struct SwapCase {
    const char *what;
    const char *kind; // the helper's HELPER_SWAP
    mode_t type;
    std::optional<mode_t> mask = std::nullopt; // the helper's umask
    bool needs_root = false;
};

// freed: nobody holds the file the handle looked at, so that its inode
// number is free for the thing swapped in, as ext4 gives it.
void expect_swap_refused(const SwapCase &c, bool freed)
{
    if (c.needs_root && !vt::is_root())
        GTEST_SKIP() << "needs root: makes a character device with mknod";
    TempDir dir;
    ASSERT_TRUE(a_file_of_ours(dir));
    // A reader that holds the file open keeps its inode number taken.
    const int kept = freed ? -1 : open((dir / "svc.pid").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(kept >= 0, !freed);
    auto run =
        watched_helper(dir, {"pidfh", "svc", "close"}, {{"HELPER_SWAP", std::string(c.kind)}});
    vt::ChildResult r;
    if (c.mask) {
        give_to_writer(dir);
        r = run_as_writer(run, c.mask);
    } else {
        r = vt::run_helper(run);
    }
    if (kept >= 0)
        close(kept);
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status) << ": " << r.output;
    EXPECT_EQ(r.output, "open=" + std::to_string(ENXIO) + " other=-1\nfds=+0\n");
    EXPECT_EQ(stat_of(dir / "svc.pid").st_mode & S_IFMT, c.type) << "replaced";
    EXPECT_EQ(vt::list_dir(dir.path()), std::vector<std::string>{"svc.pid"});
}

const SwapCase swap_cases[] = {
    {"a FIFO", "fifo", S_IFIFO},
    {"a device", "device", S_IFCHR, std::nullopt, true},
    // Made under umask 0222: the FIFO is 0444.
    {"a FIFO the opener may not write", "fifo", S_IFIFO, 0222},
};

class TheHandlesOpen : public ::testing::TestWithParam<SwapCase> {};

TEST_P(TheHandlesOpen, NeitherHoldsNorReplacesWhatIsSwappedInAfterItsLook)
{
    expect_swap_refused(GetParam(), false);
}

INSTANTIATE_TEST_SUITE_P(, TheHandlesOpen, ::testing::ValuesIn(swap_cases), vt::RowName());

class TheHandlesOpenAtAFreedInodeNumber : public ::testing::TestWithParam<SwapCase> {};

TEST_P(TheHandlesOpenAtAFreedInodeNumber, NeitherHoldsNorReplacesWhatIsSwappedInAfterItsLook)
{
    expect_swap_refused(GetParam(), true);
}

// The thing swapped in may get the number of the file looked at, which ext4
// gives again at once: the open compares the kind of file too, and refuses
// it as it refuses what a look shows.
INSTANTIATE_TEST_SUITE_P(InodeNumberReused, TheHandlesOpenAtAFreedInodeNumber,
                         ::testing::ValuesIn(swap_cases), vt::RowName());

// What stands at the first temporary name a writer draws, which an entropy
// source that repeats itself gives again: the next name is drawn, and what
// stands there is never taken for the new file.
struct TakenNameCase {
    const char *what;
    bool handle; // the handle replacing a file others may write, else the writer
    bool foreign;
};

class TheFirstTemporaryName : public ::testing::TestWithParam<TakenNameCase> {};

TEST_P(TheFirstTemporaryName, TakenIsPassedOverAndWhatHoldsItIsNeverHeld)
{
    const TakenNameCase &c = GetParam();
    if (c.foreign && !vt::is_root())
        GTEST_SKIP() << "needs root: plants a file of another user's";
    TempDir dir;
    ASSERT_TRUE(c.handle ? a_file_others_may_write(dir) : plant_longest(dir / "svc.pid"));
    const std::string taken = dir / "svc.pid.AAAAAAAAAAAA~";
    // A dead writer's file of ours is one that only its owner may write.
    const mode_t mode = c.foreign ? 0666 : 0644;
    ASSERT_TRUE(vt::write_file(taken, "planted\n", mode));
    ASSERT_EQ(chmod(taken.c_str(), mode), 0);
    if (c.foreign) {
        ASSERT_EQ(chown(taken.c_str(), other_uid, other_uid), 0);
        ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    }
    const struct stat planted = stat_of(taken);
    auto r =
        vt::run_helper(watched_helper(dir,
                                      c.handle ? std::vector<std::string>{"pidfh", "svc", "close"}
                                               : std::vector<std::string>{"write", "svc"},
                                      {{"HELPER_ZERO_RANDOM", std::string("1")}}));
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, filled(c.handle ? "write=0 errno=0\nclose=0 errno=0\nfds=+0\n"
                                        : "issuid=0\npath={dir}/svc.pid\ncontent={pid}\nfds=+0\n",
                               dir, r.pid));
    const struct stat now = stat_of(dir / "svc.pid");
    EXPECT_NE(now.st_ino, planted.st_ino) << "the planted file was taken for the new one";
    EXPECT_EQ(now.st_uid, geteuid());
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), vt::pid_text(r.pid));
    if (c.foreign) {
        const struct stat after = stat_of(taken);
        EXPECT_EQ(after.st_ino, planted.st_ino);
        EXPECT_EQ(after.st_mode, planted.st_mode);
        EXPECT_EQ(vt::read_file(taken), "planted\n");
    } else {
        EXPECT_FALSE(vt::exists(taken)) << "a dead writer's leftover of ours was left";
    }
}

INSTANTIATE_TEST_SUITE_P(
    , TheFirstTemporaryName,
    ::testing::Values(
        TakenNameCase{"the writer: a dead writer's leftover of ours", false, false},
        TakenNameCase{"the writer: another user's file others may write", false, true},
        TakenNameCase{"the handle: a dead writer's leftover of ours", true, false},
        TakenNameCase{"the handle: another user's file others may write", true, true}),
    vt::RowName());

// What another process puts at the path of a handle's file, written, before
// ov_pidfh_remove(): the file held is no longer there, and what is stays.
struct AtRemoveCase {
    const char *what;
    std::function<bool(const std::string &path)> change;
    mode_t type;
};

class HandleRemove : public ::testing::TestWithParam<AtRemoveCase> {};

TEST_P(HandleRemove, LeavesWhatStandsAtThePathInsteadOfTheFileHeld)
{
    const AtRemoveCase &c = GetParam();
    TempDir dir;
    const std::string file = dir / "svc.pid";
    auto r = vt::run_child([&] {
        alarm(guard_seconds);
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        ov_pidfh *fh = ov_pidfh_open("svc", nullptr);
        if (fh == nullptr || ov_pidfh_write(fh) != 0 || !c.change(file))
            return 125;
        const ino_t there = stat_of(file).st_ino;
        const int rc = ov_pidfh_remove(fh);
        std::printf("%d %s", rc, stat_of(file).st_ino == there ? "kept" : "changed");
        return 0;
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, "0 kept");
    EXPECT_EQ(stat_of(file).st_mode & S_IFMT, c.type);
}

INSTANTIATE_TEST_SUITE_P(, HandleRemove,
                         ::testing::Values(
                             // The file held moved away, and a link to it made at the path.
                             AtRemoveCase{"a symbolic link to the file held",
                                          [](const std::string &path) {
                                              return rename(path.c_str(),
                                                            (path + ".real").c_str()) == 0 &&
                                                     symlink((path + ".real").c_str(),
                                                             path.c_str()) == 0;
                                          },
                                          S_IFLNK},
                             AtRemoveCase{"a FIFO",
                                          [](const std::string &path) {
                                              return unlink(path.c_str()) == 0 &&
                                                     mkfifo(path.c_str(), 0644) == 0;
                                          },
                                          S_IFIFO}),
                         vt::RowName());

TEST(DeleteOfOurOwnPath, NeitherFollowsNorEmptiesALinkWhereTheDirectoryRefuses)
{
    // A path of the caller's own making is removed as it names the file;
    // where the directory refuses, the file is emptied, if it is a file: a
    // link at the path leads to a file of ours, holding our ID, elsewhere.
    TempDir dir;
    ASSERT_TRUE(vt::write_file(dir / "real.pid", ""));
    ASSERT_EQ(symlink("real.pid", (dir / "svc.pid").c_str()), 0);
    refuse_writer(dir);
    auto r = vt::run_child([&] {
        if (become_writer() != 0 || !vt::write_file(dir / "real.pid", vt::pid_text(getpid())))
            return 125;
        char *path = strdup((dir / "svc.pid").c_str());
        ov_pid_file_delete(&path);
        return path == nullptr ? 0 : 1;
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_TRUE(S_ISLNK(stat_of(dir / "svc.pid").st_mode));
    EXPECT_EQ(vt::read_file(dir / "real.pid"), vt::pid_text(r.pid)) << "the link was followed";
}

// ---- Whose file

TEST(PrivilegedHandle, IgnoresVornPidfileDir)
{
    if (vt::unavailable("setuid"))
        GTEST_SKIP() << "privileged programs do not run on this platform "
                        "(VORNUTIL_TEST_UNAVAILABLE)";
    if (!vt::is_root())
        GTEST_SKIP() << "needs root: makes a set-user-ID program and a private /var/run";
    // A set-user-ID program, run by nobody, whose invoker chose the prefix:
    // it opens its file in /var/run, here a directory of the test's own.
    TempDir bin, dir, var_run;
    // Named so that valgrind's run of the suite, which cannot trace a
    // set-user-ID program, leaves it alone.
    const std::string program = helper_copy(bin, "suid-helper");
    ASSERT_FALSE(program.empty());
    ASSERT_EQ(chown(program.c_str(), other_uid, 0), 0);
    ASSERT_EQ(chmod(program.c_str(), 04755), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    ASSERT_EQ(chmod(var_run.path().c_str(), 01777), 0);
    auto run = watched_helper(dir, {"pidfh", "svc", "close"});
    run.program = run.argv0 = program;
    const std::string at = var_run.path();
    run.before_exec = [at] { return vt::bind_var_run(at) != 0 || vt::drop_root() != 0 ? -1 : 0; };
    auto r = vt::run_helper(run);
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status) << ": " << r.output;
    EXPECT_EQ(r.output, "write=0 errno=0\nclose=0 errno=0\nfds=+0\n");
    EXPECT_EQ(vt::read_file(var_run / "svc.pid"), vt::pid_text(r.pid));
    EXPECT_EQ(stat_of(var_run / "svc.pid").st_uid, other_uid);
    EXPECT_EQ(vt::list_dir(dir.path()), std::vector<std::string>{});
}

// Root's own file, made beforehand, that nobody may write: rewritten in
// place, since the helper refuses the temporary file, and left as read-only
// as it was.
struct ReadOnlyCase {
    const char *what;
    mode_t mode;
};

class InPlaceAsRoot : public ::testing::TestWithParam<ReadOnlyCase> {};

TEST_P(InPlaceAsRoot, AReadOnlyFileGainsNoWritePermission)
{
    if (!vt::is_root())
        GTEST_SKIP() << "needs root: writes in place a file that nobody may write";
    const ReadOnlyCase &c = GetParam();
    TempDir dir;
    ASSERT_TRUE(plant_longest(dir / "svc.pid", c.mode));
    const struct stat before = stat_of(dir / "svc.pid");
    auto r = vt::run_helper(
        watched_helper(dir, {"write", "svc"}, {{"HELPER_TEMP_ERRNO", std::to_string(EPERM)}}));
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output,
              filled("issuid=0\npath={dir}/svc.pid\ncontent={pid}\nfds=+0\n", dir, r.pid));
    const struct stat after = stat_of(dir / "svc.pid");
    EXPECT_EQ(after.st_ino, before.st_ino) << "replaced, not rewritten in place";
    EXPECT_EQ(after.st_mode & 07777, c.mode);
}

INSTANTIATE_TEST_SUITE_P(, InPlaceAsRoot,
                         ::testing::Values(ReadOnlyCase{"read-only for all", 0444},
                                           ReadOnlyCase{"read-only for its owner alone", 0400}),
                         vt::RowName());

// A call in a process that closed descriptor 0, as a daemon that closed
// its standard input: the first descriptor the library opens is 0.
struct Fd0Case {
    const char *what;
    Plant plant;
    bool refusing; // the directory is not the writer's to change
    // In the child: what went wrong, or nothing.
    std::function<std::string(const TempDir &dir)> call;
    std::optional<std::string> left = std::nullopt; // what the file holds after the child
};

std::string holds_own_id(const TempDir &dir)
{
    const auto content = vt::read_file(dir / "svc.pid");
    return content == vt::pid_text(getpid()) ? "" : "holds " + content.value_or("(nothing)");
}

std::string write_once(const TempDir &dir)
{
    char *path = ov_pid_file_write("svc");
    if (path == nullptr)
        return std::strerror(errno);
    free(path);
    return holds_own_id(dir);
}

std::string handle_once(const TempDir &dir)
{
    ov_pidfh *fh = ov_pidfh_open("svc", nullptr);
    if (fh == nullptr)
        return std::string("open: ") + std::strerror(errno);
    const std::string why = ov_pidfh_write(fh) != 0 ? std::strerror(errno) : holds_own_id(dir);
    if (ov_pidfh_remove(fh) != 0)
        return std::string("remove: ") + std::strerror(errno);
    return why.empty() && vt::exists(dir / "svc.pid") ? "left" : why;
}

const Fd0Case fd0_cases[] = {
    {"a new file written and deleted", nothing, false,
     [](const TempDir &dir) {
         char *path = ov_pid_file_write("svc");
         if (path == nullptr)
             return std::string(std::strerror(errno));
         const std::string why = holds_own_id(dir);
         ov_pid_file_delete(&path);
         return why.empty() && vt::exists(dir / "svc.pid") ? "left" : why;
     }},
    {"a file replaced", [](const TempDir &d) { return plant_longest(d / "svc.pid"); }, false,
     write_once},
    {"a file rewritten in place", [](const TempDir &d) { return plant_longest(d / "svc.pid"); },
     true, write_once},
    // A name of its own: a forked child shares the record of the path its
    // parent swept last, which the library tells from others by its length
    // and its last eight bytes (see TheReclaimOfAPath below).
    {"a write that reclaims dead writers' leftovers",
     [](const TempDir &d) {
         return plant_longest(d / "swept.pid") && vt::write_file(d / "swept.pid.DEADWRITER00~", "");
     },
     false,
     [](const TempDir &dir) {
         char *path = ov_pid_file_write("swept");
         if (path == nullptr)
             return std::string(std::strerror(errno));
         free(path);
         return std::string(temp_names(dir).empty() ? "" : "leftovers left");
     }},
    {"the exit handler, which empties the file it may not remove",
     [](const TempDir &d) { return plant_longest(d / "svc.pid"); }, true,
     [](const TempDir &dir) {
         ov_pidfile("svc");
         const std::string why = holds_own_id(dir);
         if (!why.empty())
             return why;
         std::exit(0);
     },
     ""},
    {"the C++ owner, which empties the file it may not remove",
     [](const TempDir &d) { return plant_longest(d / "svc.pid"); }, true,
     [](const TempDir &dir) {
         std::string why;
         {
             auto owner = vornutil::pid_file::write("svc");
             why = owner ? holds_own_id(dir) : std::strerror(errno);
         }
         return why.empty() && vt::read_file(dir / "svc.pid") != "" ? "not emptied" : why;
     }},
    {"the handle's new file", nothing, false, handle_once},
    {"the handle's hold of a lone file of ours", a_file_of_ours, false, handle_once},
    {"the handle's replacement of a file others may write", a_file_others_may_write, false,
     handle_once},
};

class DescriptorZeroClosed : public ::testing::TestWithParam<Fd0Case> {};

TEST_P(DescriptorZeroClosed, EachCallDoesWhatItDoesWithItOpen)
{
    const Fd0Case &c = GetParam();
    TempDir dir;
    ASSERT_TRUE(c.plant(dir)) << std::strerror(errno);
    if (c.refusing)
        refuse_writer(dir);
    auto r = vt::run_child([&] {
        if (c.refusing && become_writer() != 0)
            return 125;
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        if (close(STDIN_FILENO) != 0)
            return 125;
        std::printf("%s", c.call(dir).c_str());
        return 0;
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, "");
    if (c.left) {
        EXPECT_EQ(vt::read_file(dir / "svc.pid"), c.left);
    }
}

INSTANTIATE_TEST_SUITE_P(, DescriptorZeroClosed, ::testing::ValuesIn(fd0_cases), vt::RowName());

// ---- Names, locks, retries

// The helper started as run says, which stops itself before its first
// lock (HELPER_LOCK_SIGNAL=SIGSTOP), between the open and the lock; what it
// reports comes back once it is let go on and ends.
class StoppedHelper {
  public:
    explicit StoppedHelper(vt::HelperRun run)
    {
        run.env["HELPER_LOCK_SIGNAL"] = std::to_string(SIGSTOP);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        std::fflush(nullptr);
        result_.pid = fork();
        if (result_.pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            _exit(vt::exec_helper(run));
        }
        close(fds[1]);
        out_ = fds[0];
        int status = -1;
        stopped_ = result_.pid > 0 && waitpid(result_.pid, &status, WUNTRACED) == result_.pid &&
                   WIFSTOPPED(status);
        if (!stopped_)
            result_.status = status;
    }
    ~StoppedHelper()
    {
        if (result_.pid > 0 && !ended_) {
            kill(result_.pid, SIGKILL);
            while (waitpid(result_.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        if (out_ >= 0)
            close(out_);
    }
    StoppedHelper(const StoppedHelper &) = delete;
    StoppedHelper &operator=(const StoppedHelper &) = delete;

    bool stopped() const { return stopped_; }
    pid_t pid() const { return result_.pid; }

    // Lets it go on, and waits for its end.
    const vt::ChildResult &finish()
    {
        kill(result_.pid, SIGCONT);
        char buf[4096];
        ssize_t n;
        while ((n = read(out_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                result_.output.append(buf, static_cast<size_t>(n));
        while (waitpid(result_.pid, &result_.status, 0) < 0 && errno == EINTR) {
        }
        ended_ = true;
        return result_;
    }

  private:
    vt::ChildResult result_;
    int out_ = -1;
    bool stopped_ = false;
    bool ended_ = false;
};

// Where no lock can be taken (ENOLCK, as on a network file system without
// its lock service), no live writer's file can be told from a dead one's,
// nor can writers take turns: the file stays as it was.
struct NoLockCase {
    const char *what;
    std::map<std::string, std::optional<std::string>> env;
};

class WithoutLocks : public ::testing::TestWithParam<NoLockCase> {};

TEST_P(WithoutLocks, TheWriteFailsAndLeavesTheFileAsItWas)
{
    TempDir dir;
    ASSERT_TRUE(plant_longest(dir / "svc.pid"));
    const struct stat before = stat_of(dir / "svc.pid");
    auto env = GetParam().env;
    env["HELPER_LOCK_ERRNO"] = std::to_string(ENOLCK);
    auto r = vt::run_helper(watched_helper(dir, {"write", "svc"}, env));
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, "issuid=0\npath=(none) errno=" + std::to_string(ENOLCK) + "\nfds=+0\n");
    EXPECT_EQ(stat_of(dir / "svc.pid").st_ino, before.st_ino);
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), vt::longest_pid_text);
    EXPECT_EQ(vt::list_dir(dir.path()), std::vector<std::string>{"svc.pid"});
}

INSTANTIATE_TEST_SUITE_P(, WithoutLocks,
                         ::testing::Values(NoLockCase{"a replacement", {}},
                                           NoLockCase{
                                               "a rewrite in place",
                                               {{"HELPER_TEMP_ERRNO", std::to_string(EPERM)}}}),
                         vt::RowName());

// However the handle came by its file, it holds it exclusively: a reader's
// shared lock, taken without waiting, is refused while the holder runs.
struct HeldCase {
    const char *what;
    Plant plant;
};

class TheHandlesFile : public ::testing::TestWithParam<HeldCase> {};

TEST_P(TheHandlesFile, IsHeldWithAnExclusiveLock)
{
    TempDir dir;
    ASSERT_TRUE(GetParam().plant(dir)) << std::strerror(errno);
    const std::string prefix = dir.path() + "/";
    vt::Companion holder([&] {
        setenv("VORN_PIDFILE_DIR", prefix.c_str(), 1);
        ov_pidfh *fh = ov_pidfh_open("svc", nullptr);
        return fh != nullptr && ov_pidfh_write(fh) == 0;
    });
    ASSERT_TRUE(holder.ready());
    ASSERT_EQ(vt::read_file(dir / "svc.pid"), vt::pid_text(holder.pid()));
    int fd = open((dir / "svc.pid").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(flock(fd, LOCK_SH | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK) << std::strerror(errno);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    , TheHandlesFile,
    ::testing::Values(HeldCase{"a new file", nothing},
                      HeldCase{"a lone file of ours, as it stands", a_file_of_ours},
                      HeldCase{"a file others may write, replaced", a_file_others_may_write}),
    vt::RowName());

TEST(ALiveWriter, WhoseFileWasReclaimedBeforeItsLockWritesAnother)
{
    // A writer held between the exclusive open of its temporary file and
    // the lock, while another writer completes and reclaims that file as a
    // dead writer's: once let go on, its rename finds no file, and it draws
    // another name.
    TempDir dir;
    ASSERT_TRUE(plant_longest(dir / "svc.pid"));
    StoppedHelper slow(watched_helper(dir, {"write", "svc"}));
    ASSERT_TRUE(slow.stopped());
    ASSERT_EQ(temp_names(dir).size(), 1u);
    auto next = vt::run_helper(watched_helper(dir, {"write", "svc"}));
    ASSERT_TRUE(next.exited_ok()) << vt::describe(next.status);
    ASSERT_EQ(temp_names(dir), std::vector<std::string>{}) << "its file was not reclaimed";
    const auto &r = slow.finish();
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output,
              filled("issuid=0\npath={dir}/svc.pid\ncontent={pid}\nfds=+0\n", dir, r.pid));
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), vt::pid_text(r.pid));
    EXPECT_EQ(vt::list_dir(dir.path()), std::vector<std::string>{"svc.pid"});
}

// What another process does to the path while a starter is held between
// the open of the file there and its lock: the file it then locks is no
// longer at the path, and the starter opens what is.
struct MeanwhileCase {
    const char *what;
    std::function<bool(const std::string &path)> change;
};

class TheHandleAfterItsLock : public ::testing::TestWithParam<MeanwhileCase> {};

TEST_P(TheHandleAfterItsLock, HoldsTheFileThePathThenNames)
{
    TempDir dir;
    ASSERT_TRUE(a_file_of_ours(dir));
    StoppedHelper starter(watched_helper(dir, {"pidfh", "svc", "close"}));
    ASSERT_TRUE(starter.stopped());
    ASSERT_TRUE(GetParam().change(dir / "svc.pid")) << std::strerror(errno);
    const auto &r = starter.finish();
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, "write=0 errno=0\nclose=0 errno=0\nfds=+0\n");
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), vt::pid_text(r.pid));
}

INSTANTIATE_TEST_SUITE_P(, TheHandleAfterItsLock,
                         ::testing::Values(MeanwhileCase{"the file removed",
                                                         [](const std::string &path) {
                                                             return unlink(path.c_str()) == 0;
                                                         }},
                                           MeanwhileCase{"the file replaced",
                                                         [](const std::string &path) {
                                                             return vt::write_file(path + ".new",
                                                                                   "") &&
                                                                    rename((path + ".new").c_str(),
                                                                           path.c_str()) == 0;
                                                         }}),
                         vt::RowName());

// What a process did before its first write of a path that has a dead
// writer's leftovers beside it. That write removes them, as the first in
// the process to complete.
struct SweepCase {
    const char *what;
    // In a child: writes the PID file in dir, last, after what the row
    // says; 0 when every write succeeded.
    std::function<int(const TempDir &other, const TempDir &dir)> run;
};

// Writes the PID file named svc under dir, and releases its path.
bool write_in(const TempDir &dir)
{
    setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
    char *path = ov_pid_file_write("svc");
    free(path);
    return path != nullptr;
}

class TheReclaimOfAPath : public ::testing::TestWithParam<SweepCase> {};

TEST_P(TheReclaimOfAPath, ComesWithItsFirstWriteInAProcess)
{
    TempDir other, dir;
    ASSERT_TRUE(a_file_and_leftovers(dir));
    auto r = vt::run_child([&] { return GetParam().run(other, dir); });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(temp_names(dir), std::vector<std::string>{}) << "the leftovers were left";
}

// Each path a process writes is swept once in that process: another
// directory's svc.pid of the same length is another path, and a forked child
// is another process.
INSTANTIATE_TEST_SUITE_P(
    KeptByPathAndProcess, TheReclaimOfAPath,
    ::testing::Values(SweepCase{"after a write in another directory of the same length",
                                [](const TempDir &other, const TempDir &dir) {
                                    return write_in(other) && write_in(dir) ? 0 : 1;
                                }},
                      SweepCase{"in a forked child, after its parent's write",
                                [](const TempDir &, const TempDir &dir) {
                                    if (!write_in(dir) || !vt::write_file(dir / leftover, "1\n"))
                                        return 1;
                                    auto child =
                                        vt::run_child([&dir] { return write_in(dir) ? 0 : 1; });
                                    return child.exited_ok() ? 0 : 1;
                                }}),
    vt::RowName());

// ---- Contents

// The handle's file holds more than a later write's ID: a longer ID, a
// starter's before its daemon's. The later write leaves its ID alone.
struct RewriteCase {
    const char *what;
    bool needs_root;
    // In the child, which holds fh written: writes again, the later way,
    // and returns the ID written, or 0.
    std::function<pid_t(ov_pidfh *fh, const std::string &path)> again;
};

class TheHandlesLaterWrite : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(TheHandlesLaterWrite, LeavesOnlyItsId)
{
    const RewriteCase &c = GetParam();
    if (c.needs_root && !vt::is_root())
        GTEST_SKIP() << "needs root: writes as ID 1 of a new PID namespace";
    TempDir dir;
    const std::string file = dir / "svc.pid";
    auto r = vt::run_child([&] {
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        ov_pidfh *fh = ov_pidfh_open("svc", nullptr);
        if (fh == nullptr || ov_pidfh_write(fh) != 0)
            return 125;
        const pid_t id = c.again(fh, file);
        std::printf("%ld", static_cast<long>(id));
        ov_pidfh_close(fh);
        return 0;
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    ASSERT_NE(r.output, "0");
    EXPECT_EQ(vt::read_file(file), r.output + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    , TheHandlesLaterWrite,
    ::testing::Values(RewriteCase{"after a longer ID", false,
                                  [](ov_pidfh *fh, const std::string &path) -> pid_t {
                                      if (!vt::write_file(path, vt::longest_pid_text) ||
                                          ov_pidfh_write(fh) != 0)
                                          return 0;
                                      return getpid();
                                  }},
                      // As a daemon that is ID 1 of a PID namespace of its own writes
                      // after its starter.
                      RewriteCase{"as ID 1 of a new PID namespace, after the starter", true,
                                  [](ov_pidfh *fh, const std::string &) -> pid_t {
                                      if (unshare(CLONE_NEWPID) != 0)
                                          return 0;
                                      std::fflush(stdout);
                                      pid_t daemon = fork();
                                      if (daemon == 0) {
                                          const int rc = ov_pidfh_write(fh);
                                          VT_FLUSH_COVERAGE();
                                          _exit(rc == 0 && getpid() == 1 ? 0 : 1);
                                      }
                                      int status = -1;
                                      if (daemon < 0 || waitpid(daemon, &status, 0) != daemon ||
                                          !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                                          return 0;
                                      return 1;
                                  }}),
    vt::RowName());

// A file the library makes under umask 0 is 0644, never 0666.
struct ModeCase {
    const char *what;
    Plant plant;
    bool handle;
};

class UnderUmask0 : public ::testing::TestWithParam<ModeCase> {};

TEST_P(UnderUmask0, TheFileMadeIs0644)
{
    const ModeCase &c = GetParam();
    TempDir dir;
    ASSERT_TRUE(c.plant(dir)) << std::strerror(errno);
    auto r = vt::run_child([&] {
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        umask(0);
        ov_pidfh *fh = c.handle ? ov_pidfh_open("svc", nullptr) : nullptr;
        char *path = c.handle ? nullptr : ov_pid_file_write("svc");
        if (fh == nullptr && path == nullptr)
            return 125;
        std::printf("%04o", stat_of(dir / "svc.pid").st_mode & 07777);
        if (fh != nullptr)
            ov_pidfh_close(fh);
        free(path);
        return 0;
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, "0644");
}

INSTANTIATE_TEST_SUITE_P(
    , UnderUmask0,
    ::testing::Values(ModeCase{"the writer's replacement",
                               [](const TempDir &d) { return plant_longest(d / "svc.pid"); },
                               false},
                      ModeCase{"the handle's new file", nothing, true},
                      ModeCase{"the handle's replacement of a file others may write",
                               a_file_others_may_write, true}),
    vt::RowName());

// ---- The C++ owners

// How a handle's owner lets go of it where the directory refuses the
// removal: errno is as it was before.
struct LetGoCase {
    const char *what;
    std::function<void(std::optional<vornutil::pid_file_handle> &owner)> let_go;
};

class HandleOwner : public ::testing::TestWithParam<LetGoCase> {};

TEST_P(HandleOwner, LettingGoKeepsErrnoWhenTheRemovalIsRefused)
{
    TempDir dir;
    ASSERT_TRUE(a_file_of_ours(dir));
    refuse_writer(dir);
    auto r = vt::run_child([&] {
        if (become_writer() != 0)
            return 125;
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        std::optional<vornutil::pid_file_handle> owner(vornutil::pid_file_handle::open("svc"));
        if (!*owner || owner->write() != 0)
            return 125;
        errno = EDOM;
        GetParam().let_go(owner);
        std::printf("%s", errno == EDOM ? "kept" : std::strerror(errno));
        return 0;
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, "kept");
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), "") << "the removal was not refused";
}

INSTANTIATE_TEST_SUITE_P(
    , HandleOwner,
    ::testing::Values(
        LetGoCase{"reset()",
                  [](std::optional<vornutil::pid_file_handle> &owner) { owner->reset(); }},
        LetGoCase{"destroyed",
                  [](std::optional<vornutil::pid_file_handle> &owner) { owner.reset(); }},
        LetGoCase{"assigned over",
                  [](std::optional<vornutil::pid_file_handle> &owner) {
                      *owner = vornutil::pid_file_handle();
                  }}),
    vt::RowName());

} // namespace
