// Registration: written once per process, removed by the registering
// process's normal exit and by nothing else.
#include "support.h"
#include "vornutil.h"

#include <gtest/gtest.h>

namespace {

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

struct CallsCase {
    const char *what;
    std::vector<std::string> names;         // one ov_pidfile() call each
    std::string registered;                 // the one whose file is written
    std::vector<std::string> never_written; // names given after it
};

TEST(Pidfile, OneFileAndOneHandlerPerProcess)
{
    const CallsCase cases[] = {
        {"later calls write nothing, even with another name",
         {"first", "second", "first"},
         "first",
         {"second"}},
        {"a failed write registers nothing; the next call does",
         {"missing/a", "svc", "other"},
         "svc",
         {"other"}},
        {"two failures, then a success", {"missing/a", "missing/b", "svc"}, "svc", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // What the calls wrote, seen after an exit that skips the handler,
        // then what a normal exit removes.
        for (const char *mode : {"_exit", "exit"}) {
            SCOPED_TRACE(mode);
            TempDir dir;
            std::vector<std::string> args = {"register", mode};
            args.insert(args.end(), c.names.begin(), c.names.end());
            auto r = run_registration(dir, args);
            EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
            EXPECT_EQ(r.output, one_registration);
            if (std::string(mode) == "exit") {
                EXPECT_FALSE(vt::exists(dir / (c.registered + ".pid")));
            } else {
                EXPECT_EQ(vt::read_file(dir / (c.registered + ".pid")), vt::pid_text(r.pid));
            }
            for (const auto &name : c.never_written)
                EXPECT_FALSE(vt::exists(dir / (name + ".pid"))) << name;
        }
    }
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
