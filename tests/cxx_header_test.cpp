// SPDX-License-Identifier: BSD-2-Clause
// The C++ owner in vornutil.hpp: who removes the file, and when.
#include "support.h"
#include "vornutil.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <functional>
#include <type_traits>
#include <utility>

namespace {

using vt::operator<<;

// A path has one owner at a time, so ownership can only be handed on with std::move, as the tests
// below do.
static_assert(!std::is_copy_constructible_v<vornutil::pid_file>);
static_assert(std::is_nothrow_move_constructible_v<vornutil::pid_file>);
static_assert(std::is_nothrow_move_assignable_v<vornutil::pid_file>);

TEST(PidFileOwner, RemovesTheFileOnceWhenTheLastOwnerGoes)
{
    vt::TempDir dir;
    // The value is put before the name as it stands. Without the closing slash the file would land
    // beside the directory, with the two names run together.
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/").c_str());
    const std::string a = dir / "a.pid", b = dir / "b.pid";
    {
        auto first = vornutil::pid_file::write("a");
        ASSERT_TRUE(first);
        EXPECT_EQ(std::string(first.path()), a);

        vornutil::pid_file moved(std::move(first));
        // Reading first after the move is deliberate: it must be empty, or its destructor at the
        // end of the block would let go of the same path a second time.
        EXPECT_FALSE(first);
        EXPECT_EQ(first.path(), nullptr);
        EXPECT_TRUE(vt::exists(a));

        // Assigning over an owner removes what it held.
        moved = vornutil::pid_file::write("b");
        EXPECT_FALSE(vt::exists(a));
        EXPECT_TRUE(vt::exists(b));
    }
    EXPECT_FALSE(vt::exists(b));
}

TEST(PidFileOwner, ReleaseHandsThePathOn)
{
    vt::TempDir dir;
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/").c_str());
    char *path = nullptr;
    {
        auto owner = vornutil::pid_file::write("svc");
        ASSERT_TRUE(owner);
        // After this the end of the block destroys an empty owner, which must leave the file
        // alone.
        path = owner.release();
        EXPECT_FALSE(owner);
    }
    ASSERT_NE(path, nullptr);
    EXPECT_TRUE(vt::exists(path));
    ov_pid_file_delete(&path);
}

TEST(PidFileOwner, FailedWriteHoldsNothing)
{
    vt::TempDir dir;
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/missing/").c_str());
    auto owner = vornutil::pid_file::write("svc");
    // Checked before any other call can change errno. In write_pid_file() a missing directory
    // gives ENOENT twice: from lstat(), where it only means that the path is free, and from the
    // exclusive open, where it ends the loop.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(owner);
}

TEST(PidFileOwner, AssigningAFailedWriteKeepsItsErrno)
{
    vt::TempDir dir;
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/").c_str());
    auto owner = vornutil::pid_file::write("svc");
    ASSERT_TRUE(owner);
    ASSERT_EQ(unlink(owner.path()), 0); // someone removed it meanwhile
    // Removing the old file fails with ENOENT; the cause reported is the
    // write's.
    owner = vornutil::pid_file::write(nullptr);
    EXPECT_EQ(errno, EINVAL) << std::strerror(errno);
    EXPECT_FALSE(owner);
}

// A worker forked from the process that holds the owner, which then returns
// from main or lets a moved copy go.
struct LetGo {
    const char *what;
    // Takes the owner by reference, since each case has to empty that very object: the child exits
    // 1 if it still holds a path.
    std::function<void(vornutil::pid_file &)> let_go;
};

class PidFileOwnerInAChild : public ::testing::TestWithParam<LetGo> {};

// The fork copies the owner and the table of records alike, so ov_pid_file_delete() finds the
// record in the child too. What stops it is is_current(): the child's ID is not the writer's, so
// only the child's copy of the string is freed.
TEST_P(PidFileOwnerInAChild, AForkedChildNeverRemovesTheFile)
{
    const LetGo &c = GetParam();
    vt::TempDir dir;
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/").c_str());
    auto owner = vornutil::pid_file::write("svc");
    ASSERT_TRUE(owner);
    auto r = vt::run_child([&] {
        c.let_go(owner);
        return owner ? 1 : 0;
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), vt::pid_text(getpid()));
    // The child emptied its own copy of the memory only, so this owner still holds the path and
    // removes the file.
    owner.reset();
    EXPECT_FALSE(vt::exists(dir / "svc.pid"));
}

INSTANTIATE_TEST_SUITE_P(, PidFileOwnerInAChild,
                         ::testing::Values(LetGo{"reset()",
                                                 [](vornutil::pid_file &owner) { owner.reset(); }},
                                           LetGo{"a moved copy destroyed",
                                                 [](vornutil::pid_file &owner) {
                                                     vornutil::pid_file moved(std::move(owner));
                                                 }},
                                           LetGo{"a moved copy assigned over",
                                                 [](vornutil::pid_file &owner) {
                                                     vornutil::pid_file moved;
                                                     moved = std::move(owner);
                                                     // Assigning an empty owner makes moved let go while
                                                     // the variable itself lives on, unlike the case
                                                     // above.
                                                     moved = vornutil::pid_file();
                                                 }}),
                         vt::RowName());

TEST(PidFileOwner, AWorkerInANewPidNamespaceWithTheSameIdLeavesTheFile)
{
    if (!vt::is_root())
        GTEST_SKIP() << "needs root: makes new PID namespaces";
    // The owner is held by ID 1 of a namespace; a worker forked into a
    // namespace of its own is ID 1 too, and lets its copy go.
    vt::TempDir dir;
    auto r = vt::run_child([&dir] {
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        if (vt::enter_new_pid_namespace() != 0)
            return 125;
        {
            auto owner = vornutil::pid_file::write("svc");
            // unshare() leaves the caller in its own PID namespace; only children forked
            // afterwards enter the new one, the first of them as ID 1.
            if (!owner || unshare(CLONE_NEWPID) != 0)
                std::exit(125);
            // Text still buffered at the fork would be printed by both processes.
            std::fflush(stdout);
            pid_t worker = fork();
            if (worker == 0) {
                owner.reset(); // as its return from main would
                // Exit 0 also vouches for the setup: with any other ID the namespaces would never
                // be compared, and the test would show nothing.
                std::exit(getpid() == 1 ? 0 : 125);
            }
            int status = -1;
            if (worker < 0 || waitpid(worker, &status, 0) != worker)
                std::exit(125);
            std::printf("worker %s, file %s;", vt::describe(status).c_str(),
                        vt::exists(dir / "svc.pid") ? "there" : "gone");
            std::fflush(stdout);
        }
        // std::exit() destroys no locals, so the owner sits in the inner block, which has already
        // ended and removed the file.
        std::exit(0);
    });
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status) << ": " << r.output;
    EXPECT_EQ(r.output, "worker exit 0, file there;");
    EXPECT_FALSE(vt::exists(dir / "svc.pid")) << "the owner's own process did not remove it";
}

TEST(PidFileOwner, AFileReplacedByANewerInstanceStays)
{
    vt::TempDir dir;
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/").c_str());
    auto owner = vornutil::pid_file::write("svc");
    ASSERT_TRUE(owner);
    // A newer instance replaces the file; here this very process, whose ID
    // it holds again.
    char *newer = ov_pid_file_write("svc");
    ASSERT_NE(newer, nullptr);
    // Frees the string without deleting, so the newer file stays in place.
    free(newer);
    // Both files hold the same ID, so the text cannot tell them apart. The stamp can: the new file
    // was made while the old one still stood, so its inode differs.
    owner.reset();
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), vt::pid_text(getpid()));
}

} // namespace
