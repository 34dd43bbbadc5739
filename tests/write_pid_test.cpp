// SPDX-License-Identifier: BSD-2-Clause
// The writer and the remover: where the file goes, what it holds, how it fails.
#include "support.h"
#include "vornutil.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdlib>
#include <fstream>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#ifndef RUNNING_ON_VALGRIND
#define RUNNING_ON_VALGRIND 0
#endif
#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif
#ifndef UNDER_ASAN
#define UNDER_ASAN 0
#endif

namespace {

using vt::operator<<;

using vt::TempDir;

// Releases a path the library returned, removing its file.
struct PathGuard {
    char *path = nullptr;
    ~PathGuard() { ov_pid_file_delete(&path); }
};

mode_t mode_of_kind(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

mode_t mode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Each below the temporary directory, in which sub and real are
// directories and link is a symbolic link to real.
struct PathCase {
    const char *what;
    std::string prefix; // VORN_PIDFILE_DIR
    const char *name;
    std::string expected; // the returned path
    std::string on_disk;  // where the file really is
};

class PidFileWritePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(PidFileWritePath, PathIsPrefixNameAndSuffixVerbatim)
{
    const PathCase &c = GetParam();
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    ASSERT_EQ(symlink("real", (dir / "link").c_str()), 0);
    const std::string d = dir.path();
    vt::EnvGuard env("VORN_PIDFILE_DIR", (d + c.prefix).c_str());
    PathGuard p;
    p.path = ov_pid_file_write(c.name);
    ASSERT_NE(p.path, nullptr) << std::strerror(errno);
    EXPECT_EQ(std::string(p.path), d + c.expected);
    EXPECT_EQ(vt::read_file(d + c.on_disk), vt::pid_text(getpid()));
    ov_pid_file_delete(&p.path);
    EXPECT_EQ(p.path, nullptr);
    EXPECT_FALSE(vt::exists(d + c.on_disk));
}

INSTANTIATE_TEST_SUITE_P(
    , PidFileWritePath,
    ::testing::Values(
        PathCase{"trailing slash", "/", "svc", "/svc.pid", "/svc.pid"},
        PathCase{"no slash: nothing is inserted", "/pre", "svc", "/presvc.pid", "/presvc.pid"},
        PathCase{"doubled slash kept", "//", "svc", "//svc.pid", "/svc.pid"},
        PathCase{"name with a slash goes into the subdirectory", "/", "sub/svc", "/sub/svc.pid",
                 "/sub/svc.pid"},
        PathCase{"a link in the directory part is followed", "/link/", "svc", "/link/svc.pid",
                 "/real/svc.pid"},
        PathCase{"dots in the name are kept", "/", "svc.v2", "/svc.v2.pid", "/svc.v2.pid"},
        PathCase{"a newline in the name is kept", "/", "two\nlines", "/two\nlines.pid",
                 "/two\nlines.pid"},
        PathCase{"bytes that are not UTF-8 are kept", "/", "\xff\xfe-\xc3(", "/\xff\xfe-\xc3(.pid",
                 "/\xff\xfe-\xc3(.pid"}),
    vt::RowName());

TEST(PidFileWrite, EmptyPrefixIsRelativeToTheWorkingDirectory)
{
    TempDir dir;
    vt::EnvGuard env("VORN_PIDFILE_DIR", "");
    char old[PATH_MAX];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    char *path = ov_pid_file_write("svc");
    int err = errno;
    bool there = vt::exists(dir / "svc.pid");
    ov_pid_file_delete(&path);
    ASSERT_EQ(chdir(old), 0);
    ASSERT_EQ(path, nullptr);
    EXPECT_TRUE(there) << std::strerror(err);
    EXPECT_FALSE(vt::exists(dir / "svc.pid"));
}

TEST(PidFileWrite, DefaultDirectoryWhenUnset)
{
    if (!vt::is_root())
        GTEST_SKIP() << "needs root: mounts a private tmpfs over /var/run";
    auto r = vt::run_child([] {
        if (vt::private_var_run() != 0) {
            std::printf("private /var/run: %s", std::strerror(errno));
            return 1;
        }
        unsetenv("VORN_PIDFILE_DIR");
        char *path = ov_pid_file_write("vornutil-default");
        if (path == nullptr) {
            std::printf("write failed: %s", std::strerror(errno));
            return 1;
        }
        std::printf("%s\n%s", path,
                    vt::read_file("/var/run/vornutil-default.pid").value_or("?").c_str());
        ov_pid_file_delete(&path);
        std::printf("%d", vt::exists("/var/run/vornutil-default.pid"));
        return 0;
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, "/var/run/vornutil-default.pid\n" + vt::pid_text(r.pid) + "0");
}

mode_t current_umask()
{
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// What stands at the path before a write that replaces it.
struct ReplaceCase {
    const char *what;
    std::function<bool(const TempDir &)> plant; // plants dir/svc.pid
    std::vector<std::string> others = {};       // further names, kept as they were
};

bool plant_longest(const std::string &path, mode_t mode)
{
    return vt::write_file(path, vt::longest_pid_text, mode) && chmod(path.c_str(), mode) == 0;
}

const ReplaceCase replace_cases[] = {
    {"a file of ours", [](const TempDir &d) { return plant_longest(d / "svc.pid", 0600); }},
    {"a group- and world-writable file",
     [](const TempDir &d) { return plant_longest(d / "svc.pid", 0666); }},
    {"a set-group-ID and sticky file",
     [](const TempDir &d) { return plant_longest(d / "svc.pid", 03666); }},
    {"an empty file", [](const TempDir &d) { return vt::write_file(d / "svc.pid", ""); }},
    {"a hard link to another file: the other name keeps its content",
     [](const TempDir &d) {
         return vt::write_file(d / "other", "precious\n") &&
                link((d / "other").c_str(), (d / "svc.pid").c_str()) == 0;
     },
     {"other"}},
    // 32-bit builds must see it too: no EOVERFLOW from a stat.
    {"a sparse file of 3 GiB",
     [](const TempDir &d) {
         int fd = open((d / "svc.pid").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
         bool ok = fd >= 0 && ftruncate(fd, off_t{3} << 30) == 0;
         return close(fd) == 0 && ok;
     }},
};

class PidFileWriteReplace : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(PidFileWriteReplace, AnExistingRegularFileIsReplacedWhole)
{
    const ReplaceCase &c = GetParam();
    TempDir dir;
    ASSERT_TRUE(c.plant(dir)) << std::strerror(errno);
    std::map<std::string, std::optional<std::string>> kept;
    for (const auto &o : c.others)
        kept[o] = vt::read_file(dir / o);
    struct stat before;
    ASSERT_EQ(lstat((dir / "svc.pid").c_str(), &before), 0);
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/").c_str());
    const size_t fds = vt::open_fds();
    PathGuard p;
    p.path = ov_pid_file_write("svc");
    ASSERT_NE(p.path, nullptr) << std::strerror(errno);
    EXPECT_EQ(vt::open_fds(), fds) << "a descriptor was left open";
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), vt::pid_text(getpid()));
    struct stat after;
    ASSERT_EQ(lstat((dir / "svc.pid").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "written through the old inode";
    EXPECT_EQ(after.st_mode & 07777, 0644u & ~current_umask());
    EXPECT_EQ(after.st_uid, geteuid());
    EXPECT_EQ(after.st_nlink, 1u);
    for (const auto &o : c.others)
        EXPECT_EQ(vt::read_file(dir / o), kept[o]) << o;
    std::vector<std::string> names = c.others;
    names.push_back("svc.pid");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(vt::list_dir(dir.path()), names) << "a temporary file was left";
}

INSTANTIATE_TEST_SUITE_P(, PidFileWriteReplace, ::testing::ValuesIn(replace_cases), vt::RowName());

TEST(PidFileWrite, ADescriptorKeptOnTheOldFileReachesOnlyTheOldFile)
{
    // Whoever planted the file and kept it open may write through it later:
    // the path must not be what they then change.
    TempDir dir;
    const std::string file = dir / "svc.pid";
    ASSERT_TRUE(plant_longest(file, 0644));
    if (vt::is_root()) {
        ASSERT_EQ(chown(file.c_str(), vt::nobody_uid, vt::nobody_gid), 0);
    }
    int kept = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(kept, 0);
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/").c_str());
    PathGuard p;
    p.path = ov_pid_file_write("svc");
    EXPECT_NE(p.path, nullptr) << std::strerror(errno);
    EXPECT_EQ(pwrite(kept, "1\n", 2, 0), 2);
    EXPECT_EQ(ftruncate(kept, 2), 0);
    close(kept);
    EXPECT_EQ(vt::read_file(file), vt::pid_text(getpid()));
    struct stat st;
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
}

TEST(PidFileWrite, AHardLinkRacedIntoThePathNeverGetsWritten)
{
    // Another process links a secret file to the path and removes the link
    // again, over and over; no write may land in the secret.
    TempDir dir;
    const std::string secret = dir / "secret", file = dir / "svc.pid";
    ASSERT_TRUE(vt::write_file(secret, "precious\n", 0600));
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/").c_str());
    fflush(nullptr);
    pid_t racer = fork();
    ASSERT_GE(racer, 0);
    if (racer == 0) {
        // Many links fail, the path being taken; the race needs only some.
        int linked = 0;
        for (int i = 0; i < 20000; ++i) {
            linked += link(secret.c_str(), file.c_str()) == 0;
            unlink(file.c_str());
        }
        VT_FLUSH_COVERAGE();
        _exit(linked != 0 ? 0 : 1);
    }
    int status = 0, writes = 0;
    while (waitpid(racer, &status, WNOHANG) == 0 && writes < 20000) {
        char *path = ov_pid_file_write("svc");
        free(path);
        ++writes;
    }
    if (writes == 20000) {
        ASSERT_EQ(waitpid(racer, &status, 0), racer);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << vt::describe(status);
    EXPECT_EQ(vt::read_file(secret), "precious\n") << "after " << writes << " writes";
    struct stat st;
    ASSERT_EQ(lstat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
}

class PidFileWriteUmask : public ::testing::TestWithParam<mode_t> {};

TEST_P(PidFileWriteUmask, NewFileIsNeverGroupOrWorldWritable)
{
    const mode_t mask = GetParam();
    TempDir dir;
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/").c_str());
    mode_t old = umask(mask);
    char *path = ov_pid_file_write("svc");
    umask(old);
    ASSERT_NE(path, nullptr) << std::strerror(errno);
    EXPECT_EQ(mode_of(path), 0644u & ~mask);
    ov_pid_file_delete(&path);
}

INSTANTIATE_TEST_SUITE_P(, PidFileWriteUmask, ::testing::Values(0000, 0002, 0022, 0027, 0077, 0277),
                         [](const ::testing::TestParamInfo<mode_t> &info) {
                             char name[16];
                             std::snprintf(name, sizeof name, "umask_%04o", info.param);
                             return std::string(name);
                         });

TEST(PidFileWrite, ATakenTemporaryNameIsPassedOverAndLeft)
{
    // A stale or planted file at the first temporary name: another is
    // taken, and what stood there stays as it was.
    TempDir dir;
    ASSERT_TRUE(plant_longest(dir / "svc.pid", 0644));
    const std::string taken = dir / ("svc.pid." + std::to_string(getpid()) + "~");
    ASSERT_EQ(symlink("target", taken.c_str()), 0);
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/").c_str());
    PathGuard p;
    p.path = ov_pid_file_write("svc");
    ASSERT_NE(p.path, nullptr) << std::strerror(errno);
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), vt::pid_text(getpid()));
    char target[16] = "";
    EXPECT_EQ(readlink(taken.c_str(), target, sizeof target - 1), 6);
    EXPECT_EQ(vt::list_dir(dir.path()).size(), 2u) << "a temporary file was left";
}

void planted(bool ok, const char *what);

// The temporary files beside dir/svc.pid: names ending in "~".
std::vector<std::string> temp_files(const TempDir &dir)
{
    std::vector<std::string> out;
    for (const auto &n : vt::list_dir(dir.path()))
        if (!n.empty() && n.back() == '~')
            out.push_back(n);
    return out;
}

// Whether name has the shape of the writer's temporary names for svc.pid:
// the name, a dot, twelve characters nobody can predict, and "~".
bool temp_shaped(const std::string &name)
{
    const std::string head = "svc.pid.";
    if (name.size() != head.size() + 12 + 1 || name.compare(0, head.size(), head) != 0 ||
        name.back() != '~')
        return false;
    return name.find_first_not_of(
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", head.size()) ==
           name.size() - 1;
}

// The two ways a replacement makes its file: unnamed until just before the
// rename, or, on a file system without unnamed files, named from the start.
struct TempWay {
    const char *what;
    std::map<std::string, std::optional<std::string>> env;
};

class PidFileWriteTempWay : public ::testing::TestWithParam<TempWay> {};

TEST_P(PidFileWriteTempWay, KilledWritersLeaveTemporaryFilesThatTheNextWriterRemoves)
{
    // Killed at the rename, as the invoker of a privileged program may kill
    // it: each leaves its file, and however many there are, the next writer
    // that completes removes them all.
    const TempWay &way = GetParam();
    TempDir dir;
    ASSERT_TRUE(plant_longest(dir / "svc.pid", 0644));
    vt::HelperRun run;
    run.args = {"write", "svc"};
    run.env = way.env;
    run.env["VORN_PIDFILE_DIR"] = dir.path() + "/";
    run.env["HELPER_RENAME_SIGNAL"] = std::to_string(SIGKILL);
    std::vector<std::string> contents;
    for (int i = 0; i < 10; ++i) {
        auto r = vt::run_helper(run);
        ASSERT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL)
            << vt::describe(r.status);
        contents.push_back(vt::pid_text(r.pid));
    }
    const auto left = temp_files(dir);
    ASSERT_EQ(left.size(), 10u);
    std::vector<std::string> found;
    for (const auto &n : left) {
        EXPECT_TRUE(temp_shaped(n)) << n;
        found.push_back(vt::read_file(dir / n).value_or("?"));
    }
    std::sort(found.begin(), found.end());
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(found, contents) << "each holds its writer's ID";
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), vt::longest_pid_text);

    run.env.erase("HELPER_RENAME_SIGNAL");
    auto r = vt::run_helper(run);
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), vt::pid_text(r.pid));
    EXPECT_EQ(vt::list_dir(dir.path()), std::vector<std::string>{"svc.pid"});
}

TEST_P(PidFileWriteTempWay, ALiveWritersTemporaryFileStaysWhileAnotherWriterCompletes)
{
    const TempWay &way = GetParam();
    TempDir dir;
    ASSERT_TRUE(plant_longest(dir / "svc.pid", 0644));
    // Held just before its rename, as a slow writer may be.
    fflush(nullptr);
    pid_t slow = fork();
    ASSERT_GE(slow, 0);
    if (slow == 0) {
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        setenv("HELPER_RENAME_SIGNAL", std::to_string(SIGSTOP).c_str(), 1);
        for (const auto &kv : way.env)
            setenv(kv.first.c_str(), kv.second->c_str(), 1);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        execl(VORNUTIL_HELPER, VORNUTIL_HELPER, "write", "svc", static_cast<char *>(nullptr));
        _exit(126);
    }
    int status = 0;
    ASSERT_EQ(waitpid(slow, &status, WUNTRACED), slow);
    ASSERT_TRUE(WIFSTOPPED(status)) << vt::describe(status);
    const auto held = temp_files(dir);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(temp_shaped(held[0])) << held[0];

    vt::HelperRun run;
    run.args = {"write", "svc"};
    run.env = way.env;
    run.env["VORN_PIDFILE_DIR"] = dir.path() + "/";
    auto r = vt::run_helper(run);
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), vt::pid_text(r.pid));
    EXPECT_EQ(temp_files(dir), held) << "a live writer's file was taken";

    ASSERT_EQ(kill(slow, SIGCONT), 0);
    ASSERT_EQ(waitpid(slow, &status, 0), slow);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << vt::describe(status);
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), vt::pid_text(slow));
    EXPECT_EQ(vt::list_dir(dir.path()), std::vector<std::string>{"svc.pid"});
}

INSTANTIATE_TEST_SUITE_P(, PidFileWriteTempWay,
                         ::testing::Values(TempWay{"an unnamed file", {}},
                                           TempWay{"a named temporary file",
                                                   {{"HELPER_NO_TMPFILE", std::string("1")}}}),
                         vt::RowName());

TEST(PidFileWrite, PlantedTemporaryNamesNeitherStopTheWriterNorAreTouched)
{
    // What a co-tenant of a shared sticky directory can plant before a
    // writer whose ID it knows: every name a writer of that ID once tried,
    // and names of the writer's own shape, as files, links and second names
    // of a file of the writer's own. None stops the writer, none is removed.
    TempDir dir;
    ASSERT_TRUE(plant_longest(dir / "svc.pid", 0644));
    ASSERT_TRUE(vt::write_file(dir / "ours", "ours\n"));
    if (vt::is_root()) {
        ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    }
    int go[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/").c_str());
    fflush(nullptr);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(go[1]);
        char c;
        int rc = read(go[0], &c, 1) == 0 ? 0 : 125;
        char *path = rc == 0 ? ov_pid_file_write("svc") : nullptr;
        rc = rc != 0 ? rc : path != nullptr ? 0 : 1;
        free(path);
        VT_FLUSH_COVERAGE();
        _exit(rc);
    }
    close(go[0]);
    // Files the writer must leave as they are, with what each holds or
    // links to.
    const std::string id = std::to_string(writer);
    std::vector<std::string> planted_names;
    auto plant = [&](const std::string &name, bool as_link, const char *another_name_of) {
        const std::string path = dir / name;
        bool ok = another_name_of != nullptr
                      ? link((dir / another_name_of).c_str(), path.c_str()) == 0
                  : as_link ? symlink("ours", path.c_str()) == 0
                            : vt::write_file(path, "planted\n");
        if (ok && vt::is_root() && another_name_of == nullptr)
            ok = lchown(path.c_str(), 4242, 4242) == 0;
        planted(ok, name.c_str());
        planted_names.push_back(name);
    };
    for (int n = 0; n < 16; ++n) {
        const std::string name = "svc.pid." + id + (n == 0 ? "" : "." + std::to_string(n)) + "~";
        plant(name, n % 2 == 1, nullptr);
    }
    plant("svc.pid.AAAAAAAAAAAA~", true, nullptr);
    // Names near the shape, of the writer's own: not its names, so left.
    for (const char *near :
         {"svc.pid.AB", "svc.pid.AAAAAAAAAAAAA", "svc.pid.AAAAAAAAAAAA~x", "svc.pidXAAAAAAAAAAAA~",
          "svc.pid.AAAAAA~AAAAA~", "other.pid.AAAAAAAAAAAA~"}) {
        planted(vt::write_file(dir / near, "near\n"), near);
        planted_names.push_back(near);
    }
    plant("svc.pid.BBBBBBBBBBBB~", false, "ours");
    if (vt::is_root())
        plant("svc.pid.CCCCCCCCCCCC~", false, nullptr); // another user's
    std::map<std::string, struct stat> before;
    for (const auto &n : planted_names)
        ASSERT_EQ(lstat((dir / n).c_str(), &before[n]), 0);
    close(go[1]);
    int status = -1;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << vt::describe(status);
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), vt::pid_text(writer));
    for (const auto &n : planted_names) {
        SCOPED_TRACE(n);
        struct stat after;
        ASSERT_EQ(lstat((dir / n).c_str(), &after), 0) << "removed";
        EXPECT_EQ(after.st_ino, before[n].st_ino);
        EXPECT_EQ(after.st_mode, before[n].st_mode);
    }
    EXPECT_EQ(vt::read_file(dir / "ours"), "ours\n");
    std::vector<std::string> expected = planted_names;
    expected.insert(expected.end(), {"ours", "svc.pid"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(vt::list_dir(dir.path()), expected) << "a temporary file was left";
}

// A path relative to the working directory has no directory part; a
// directory that may be written but not read keeps whatever dead writers
// left, since nothing there can be listed.
struct ReplaceWhereCase {
    const char *what;
    bool relative;
    mode_t dir_mode;
};

class PidFileWriteReplaceWhere : public ::testing::TestWithParam<ReplaceWhereCase> {};

TEST_P(PidFileWriteReplaceWhere, AReplacementNeedsNoDirectoryPartAndNoRightToReadTheDirectory)
{
    const ReplaceWhereCase &c = GetParam();
    TempDir dir;
    ASSERT_TRUE(plant_longest(dir / "svc.pid", 0644));
    ASSERT_TRUE(vt::write_file(dir / "svc.pid.DEADWRITER00~", "1\n"));
    if (vt::is_root()) {
        ASSERT_EQ(chown(dir.path().c_str(), vt::nobody_uid, vt::nobody_gid), 0);
        ASSERT_EQ(chown((dir / "svc.pid").c_str(), vt::nobody_uid, vt::nobody_gid), 0);
        ASSERT_EQ(chown((dir / "svc.pid.DEADWRITER00~").c_str(), vt::nobody_uid, vt::nobody_gid),
                  0);
    }
    ASSERT_EQ(chmod(dir.path().c_str(), c.dir_mode), 0);
    auto r = vt::run_child([&] {
        // Root would read any directory.
        if (vt::is_root() && vt::drop_root() != 0)
            return 125;
        if (c.relative && chdir(dir.path().c_str()) != 0)
            return 125;
        setenv("VORN_PIDFILE_DIR", c.relative ? "" : (dir.path() + "/").c_str(), 1);
        char *path = ov_pid_file_write("svc");
        std::printf("%s", path != nullptr ? path : std::strerror(errno));
        free(path);
        return 0;
    });
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, c.relative ? "svc.pid" : dir / "svc.pid");
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), vt::pid_text(r.pid));
    const std::vector<std::string> left =
        c.relative ? std::vector<std::string>{"svc.pid"}
                   : std::vector<std::string>{"svc.pid", "svc.pid.DEADWRITER00~"};
    EXPECT_EQ(vt::list_dir(dir.path()), left);
}

INSTANTIATE_TEST_SUITE_P(, PidFileWriteReplaceWhere,
                         ::testing::Values(ReplaceWhereCase{"no directory part", true, 0755},
                                           ReplaceWhereCase{"a directory that cannot be read",
                                                            false, 0300}),
                         vt::RowName());

// A failure leaves no file at the path and whatever stood there untouched.
struct FailCase {
    const char *what;
    // Plants what stands at the path; returns descriptors to keep open
    // during the write.
    std::function<std::vector<int>(const TempDir &)> setup;
    std::string prefix; // below the temporary directory
    std::string name;
    int error;
    std::string target = {}; // a file that must keep the content "precious\n"
    // The filler a planted FIFO's reader must find afterwards, nothing else:
    // it must never receive the PID.
    std::string fifo_holds = {};
    // The prefix is deep_prefix(): the path of svc.pid just fits PATH_MAX.
    bool deep = false;
};

// A fixture that failed to set up fails the test, loudly.
void planted(bool ok, const char *what)
{
    if (!ok)
        ADD_FAILURE() << "could not plant " << what << ": " << std::strerror(errno);
}

std::vector<int> plant_file(const std::string &path)
{
    planted(vt::write_file(path, "precious\n"), path.c_str());
    return {};
}

// A FIFO at path with a reader; with fill, its pipe is full as well.
std::vector<int> plant_fifo_with_reader(const std::string &path, bool fill)
{
    planted(mkfifo(path.c_str(), 0644) == 0, "a FIFO");
    int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (!fill)
        return {reader};
    int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const std::string block(4096, 'x');
    while (write(writer, block.data(), block.size()) > 0) {
    }
    return {reader, writer};
}

// Everything a reader of fd can take without waiting.
std::string drain(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// A prefix below the temporary directory, of directories deep enough that
// the path of svc.pid beneath it is PATH_MAX - 1 - shorter bytes long.
std::string deep_prefix(size_t shorter = 0)
{
    const size_t base = TempDir().path().size(); // the same length for every TempDir
    std::string prefix = "/";
    const size_t want = PATH_MAX - 1 - shorter - std::strlen("svc.pid") - base;
    // Components of 100 while more than 102 bytes are left, so that the
    // last one holds 1 to 101 whatever the length of the temporary
    // directory's name (an empty one would be a doubled slash).
    while (prefix.size() + 102 < want)
        prefix += std::string(100, 'd') + "/";
    prefix += std::string(want - prefix.size() - 1, 'e') + "/";
    return prefix;
}

std::vector<int> plant_deep(const TempDir &d, const std::string &prefix)
{
    for (size_t slash = prefix.find('/', 1); slash != std::string::npos;
         slash = prefix.find('/', slash + 1))
        planted(mkdir((d.path() + prefix.substr(0, slash)).c_str(), 0755) == 0, "a directory");
    return plant_file(d.path() + prefix + "svc.pid");
}

void expect_refused_and_untouched(const FailCase &c)
{
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<int> fds;
    if (c.setup)
        fds = c.setup(dir);
    struct stat before;
    const std::string prefix = c.deep ? deep_prefix() : c.prefix;
    const std::string expected = dir.path() + prefix + c.name + ".pid";
    bool was_there = lstat(expected.c_str(), &before) == 0;
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + prefix).c_str());
    const std::vector<std::string> names = vt::list_dir(dir.path());
    const size_t open_before = vt::open_fds();
    errno = 0;
    char *path = ov_pid_file_write(c.name.c_str());
    int err = errno;
    EXPECT_EQ(path, nullptr) << path;
    EXPECT_EQ(err, c.error) << std::strerror(err);
    free(path);
    EXPECT_EQ(vt::open_fds(), open_before) << "a descriptor was left open";
    EXPECT_EQ(vt::list_dir(dir.path()), names) << "a file was left beside it";
    struct stat after;
    if (was_there) {
        ASSERT_EQ(lstat(expected.c_str(), &after), 0) << "what stood there was removed";
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_nlink, before.st_nlink);
        EXPECT_EQ(after.st_rdev, before.st_rdev);
    } else {
        EXPECT_NE(lstat(expected.c_str(), &after), 0) << "a file was created";
    }
    if (!c.target.empty()) {
        EXPECT_EQ(vt::read_file(dir / c.target), "precious\n");
    }
    if (!fds.empty()) {
        std::string got = drain(fds[0]);
        EXPECT_EQ(got.find_first_not_of(c.fifo_holds), std::string::npos) << got.substr(0, 64);
        EXPECT_EQ(got.empty(), c.fifo_holds.empty());
    }
    for (int fd : fds)
        close(fd);
}

TEST(PidFileWrite, AnExistingFileWhoseTemporaryNameJustFitsIsReplaced)
{
    // The temporary name adds a dot, twelve characters and a tilde: with the
    // path 14 bytes short of PATH_MAX - 1, it just fits.
    TempDir dir;
    const std::string deep = deep_prefix(14);
    plant_deep(dir, deep);
    const std::string file = dir.path() + deep + "svc.pid";
    ASSERT_EQ(file.size(), static_cast<size_t>(PATH_MAX - 1 - 14));
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + deep).c_str());
    PathGuard p;
    p.path = ov_pid_file_write("svc");
    ASSERT_NE(p.path, nullptr) << std::strerror(errno);
    EXPECT_EQ(vt::read_file(file), vt::pid_text(getpid()));
    EXPECT_EQ(vt::list_dir(dir.path() + deep), std::vector<std::string>{"svc.pid"});
}

std::vector<FailCase> failure_cases()
{
    const std::string long_name(NAME_MAX + 1, 'n');
    std::string long_prefix = "/";
    while (long_prefix.size() <= PATH_MAX)
        long_prefix += std::string(200, 'd') + "/";
    return {
        {"missing directory", nullptr, "/missing/", "svc", ENOENT},
        {"missing subdirectory in the name", nullptr, "/", "missing/svc", ENOENT},
        {"prefix names a regular file", [](const TempDir &d) { return plant_file(d / "plain"); },
         "/plain/", "svc", ENOTDIR},
        {"path is a directory",
         [](const TempDir &d) {
             planted(mkdir((d / "svc.pid").c_str(), 0755) == 0, "a directory");
             return std::vector<int>();
         },
         "/", "svc", EISDIR},
        {"link at the path is not followed",
         [](const TempDir &d) {
             planted(symlink("target", (d / "svc.pid").c_str()) == 0, "a link");
             return plant_file(d / "target");
         },
         "/", "svc", ELOOP, "target"},
        {"dangling link at the path creates nothing",
         [](const TempDir &d) {
             planted(symlink("target", (d / "svc.pid").c_str()) == 0, "a link");
             return std::vector<int>();
         },
         "/", "svc", ELOOP},
        {"FIFO without a reader does not block",
         [](const TempDir &d) {
             planted(mkfifo((d / "svc.pid").c_str(), 0644) == 0, "a FIFO");
             return std::vector<int>();
         },
         "/", "svc", ENXIO},
        {"FIFO with a reader gets nothing",
         [](const TempDir &d) { return plant_fifo_with_reader(d / "svc.pid", false); }, "/", "svc",
         ENXIO},
        {"FIFO with a full pipe keeps what it holds",
         [](const TempDir &d) { return plant_fifo_with_reader(d / "svc.pid", true); }, "/", "svc",
         ENXIO, "", "x"},
        {"name longer than NAME_MAX", nullptr, "/", long_name, ENAMETOOLONG},
        {"path longer than PATH_MAX", nullptr, long_prefix, "svc", ENAMETOOLONG},
        // The file can be made there, but no temporary name beside it.
        {"an existing file whose path just fits PATH_MAX",
         [](const TempDir &d) { return plant_deep(d, deep_prefix()); }, "", "svc", ENAMETOOLONG, "",
         "", true},
    };
}

class PidFileWriteFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(PidFileWriteFailure, FailuresReturnNullWithErrnoAndLeaveNothing)
{
    expect_refused_and_untouched(GetParam());
}

INSTANTIATE_TEST_SUITE_P(, PidFileWriteFailure, ::testing::ValuesIn(failure_cases()),
                         vt::RowName());

TEST(PidFileWrite, DeviceNodeIsRefusedAndLeft)
{
    if (!vt::is_root())
        GTEST_SKIP() << "needs root: makes a character device with mknod";
    // The same device as /dev/null: opening it does nothing.
    expect_refused_and_untouched(
        {"character device",
         [](const TempDir &d) {
             planted(mknod((d / "svc.pid").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0,
                     "a device");
             return std::vector<int>();
         },
         "/", "svc", ENXIO});
}

// Every write beyond limit bytes now fails with EFBIG, SIGXFSZ ignored; the
// hard limit stays, so that the child can lift it again before it exits.
int limit_file_size(rlim_t limit)
{
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim;
    if (getrlimit(RLIMIT_FSIZE, &lim) != 0)
        return -1;
    lim.rlim_cur = limit;
    return setrlimit(RLIMIT_FSIZE, &lim);
}

// Lifts a file size limit set by limit_file_size(), so that what the child
// writes at its exit (coverage counters) is written.
void lift_file_size_limit()
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_FSIZE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
}

// A file made beforehand for a writer that may not make files in its
// directory, as an init script makes /var/run/NAME.pid for a service user.
struct InPlaceCase {
    const char *what;
    mode_t before, after;
    int error = 0;            // 0: rewritten in place
    uid_t owner = 0;          // with root: the file's owner, if not the writer
    bool second_name = false; // the file has another name in the directory
    rlim_t size_limit = RLIM_INFINITY;
    std::optional<std::string> left = std::nullopt; // after a failure, if not the old content
    bool sigxfsz_default = false;                   // with the limit: SIGXFSZ not ignored
};

void expect_rewritten_in_place(const InPlaceCase &c);

class PidFileWriteInPlace : public ::testing::TestWithParam<InPlaceCase> {};

TEST_P(PidFileWriteInPlace, APremadeFileInADirectoryNotOursIsRewrittenInPlace)
{
    expect_rewritten_in_place(GetParam());
}

const InPlaceCase in_place_cases[] = {
    {"mode kept", 0640, 0640},
    {"set-user-ID, set-group-ID and sticky bits go", 07744, 0744},
    {"set-user-ID goes", 04644, 0644},
    {"sticky goes", 01644, 0644},
    // The exit handler must be able to read what it wrote.
    {"write-only for its owner: read is added", 0200, 0600},
    // Someone may already hold it open for writing.
    {"world-writable: refused as it was", 0646, 0646, EPERM},
    {"group-writable: refused as it was", 0660, 0660, EPERM},
    {"a second name is refused", 0644, 0644, EMLINK, 0, true},
    {"a second name is refused, its mode as it was", 04644, 04644, EMLINK, 0, true},
    {"a file the writer may not write", 0444, 0444, EACCES},
    {"nothing written under a limit of 0: the file is as it was", 0644, 0644, EFBIG, 0, false, 0},
    {"a limit shorter than the ID: refused before writing", 0644, 0644, EFBIG, 0, false, 2},
    // With SIGXFSZ at its default a write beyond the limit would end the
    // process half-way.
    {"a limit shorter than the ID, SIGXFSZ at its default: refused", 0644, 0644, EFBIG, 0, false, 3,
     std::nullopt, true},
};

INSTANTIATE_TEST_SUITE_P(, PidFileWriteInPlace, ::testing::ValuesIn(in_place_cases), vt::RowName());

// Root may make files anywhere, so the helper refuses the temporary file,
// as a directory with an attribute that forbids new names would.
struct RootInPlaceCase {
    const char *what;
    uid_t owner;
    mode_t before, after;
    int error;
};

class PidFileWriteInPlaceAsRoot : public ::testing::TestWithParam<RootInPlaceCase> {};

TEST_P(PidFileWriteInPlaceAsRoot, InPlaceAsRootOnlyTheEffectiveUsersOwnFileLessItsSpecialBits)
{
    if (!vt::is_root())
        GTEST_SKIP() << "needs root: writes in place as root, who may write any file";
    const RootInPlaceCase &c = GetParam();
    TempDir dir;
    const std::string file = dir / "svc.pid";
    ASSERT_TRUE(plant_longest(file, c.before));
    ASSERT_EQ(chown(file.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(file.c_str(), c.before), 0);
    struct stat before;
    ASSERT_EQ(lstat(file.c_str(), &before), 0);
    vt::HelperRun run;
    run.args = {"write", "svc"};
    run.env["VORN_PIDFILE_DIR"] = dir.path() + "/";
    run.env["HELPER_TEMP_ERRNO"] = std::to_string(EPERM);
    auto r = vt::run_helper(run);
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    const std::string path = "issuid=0\npath=" + file + "\ncontent=" + vt::pid_text(r.pid);
    EXPECT_EQ(r.output, c.error == 0
                            ? path
                            : "issuid=0\npath=(none) errno=" + std::to_string(c.error) + "\n");
    struct stat after;
    ASSERT_EQ(lstat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, c.after);
    if (c.error != 0) {
        EXPECT_EQ(vt::read_file(file), vt::longest_pid_text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    , PidFileWriteInPlaceAsRoot,
    ::testing::Values(RootInPlaceCase{"set-user-ID goes", 0, 04644, 0644, 0},
                      RootInPlaceCase{"sticky goes", 0, 01644, 0644, 0},
                      RootInPlaceCase{"set-group-ID goes", 0, 02644, 0644, 0},
                      RootInPlaceCase{"another user's file is refused, writable though it is", 4242,
                                      0644, 0644, EPERM}),
    vt::RowName());

void expect_rewritten_in_place(const InPlaceCase &c)
{
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string file = dir / "svc.pid";
    ASSERT_TRUE(plant_longest(file, c.before));
    if (c.second_name) {
        ASSERT_EQ(link(file.c_str(), (dir / "other").c_str()), 0);
    }
    // Root writes as nobody in a directory that stays root's; anybody
    // else in a directory of their own made read-only.
    if (vt::is_root()) {
        uid_t owner = c.owner != 0 ? c.owner : vt::nobody_uid;
        ASSERT_EQ(chown(file.c_str(), owner, vt::nobody_gid), 0);
        ASSERT_EQ(chmod(file.c_str(), c.before), 0); // chown cleared some bits
    } else {
        ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    }
    struct stat before;
    ASSERT_EQ(lstat(file.c_str(), &before), 0);
    const rlim_t limit = c.size_limit;
    auto r = vt::run_child([&] {
        if (vt::is_root() && vt::drop_root() != 0)
            return 125;
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        if (limit_file_size(limit) != 0)
            return 125;
        if (c.sigxfsz_default)
            signal(SIGXFSZ, SIG_DFL);
        const size_t fds = vt::open_fds();
        char *path = ov_pid_file_write("svc");
        int err = errno;
        lift_file_size_limit();
        std::printf("%s %d", path == nullptr ? "null" : "path", path == nullptr ? err : 0);
        std::printf("%s", vt::open_fds() == fds ? "" : " descriptor left open");
        free(path);
        return 0;
    });
    chmod(dir.path().c_str(), 0755);
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output,
              std::string(c.error == 0 ? "path" : "null") + " " + std::to_string(c.error));
    struct stat after;
    ASSERT_EQ(lstat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, c.after);
    if (c.error == 0) {
        EXPECT_EQ(vt::read_file(file), vt::pid_text(r.pid));
    } else {
        EXPECT_EQ(vt::read_file(file), c.left.value_or(vt::longest_pid_text));
    }
}

TEST(PidFileWrite, NullNameIsRejected)
{
    TempDir dir;
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/").c_str());
    errno = 0;
    EXPECT_EQ(ov_pid_file_write(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(vt::exists(dir / "(null).pid"));
}

TEST(PidFileWrite, SharedWritableFileOfAnotherUserIsRefused)
{
    if (!vt::is_root())
        GTEST_SKIP() << "needs root: plants a file owned by another user";
    // Writable for us, but its permissions are not ours to tighten: writing
    // it would leave a PID file that anybody may rewrite.
    TempDir dir;
    const std::string file = dir / "svc.pid";
    ASSERT_TRUE(vt::write_file(file, "precious\n"));
    ASSERT_EQ(chown(file.c_str(), 4242, 4242), 0);
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    auto r = vt::run_child([&] {
        if (vt::drop_root() != 0)
            return 125;
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        char *path = ov_pid_file_write("svc");
        std::printf("%s %s", path == nullptr ? "null" : path, std::strerror(errno));
        return 0;
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, std::string("null ") + std::strerror(EPERM));
    EXPECT_EQ(vt::read_file(file), "precious\n");
    EXPECT_EQ(mode_of(file), 0666u);
}

// A fault made for real in a child, where a write is then tried.
struct ChildFault {
    const char *what;
    bool at_var_run; // the prefix is /var/run/ in a private mount namespace
    std::function<int(const TempDir &)> make_fault;
    int error;
    bool existing = false; // a file stands at the path before, and must stay as it was
};

void expect_failure_leaving_no_file(const ChildFault &c)
{
    SCOPED_TRACE(c.what);
    TempDir dir; // 0755, owned by whoever runs the tests
    const std::string prefix = c.at_var_run ? "/var/run/" : dir.path() + "/";
    if (c.existing) {
        ASSERT_TRUE(vt::write_file(dir / "svc.pid", vt::longest_pid_text));
    }
    auto r = vt::run_child([&] {
        if (c.make_fault(dir) != 0) {
            std::printf("set-up failed: %s", std::strerror(errno));
            return 125;
        }
        setenv("VORN_PIDFILE_DIR", prefix.c_str(), 1);
        const size_t fds = vt::open_fds();
        char *path = ov_pid_file_write("svc");
        int err = errno;
        lift_file_size_limit();
        // Looked at from inside, where a private mount is still seen.
        std::printf("%s %s left=%d%s", path == nullptr ? "null" : path, std::strerror(err),
                    vt::exists(prefix + "svc.pid"),
                    vt::open_fds() == fds ? "" : " (a descriptor left open)");
        return 0;
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status) << ": " << r.output;
    EXPECT_EQ(r.output, std::string("null ") + std::strerror(c.error) +
                            " left=" + (c.existing && !c.at_var_run ? "1" : "0"));
    if (c.existing) {
        EXPECT_EQ(vt::read_file(dir / "svc.pid"), vt::longest_pid_text);
        EXPECT_EQ(vt::list_dir(dir.path()), std::vector<std::string>{"svc.pid"});
    } else {
        EXPECT_EQ(vt::list_dir(dir.path()), std::vector<std::string>{});
    }
}

const ChildFault faults_after_the_checks[] = {
    // Root passes permission checks, so it drops to another user first.
    {"directory not writable for an unprivileged user", false,
     [](const TempDir &d) {
         return vt::is_root() ? vt::drop_root() : chmod(d.path().c_str(), 0555);
     },
     EACCES},
    {"write fails on a new file", false, [](const TempDir &) { return limit_file_size(0); }, EFBIG},
    {"write stops part-way: a limit shorter than the ID", false,
     [](const TempDir &) { return limit_file_size(1); }, EFBIG},
    {"write fails over an existing file, which stays whole", false,
     [](const TempDir &) { return limit_file_size(0); }, EFBIG, true},
    {"write stops part-way over an existing file, which stays whole", false,
     [](const TempDir &) { return limit_file_size(1); }, EFBIG, true},
    // The temporary file takes the last descriptor: none is left for the
    // copy that checks its close.
    {"no descriptor left to check the close of a replacement", false,
     [](const TempDir &) {
         int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
         struct rlimit lim;
         if (probe < 0 || getrlimit(RLIMIT_NOFILE, &lim) != 0)
             return -1;
         lim.rlim_cur = static_cast<rlim_t>(probe) + 1;
         return close(probe) == 0 ? setrlimit(RLIMIT_NOFILE, &lim) : -1;
     },
     EMFILE, true},
};

class PidFileWriteFault : public ::testing::TestWithParam<ChildFault> {};

TEST_P(PidFileWriteFault, FaultsAfterTheChecksAreFailuresThatLeaveNoFile)
{
    expect_failure_leaving_no_file(GetParam());
    // A non-root run changed the directory's mode; the fixture removes it.
}

INSTANTIATE_TEST_SUITE_P(, PidFileWriteFault, ::testing::ValuesIn(faults_after_the_checks),
                         vt::RowName());

const ChildFault file_system_faults[] = {
    {"full file system", true,
     [](const TempDir &) {
         if (vt::private_var_run("size=4k,mode=0755") != 0)
             return -1;
         // Fill the only page.
         return vt::write_file("/var/run/filler", std::string(4096, 'x')) ? 0 : -1;
     },
     ENOSPC},
    {"read-only file system", true,
     [](const TempDir &d) {
         if (vt::private_var_run() != 0 ||
             mount(d.path().c_str(), "/var/run", "none", MS_BIND, nullptr) != 0)
             return -1;
         return mount("none", "/var/run", "none", MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
     },
     EROFS},
};

class PidFileWriteFileSystem : public ::testing::TestWithParam<ChildFault> {};

TEST_P(PidFileWriteFileSystem, FullAndReadOnlyFileSystemsFailAndLeaveNoFile)
{
    if (!vt::is_root())
        GTEST_SKIP() << "needs root: mounts a tiny tmpfs and a read-only bind mount";
    expect_failure_leaving_no_file(GetParam());
}

INSTANTIATE_TEST_SUITE_P(, PidFileWriteFileSystem, ::testing::ValuesIn(file_system_faults),
                         vt::RowName());

// Faults the helper program makes through its own definitions of the calls,
// which the library's calls reach too.
struct HelperFault {
    const char *what;
    std::map<std::string, std::string> env; // what the helper reads to make it
    bool existing;        // a file stands at the path before, and stays if the call fails
    int error;            // 0: the file is written all the same
    bool left = false;    // the failed clean-up leaves the new file
    bool emptied = false; // the existing file is left empty, never a wrong ID
    bool gone = false;    // another process removed the existing file meanwhile
};

std::vector<HelperFault> helper_faults()
{
    const std::string eio = std::to_string(EIO), eacces = std::to_string(EACCES);
    return {
        // close() fails after closing, as NFS may report a failed
        // write-back only then; EINTR has closed the descriptor all the same.
        {"close fails with EIO", {{"HELPER_CLOSE_ERRNO", eio}}, false, EIO},
        {"close fails with EDQUOT",
         {{"HELPER_CLOSE_ERRNO", std::to_string(EDQUOT)}},
         false,
         EDQUOT},
        {"close is interrupted", {{"HELPER_CLOSE_ERRNO", std::to_string(EINTR)}}, false, 0},
        {"write fails with EIO", {{"HELPER_WRITE_ERRNO", eio}}, false, EIO},
        // errno names the failure, not that of the clean-up after it.
        {"write fails and so does the clean-up",
         {{"HELPER_WRITE_ERRNO", eio}, {"HELPER_UNLINK_ERRNO", eacces}},
         false,
         EIO,
         true},
        // The close after a failed write fails too: still the write's errno.
        {"write fails and so does the close after it",
         {{"HELPER_WRITE_ERRNO", eio}, {"HELPER_CLOSE_ERRNO", std::to_string(EDQUOT)}},
         false,
         EIO},
        {"write fails over an existing file and so does the close after it",
         {{"HELPER_WRITE_ERRNO", eio}, {"HELPER_CLOSE_ERRNO", std::to_string(EDQUOT)}},
         true,
         EIO},
        {"no unnamed file, the write fails and so does the close after it",
         {{"HELPER_NO_TMPFILE", "1"},
          {"HELPER_WRITE_ERRNO", eio},
          {"HELPER_CLOSE_ERRNO", std::to_string(EDQUOT)}},
         true,
         EIO},
        {"in place, the write fails and so does the close after it",
         {{"HELPER_WRITE_ERRNO", eio},
          {"HELPER_CLOSE_ERRNO", std::to_string(EDQUOT)},
          {"HELPER_TEMP_ERRNO", std::to_string(EPERM)}},
         true,
         EIO,
         false,
         true},
        {"close fails and so does the clean-up",
         {{"HELPER_CLOSE_ERRNO", eio}, {"HELPER_UNLINK_ERRNO", eacces}},
         false,
         EIO,
         true},
        {"write fails over an existing file", {{"HELPER_WRITE_ERRNO", eio}}, true, EIO},
        {"close fails over an existing file", {{"HELPER_CLOSE_ERRNO", eio}}, true, EIO},
        {"every temporary name is taken",
         {{"HELPER_TEMP_ERRNO", std::to_string(EEXIST)}},
         true,
         EEXIST},
        {"every temporary name is taken, on a file system without unnamed files",
         {{"HELPER_TEMP_ERRNO", std::to_string(EEXIST)}, {"HELPER_NO_TMPFILE", "1"}},
         true,
         EEXIST},
        // A directory that refuses new files: the lone file of ours is
        // rewritten in place.
        {"no temporary file may be made", {{"HELPER_TEMP_ERRNO", std::to_string(EPERM)}}, true, 0},
        {"no unnamed file: a named temporary file replaces it",
         {{"HELPER_NO_TMPFILE", "1"}},
         true,
         0},
        {"no unnamed file, and the write fails",
         {{"HELPER_NO_TMPFILE", "1"}, {"HELPER_WRITE_ERRNO", eio}},
         true,
         EIO},
        {"no unnamed file, and the close fails",
         {{"HELPER_NO_TMPFILE", "1"}, {"HELPER_CLOSE_ERRNO", eio}},
         true,
         EIO},
        {"no unnamed file, and the write and its clean-up fail",
         {{"HELPER_NO_TMPFILE", "1"}, {"HELPER_WRITE_ERRNO", eio}, {"HELPER_UNLINK_ERRNO", eacces}},
         true,
         EIO,
         true},
        // Removed by another process between the exclusive open and the look.
        {"the existing file vanishes", {{"HELPER_VANISH", "1"}}, true, 0},
        // Early at boot: a name all the same, from the clock.
        {"no entropy yet", {{"HELPER_NO_ENTROPY", "1"}}, true, 0},
        // Each temporary file is locked by someone before its maker: every
        // name is given up, and removed, until none is left to draw.
        {"every temporary file is locked by someone first",
         {{"HELPER_FLOCK_ERRNO", std::to_string(EWOULDBLOCK)}},
         true,
         EEXIST},
        // A reclaim takes each temporary file for a dead writer's before its
        // rename: the writer tries a few times, then gives up with the
        // rename's error.
        {"every temporary file is taken before its rename",
         {{"HELPER_RENAME_ERRNO", std::to_string(ENOENT)}},
         true,
         ENOENT},
        // The path is made by others at each exclusive open and gone again
        // by the next look: bounded, not a loop for as long as they go on.
        {"other writers keep making and removing the file",
         {{"HELPER_CREATE_ERRNO", std::to_string(EEXIST)}},
         false,
         EEXIST},
        // Removed by another process just after the writer opened it to
        // rewrite it in place: nothing is made there again.
        {"in place, the file is removed just after its open",
         {{"HELPER_VANISH_OPENED", "1"}, {"HELPER_TEMP_ERRNO", std::to_string(EPERM)}},
         true,
         ENOENT,
         false,
         false,
         true},
        {"in place, on a file system without locks",
         {{"HELPER_FLOCK_ERRNO", std::to_string(ENOLCK)},
          {"HELPER_TEMP_ERRNO", std::to_string(EPERM)}},
         true,
         ENOLCK},
        // Each write takes one byte: the rest follows from where it stopped.
        {"short writes, a new file", {{"HELPER_WRITE_MAX", "1"}}, false, 0},
        {"short writes, a replacement", {{"HELPER_WRITE_MAX", "1"}}, true, 0},
        {"short writes, in place",
         {{"HELPER_WRITE_MAX", "1"}, {"HELPER_TEMP_ERRNO", std::to_string(EPERM)}},
         true,
         0},
        // Emptied before it is written, so that a writer killed at any
        // instant leaves the old ID, none, or the new one.
        {"in place, the write fails at once: the file is emptied",
         {{"HELPER_WRITE_ERRNO", eio}, {"HELPER_TEMP_ERRNO", std::to_string(EPERM)}},
         true,
         EIO,
         false,
         true},
        {"in place, the write fails part-way: the file is emptied",
         {{"HELPER_WRITE_ERRNO", eio},
          {"HELPER_WRITE_OK", "1"},
          {"HELPER_WRITE_MAX", "1"},
          {"HELPER_TEMP_ERRNO", std::to_string(EPERM)}},
         true,
         EIO,
         false,
         true},
        {"in place, the close fails: the file is emptied",
         {{"HELPER_CLOSE_ERRNO", eio}, {"HELPER_TEMP_ERRNO", std::to_string(EPERM)}},
         true,
         EIO,
         false,
         true},
    };
}

class PidFileWriteHelperFault : public ::testing::TestWithParam<HelperFault> {};

TEST_P(PidFileWriteHelperFault, FaultsMadeByTheHelperProgram)
{
    const HelperFault &c = GetParam();
    TempDir dir;
    if (c.existing) {
        ASSERT_TRUE(vt::write_file(dir / "svc.pid", vt::longest_pid_text));
    }
    vt::HelperRun run;
    run.args = {"write", "svc"};
    run.env["VORN_PIDFILE_DIR"] = dir.path() + "/";
    for (const auto &kv : c.env)
        run.env[kv.first] = kv.second;
    auto r = vt::run_helper(run);
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    if (c.error == 0) {
        EXPECT_EQ(r.output,
                  "issuid=0\npath=" + (dir / "svc.pid") + "\ncontent=" + vt::pid_text(r.pid));
    } else {
        EXPECT_EQ(r.output, "issuid=0\npath=(none) errno=" + std::to_string(c.error) + "\n");
        if (c.gone) {
            EXPECT_FALSE(vt::exists(dir / "svc.pid"));
        } else if (c.existing) {
            EXPECT_EQ(vt::read_file(dir / "svc.pid"),
                      c.emptied ? std::string() : vt::longest_pid_text);
        } else {
            EXPECT_EQ(vt::exists(dir / "svc.pid"), c.left);
        }
    }
    if (!c.left) {
        EXPECT_EQ(vt::list_dir(dir.path()).size(),
                  (c.existing && !c.gone) || c.error == 0 ? 1u : 0u)
            << "a temporary file was left";
    }
}

INSTANTIATE_TEST_SUITE_P(, PidFileWriteHelperFault, ::testing::ValuesIn(helper_faults()),
                         vt::RowName());

// A replacement on a file system without locks, as the helper makes it:
// no temporary file can be told from a dead writer's.
vt::ChildResult write_without_locks(const TempDir &dir)
{
    vt::HelperRun run;
    run.args = {"write", "svc"};
    run.env["VORN_PIDFILE_DIR"] = dir.path() + "/";
    run.env["HELPER_FLOCK_ERRNO"] = std::to_string(ENOLCK);
    return vt::run_helper(run);
}

TEST(PidFileWrite, WithoutLocksAReplacementFailsAndLeavesTheFileAsItWas)
{
    TempDir dir;
    ASSERT_TRUE(vt::write_file(dir / "svc.pid", vt::longest_pid_text));
    auto r = write_without_locks(dir);
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output.rfind("issuid=0\npath=(none) errno=", 0), 0u) << r.output;
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), vt::longest_pid_text);
    EXPECT_EQ(vt::list_dir(dir.path()), std::vector<std::string>{"svc.pid"})
        << "a temporary file was left";
}

// Without locks no temporary file can be told a live writer's: ENOLCK, at
// once, rather than name after name.
TEST(PidFileWrite, WithoutLocksAReplacementFailsWithEnolck)
{
    TempDir dir;
    ASSERT_TRUE(vt::write_file(dir / "svc.pid", vt::longest_pid_text));
    auto r = write_without_locks(dir);
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, "issuid=0\npath=(none) errno=" + std::to_string(ENOLCK) + "\n");
}

// Another process puts a FIFO or a device in the file's place between the
// writer's look and its open for a rewrite in place: refused, and left there
// as it is.
struct SwapCase {
    const char *what; // the helper's HELPER_SWAP
    mode_t type;
    bool needs_root;
};

class PidFileWriteSwap : public ::testing::TestWithParam<SwapCase> {};

TEST_P(PidFileWriteSwap, AFifoOrDeviceSwappedInBeforeTheRewriteInPlaceIsRefused)
{
    const SwapCase &c = GetParam();
    if (c.needs_root && !vt::is_root())
        GTEST_SKIP() << "needs root: makes a character device with mknod";
    TempDir dir;
    ASSERT_TRUE(vt::write_file(dir / "svc.pid", vt::longest_pid_text));
    vt::HelperRun run;
    run.args = {"write", "svc"};
    run.env["VORN_PIDFILE_DIR"] = dir.path() + "/";
    run.env["HELPER_TEMP_ERRNO"] = std::to_string(EPERM);
    run.env["HELPER_SWAP"] = c.what;
    auto r = vt::run_helper(run);
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, "issuid=0\npath=(none) errno=" + std::to_string(ENXIO) + "\n");
    EXPECT_EQ(mode_of_kind(dir / "svc.pid"), c.type);
    EXPECT_EQ(vt::list_dir(dir.path()), std::vector<std::string>{"svc.pid"});
}

INSTANTIATE_TEST_SUITE_P(, PidFileWriteSwap,
                         ::testing::Values(SwapCase{"fifo", S_IFIFO, false},
                                           SwapCase{"fifo-reader", S_IFIFO, false},
                                           SwapCase{"device", S_IFCHR, true}),
                         vt::RowName());

// The process's current address space size, from /proc.
rlim_t address_space_in_use()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmSize:") {
            rlim_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

TEST(PidFileWrite, OutOfMemoryLeavesNothingAndRegistrationRetries)
{
    if (UNDER_ASAN || RUNNING_ON_VALGRIND)
        GTEST_SKIP() << "the address-space limit needs the plain allocator";
    if (vt::unavailable("rlimit-as"))
        GTEST_SKIP() << "the platform does not enforce RLIMIT_AS (VORNUTIL_TEST_UNAVAILABLE)";
    TempDir dir;
    auto r = vt::run_child([&dir] {
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        // A name whose path cannot be allocated once the address space may
        // grow by only a quarter of the name's size.
        const std::string huge(64u << 20, 'n');
        rlim_t in_use = address_space_in_use();
        struct rlimit lim = {in_use + (16u << 20), in_use + (16u << 20)};
        if (in_use == 0 || setrlimit(RLIMIT_AS, &lim) != 0)
            return 125;
        errno = 0;
        char *path = ov_pid_file_write(huge.c_str());
        int err = errno;
        std::printf("%s %s;", path == nullptr ? "null" : path, std::strerror(err));
        ov_pidfile(huge.c_str()); // fails the same way, registering nothing,
        ov_pidfile("svc");        // so this one writes
        std::printf("%d", vt::exists(dir / "svc.pid"));
        std::fflush(stdout);
        std::exit(0); // and the exit handler removes it
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, std::string("null ") + std::strerror(ENOMEM) + ";1");
    EXPECT_FALSE(vt::exists(dir / "svc.pid"));
}

TEST(PidFileDelete, TakesANullVariableAndANullPath)
{
    ov_pid_file_delete(nullptr); // no variable at all
    char *none = nullptr;
    ov_pid_file_delete(&none);
    EXPECT_EQ(none, nullptr);
}

// Whether someone else removed the file before ov_pid_file_delete().
struct DeleteCase {
    const char *what;
    bool removed_by_someone_else;
};

// The file written, then removed by someone else where the row says so.
class PidFileDeleteAfter : public ::testing::TestWithParam<DeleteCase> {
  protected:
    void SetUp() override
    {
        path = ov_pid_file_write("svc");
        ASSERT_NE(path, nullptr) << std::strerror(errno);
        if (GetParam().removed_by_someone_else) {
            ASSERT_EQ(unlink(path), 0);
        }
    }
    void TearDown() override { free(path); }

    TempDir dir;
    vt::EnvGuard env{"VORN_PIDFILE_DIR", (dir.path() + "/").c_str()};
    char *path = nullptr;
};

TEST_P(PidFileDeleteAfter, ClearsTheVariableWhateverTheFileDid)
{
    ov_pid_file_delete(&path);
    EXPECT_EQ(path, nullptr);
    EXPECT_FALSE(vt::exists(dir / "svc.pid"));
    ov_pid_file_delete(&path); // a second call is harmless
    EXPECT_EQ(path, nullptr);
}

TEST_P(PidFileDeleteAfter, KeepsErrno)
{
    errno = EDOM;
    ov_pid_file_delete(&path);
    EXPECT_EQ(errno, EDOM) << std::strerror(errno);
}

INSTANTIATE_TEST_SUITE_P(, PidFileDeleteAfter,
                         ::testing::Values(DeleteCase{"file present", false},
                                           DeleteCase{"file already gone", true}),
                         vt::RowName());

TEST(PidFileDelete, EachOfManyPathsHeldAtOnceIsRemoved)
{
    // More paths held at once than the library remembers, each released
    // in turn: whatever is not remembered is removed as its path names it.
    TempDir dir;
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/").c_str());
    std::vector<char *> paths;
    for (int i = 0; i < 64; ++i) {
        paths.push_back(ov_pid_file_write(("svc" + std::to_string(i)).c_str()));
        ASSERT_NE(paths.back(), nullptr) << i << ": " << std::strerror(errno);
    }
    ASSERT_EQ(vt::list_dir(dir.path()).size(), paths.size());
    for (char *&path : paths) {
        ov_pid_file_delete(&path);
        EXPECT_EQ(path, nullptr);
    }
    EXPECT_EQ(vt::list_dir(dir.path()), std::vector<std::string>{});
}

// ov_pid_file_delete() where the directory refuses the removal, as for a
// file an init script made for a service user: the file is emptied only
// if it is the caller's, holds its ID and can be opened for writing;
// otherwise it stays as it is. errno is kept either way.
struct RefusedDeleteCase {
    const char *what;
    // The path is the caller's own copy, of a file it filled by hand with
    // content ("-": its ID); otherwise the one ov_pid_file_write() returned.
    bool own_copy;
    std::string content;
    bool read_only;   // the owner makes the file read-only before the delete
    std::string left; // what the file then holds ("-": the caller's ID)
};

class PidFileDeleteRefused : public ::testing::TestWithParam<RefusedDeleteCase> {};

TEST_P(PidFileDeleteRefused, EmptiesOnlyAFileOfTheCallersHoldingItsId)
{
    const RefusedDeleteCase &c = GetParam();
    TempDir dir;
    const std::string file = dir / "svc.pid";
    ASSERT_TRUE(vt::write_file(file, vt::longest_pid_text));
    // Root's child runs as nobody, whose file it is, in root's directory;
    // anyone else's as the owner of a read-only directory.
    if (vt::is_root()) {
        ASSERT_EQ(chown(file.c_str(), vt::nobody_uid, vt::nobody_gid), 0);
    } else {
        ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    }
    struct stat made;
    ASSERT_EQ(lstat(file.c_str(), &made), 0);
    auto r = vt::run_child([&] {
        if (vt::is_root() && vt::drop_root() != 0)
            return 125;
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        char *path = nullptr;
        if (c.own_copy) {
            const std::string text = c.content == "-" ? vt::pid_text(getpid()) : c.content;
            path = vt::write_file(file, text) ? strdup(file.c_str()) : nullptr;
        } else {
            path = ov_pid_file_write("svc");
        }
        if (path == nullptr || (c.read_only && chmod(file.c_str(), 0444) != 0))
            return 125;
        errno = EDOM;
        ov_pid_file_delete(&path);
        std::printf("%s", errno == EDOM ? "errno kept" : std::strerror(errno));
        return 0;
    });
    chmod(dir.path().c_str(), 0755);
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status) << ": " << r.output;
    EXPECT_EQ(r.output, "errno kept");
    struct stat after;
    ASSERT_EQ(lstat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, made.st_ino);
    EXPECT_EQ(vt::read_file(file), c.left == "-" ? vt::pid_text(r.pid) : c.left);
}

INSTANTIATE_TEST_SUITE_P(
    , PidFileDeleteRefused,
    ::testing::Values(
        RefusedDeleteCase{"the caller's own copy of the path, holding its ID: emptied", true, "-",
                          false, ""},
        RefusedDeleteCase{"the caller's own copy of the path, holding another ID: left", true,
                          vt::longest_pid_text, false, vt::longest_pid_text},
        RefusedDeleteCase{"a file its owner made read-only: left", false, "", true, "-"}),
    vt::RowName());

} // namespace
