// Registration: written once per process, removed by the registering
// process's normal exit and by nothing else.
#include "support.h"
#include "vornutil.h"

#include <gtest/gtest.h>

namespace
{

using vt::TempDir;

vt::ChildResult run_registration(const TempDir &dir, std::vector<std::string> args)
{
    vt::HelperRun run;
    run.args = std::move(args);
    run.env["VORN_PIDFILE_DIR"] = dir.path() + "/";
    return vt::run_helper(run);
}

struct EndCase {
    const char *mode;
    bool removed;
    int signal; // 0 for a plain exit status of 0
};

TEST(Pidfile, OnlyANormalExitRemovesTheFile)
{
    const EndCase cases[] = {
        {"exit", true, 0},        {"return", true, 0},      {"_exit", false, 0},
        {"kill", false, SIGKILL}, {"term", false, SIGTERM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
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
}

#if defined(__GLIBC__)
constexpr const char *one_registration = "registrations=1\n";
#else
constexpr const char *one_registration = "registrations=0\n"; // not counted here
#endif

TEST(Pidfile, SecondCallWritesNothingEvenWithAnotherName)
{
    TempDir dir;
    // What the calls wrote, seen after an exit that skips the handler...
    auto r = run_registration(dir, {"register", "_exit", "first", "second", "first"});
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, one_registration);
    EXPECT_EQ(vt::read_file(dir / "first.pid"), vt::pid_text(r.pid));
    EXPECT_FALSE(vt::exists(dir / "second.pid"));

    // ...and what a normal exit removes: the first file.
    TempDir dir2;
    r = run_registration(dir2, {"register", "exit", "first", "second"});
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_FALSE(vt::exists(dir2 / "first.pid"));
    EXPECT_FALSE(vt::exists(dir2 / "second.pid"));
}

TEST(Pidfile, FailedWriteRegistersNothingAndTheNextCallTriesAgain)
{
    TempDir dir;
    auto r = run_registration(dir, {"register", "_exit", "missing/a", "svc", "other"});
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, one_registration);
    EXPECT_EQ(vt::read_file(dir / "svc.pid"), vt::pid_text(r.pid));
    EXPECT_FALSE(vt::exists(dir / "other.pid"));

    TempDir dir2;
    r = run_registration(dir2, {"register", "exit", "missing/a", "missing/b", "svc"});
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, one_registration);
    EXPECT_FALSE(vt::exists(dir2 / "svc.pid"));
}

TEST(Pidfile, NullNameTakesTheProgramsShortName)
{
    for (const char *mode : {"_exit", "exit"}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        // The program is reached as .../shortname and started under another
        // path altogether: only the last part of argv[0] names the file.
        const std::string program = dir / "shortname";
        ASSERT_EQ(symlink(VORNUTIL_HELPER, program.c_str()), 0);
        vt::HelperRun run;
        run.program = program;
        run.argv0 = "/some/where/shortname";
        run.args = {"register", mode, "-"};
        run.env["VORN_PIDFILE_DIR"] = dir.path() + "/";
        auto r = vt::run_helper(run);
        EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
        if (std::string(mode) == "exit") {
            EXPECT_FALSE(vt::exists(dir / "shortname.pid"));
        } else {
            EXPECT_EQ(vt::read_file(dir / "shortname.pid"), vt::pid_text(r.pid));
        }
    }
}

TEST(Pidfile, ForkedChildrenLeaveTheParentsFile)
{
    TempDir dir;
    auto r = run_registration(dir, {"fork", "svc", "other"});
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    // Both children exited with 0; the parent's file was still there after
    // them and the second child's call wrote nothing.
    EXPECT_EQ(r.output, "children=0,0 own=1 other=0\n");
    EXPECT_FALSE(vt::exists(dir / "svc.pid"));
    EXPECT_FALSE(vt::exists(dir / "other.pid"));
}

} // namespace
