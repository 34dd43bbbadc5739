// issuid() and the rule that a privileged process ignores VORN_PIDFILE_DIR,
// shown in real set-user-ID and set-group-ID processes.
#include "support.h"
#include "vornutil.h"

#include <gtest/gtest.h>

namespace {

TEST(Issuid, ZeroInAPlainProcess)
{
    EXPECT_EQ(issuid(), 0);
    // Also after dropping to another user for good: nothing is held back then.
    if (vt::is_root()) {
        auto r = vt::run_child([] { return vt::drop_root() == 0 ? issuid() : 125; });
        EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    }
}

// The owner of the copied helper: any unprivileged id will do.
constexpr uid_t owner_uid = 4242;
constexpr gid_t owner_gid = 4242;

struct PrivilegedCase {
    const char *what;
    mode_t mode;
    gid_t group;
};

// A copy of the self-contained helper in dir, where any user can run it;
// empty on failure.
std::string copy_helper(const vt::TempDir &dir, const char *name)
{
    const std::string program = dir / name;
    auto content = vt::read_file(VORNUTIL_HELPER_STANDALONE);
    return content && vt::write_file(program, *content, 0755) ? program : std::string();
}

TEST(Issuid, PrivilegedProcessIgnoresTheEnvironment)
{
    if (!vt::is_root())
        GTEST_SKIP() << "needs root: makes a set-user-ID program and a private /var/run";
    const PrivilegedCase cases[] = {
        {"set-user-ID", 04755, 0},
        {"set-group-ID", 02755, owner_gid},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vt::TempDir dir;
        const std::string program = copy_helper(dir, "suid-helper");
        ASSERT_FALSE(program.empty());
        ASSERT_EQ(chown(program.c_str(), c.mode & 04000 ? owner_uid : 0, c.group), 0);
        ASSERT_EQ(chmod(program.c_str(), c.mode), 0);

        vt::HelperRun run;
        run.program = program;
        run.args = {"write", "vornutil-suid"};
        run.env["VORN_PIDFILE_DIR"] = dir.path() + "/";
        run.before_exec = [] { return vt::private_var_run() != 0 || vt::drop_root() != 0; };
        auto r = vt::run_helper(run);
        EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status) << ": " << r.output;
        EXPECT_EQ(r.output,
                  "issuid=1\npath=/var/run/vornutil-suid.pid\ncontent=" + vt::pid_text(r.pid));
        EXPECT_FALSE(vt::exists(dir / "vornutil-suid.pid"));
    }
}

TEST(Issuid, PlainProcessFollowsTheEnvironment)
{
    vt::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    vt::HelperRun run;
    run.program = copy_helper(dir, "helper");
    ASSERT_FALSE(run.program.empty());
    run.args = {"write", "vornutil-plain"};
    run.env["VORN_PIDFILE_DIR"] = dir.path() + "/";
    if (vt::is_root())
        run.before_exec = [] { return vt::drop_root(); };
    auto r = vt::run_helper(run);
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, "issuid=0\npath=" + dir.path() +
                            "/vornutil-plain.pid\ncontent=" + vt::pid_text(r.pid));
}

} // namespace
