// SPDX-License-Identifier: BSD-2-Clause
// The handle of the caller's own path: the path as given, the mode asked
// for, and the held file's path for messages, in real processes.
#include "support.h"
#include "vornutil.h"
#include "vornutil.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using vt::TempDir;

// The prefix in the environment points at a second directory and the name has no suffix, so
// anything added to the path would show up in one of the two listings.
TEST(PidfhOpenPath, ThePathIsTakenAsGivenWithoutPrefixSuffixOrEnvironment)
{
    TempDir dir, elsewhere;
    vt::EnvGuard env("VORN_PIDFILE_DIR", (elsewhere.path() + "/").c_str());
    const std::string path = dir / "svc";
    // No process has the ID -1, so a variable left alone can be told from one that was set.
    pid_t other = -1;
    ov_pidfh *fh = ov_pidfh_open_path(path.c_str(), 0644, &other);
    ASSERT_NE(fh, nullptr) << std::strerror(errno);
    EXPECT_EQ(other, -1) << "*otherpid is set only for EEXIST";
    EXPECT_EQ(std::string(ov_pidfh_path(fh)), path);
    EXPECT_EQ(vt::list_dir(dir.path()), std::vector<std::string>{"svc"});
    EXPECT_EQ(vt::list_dir(elsewhere.path()), std::vector<std::string>{});
    ASSERT_EQ(ov_pidfh_write(fh), 0) << std::strerror(errno);
    // The child's output carries both results back: the message for errno, then the holder's ID.
    // The getpid() it is compared with runs in the parent, which holds the file.
    auto second = vt::run_child([&] {
        pid_t holder = -1;
        ov_pidfh *again = ov_pidfh_open_path(path.c_str(), 0644, &holder);
        std::printf("%s %ld", again == nullptr ? std::strerror(errno) : "held",
                    static_cast<long>(holder));
        return 0;
    });
    EXPECT_TRUE(second.exited_ok());
    EXPECT_EQ(second.output, std::string(std::strerror(EEXIST)) + " " + std::to_string(getpid()));
    EXPECT_EQ(ov_pidfh_remove(fh), 0) << std::strerror(errno);
    EXPECT_EQ(vt::list_dir(dir.path()), std::vector<std::string>{});
}

TEST(PidfhOpenPath, ARelativePathNamesTheSameFileAfterAChdir)
{
    // As daemon(3) moves to "/": the handle still removes the file it
    // opened, and names it whole in messages.
    TempDir dir;
    // The working directory belongs to the whole process, so a child changes it and later tests
    // keep theirs. Exit status 1 means that the removal failed, 125 that an earlier step did.
    auto r = vt::run_child([&] {
        if (chdir(dir.path().c_str()) != 0)
            return 125;
        ov_pidfh *fh = ov_pidfh_open_path("rel.pid", 0600, nullptr);
        if (fh == nullptr)
            return 125;
        std::printf("%s\n", ov_pidfh_path(fh));
        if (chdir("/") != 0 || ov_pidfh_write(fh) != 0)
            return 125;
        return ov_pidfh_remove(fh) == 0 ? 0 : 1;
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    // The newline printed by the child is joined to the file name here, so the whole output is
    // compared.
    EXPECT_EQ(r.output, dir / "rel.pid\n");
    EXPECT_EQ(vt::list_dir(dir.path()), std::vector<std::string>{});
}

// A mode asked for, under a umask, with what stood at the path before.
struct ModeCase {
    const char *what;
    mode_t mode;
    mode_t umask;
    mode_t existing; // the mode of a file of ours at the path; 0 for none
    int error;       // 0: held
    // Compared only where error is 0; the refused rows leave it 0.
    mode_t result;   // the held file's permission bits
};

// GoogleTest finds this by argument-dependent lookup and shows the row's text instead of its raw
// bytes.
void PrintTo(const ModeCase &c, std::ostream *os)
{
    *os << c.what;
}

class PidfhMode : public ::testing::TestWithParam<ModeCase> {};

// The child reports either "held" with four octal digits or the message for errno, so one string
// comparison covers both outcomes.
TEST_P(PidfhMode, TheNewFileHasTheModeLessTheUmask)
{
    const ModeCase &c = GetParam();
    TempDir dir;
    const std::string path = dir / "svc.pid";
    if (c.existing != 0) {
        ASSERT_TRUE(vt::write_file(path, "4242\n", c.existing));
        // Creating a file is subject to the umask, but chmod() is not: under 022, a planted 0666
        // could otherwise become 0644 and test the wrong rule.
        ASSERT_EQ(chmod(path.c_str(), c.existing), 0);
    }
    auto r = vt::run_child([&] {
        // Set in the child only, so it cannot leak into the next row.
        umask(c.umask);
        ov_pidfh *fh = ov_pidfh_open_path(path.c_str(), c.mode, nullptr);
        if (fh == nullptr) {
            std::printf("%s", std::strerror(errno));
            return 0;
        }
        struct stat st;
        if (fstat(ov_pidfh_fileno(fh), &st) != 0)
            return 125;
        // The mask drops the file type but keeps the set-ID and sticky bits, so an unwanted one
        // would show: 0100600 prints as 0600.
        std::printf("held %04o", static_cast<unsigned>(st.st_mode & 07777));
        return ov_pidfh_close(fh) == 0 ? 0 : 125;
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    char held[16];
    std::snprintf(held, sizeof held, "held %04o", static_cast<unsigned>(c.result));
    EXPECT_EQ(r.output, c.error == 0 ? std::string(held) : std::strerror(c.error));
    // Only where nothing was planted does a file at the path prove that the refused call made it.
    if (c.error != 0 && c.existing == 0) {
        EXPECT_FALSE(vt::exists(path)) << "a refused mode made a file";
    }
    for (const auto &n : vt::list_dir(dir.path()))
        EXPECT_NE(n.back(), '~') << "a temporary file was left: " << n;
}

// 0644 under 077 leaves 0600, while 0640 under 027 loses nothing. Refusal looks at the mode before
// the umask: 0664 under 022 would come out as a harmless 0644, yet EINVAL is expected.
INSTANTIATE_TEST_SUITE_P(
    Modes, PidfhMode,
    ::testing::Values(ModeCase{"owner only", 0600, 022, 0, 0, 0600},
                      ModeCase{"readable by all", 0644, 022, 0, 0, 0644},
                      ModeCase{"the umask takes its bits", 0644, 077, 0, 0, 0600},
                      ModeCase{"group read", 0640, 027, 0, 0, 0640},
                      ModeCase{"search bits are permission bits too", 0755, 022, 0, 0, 0755},
                      ModeCase{"group write refused", 0664, 022, 0, EINVAL, 0},
                      ModeCase{"other write refused", 0646, 0, 0, EINVAL, 0},
                      ModeCase{"an owner who may not write refused", 0444, 022, 0, EINVAL, 0},
                      ModeCase{"an owner who may not read refused", 0200, 022, 0, EINVAL, 0},
                      ModeCase{"set-user-ID refused", 04644, 022, 0, EINVAL, 0},
                      ModeCase{"sticky refused", 01644, 022, 0, EINVAL, 0},
                      ModeCase{"a file type refused", S_IFREG | 0644, 022, 0, EINVAL, 0},
                      // A file that others may write is replaced by one of the mode asked
                      // for; a lone file of ours that nobody else may write is held as
                      // it stands, with its own mode.
                      ModeCase{"an unsafe file replaced with the mode", 0600, 022, 0666, 0, 0600},
                      ModeCase{"a safe file held with its own mode", 0600, 022, 0644, 0, 0644}),
    [](const ::testing::TestParamInfo<ModeCase> &info) {
        // Test names must be unique and hold only letters, digits and underscores: "owner only"
        // becomes owner_only. Two rows must not differ in punctuation alone.
        std::string name;
        for (const char *p = info.param.what; *p != '\0'; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) != 0 ? *p : '_';
        return name;
    });

TEST(PidfhOpenPath, WhatStandsAtThePathIsJudgedAsForAName)
{
    // One open serves both: a few of its rules, through the path.
    const struct {
        const char *what;
        std::function<bool(const std::string &)> plant;
        int error;
    } cases[] = {
        {"a symbolic link", [](const std::string &p) { return symlink("target", p.c_str()) == 0; },
         ELOOP},
        {"a FIFO, without blocking",
         [](const std::string &p) { return mkfifo(p.c_str(), 0644) == 0; }, ENXIO},
        {"a directory", [](const std::string &p) { return mkdir(p.c_str(), 0755) == 0; }, EISDIR},
        {"a missing directory", [](const std::string &) { return true; }, ENOENT},
    };
    // Nobody opens the FIFO's other end, so an open that waited for it would hang the test here.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // The missing directory's row is recognised by its error, so any other row expecting
        // ENOENT would get this path too.
        const std::string path = c.error == ENOENT ? dir / "missing/svc.pid" : dir / "svc.pid";
        ASSERT_TRUE(c.plant(path)) << std::strerror(errno);
        // Cleared so that a value left by the setup cannot pass for the call's own.
        errno = 0;
        EXPECT_EQ(ov_pidfh_open_path(path.c_str(), 0644, nullptr), nullptr);
        EXPECT_EQ(errno, c.error);
    }
}

// Null is an invalid argument, but an empty string is a path that names nothing, hence the
// different errors.
TEST(PidfhOpenPath, ArgumentsAreChecked)
{
    errno = 0;
    EXPECT_EQ(ov_pidfh_open_path(nullptr, 0644, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(ov_pidfh_open_path("", 0644, nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(ov_pidfh_path(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(PidfhOpenPath, TheCxxOwnerOpensAPathAndNamesIt)
{
    TempDir dir;
    const std::string path = dir / "svc";
    {
        auto owner = vornutil::pid_file_handle::open_path(path.c_str(), 0600);
        ASSERT_TRUE(owner) << std::strerror(errno);
        EXPECT_EQ(std::string(owner.path()), path);
        ASSERT_EQ(owner.write(), 0);
        pid_t other = -1;
        // The same process is refused too, which a traditional POSIX record lock alone would not
        // do, as such locks never conflict within one process.
        auto second = vornutil::pid_file_handle::open_path(path.c_str(), 0600, &other);
        EXPECT_FALSE(second);
        // This call must leave errno alone, as the next line still expects the value from the
        // failed open.
        EXPECT_EQ(second.path(), nullptr);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(other, getpid());
    }
    // Nothing called remove, so the owner's destructor must have deleted the file at the end of
    // the inner scope.
    EXPECT_FALSE(vt::exists(path));
}

} // namespace
