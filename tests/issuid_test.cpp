// SPDX-License-Identifier: BSD-2-Clause
// issuid(), the rule that a privileged process ignores VORN_PIDFILE_DIR, and
// what the privileged writer does under a file size limit and in place,
// shown in real set-user-ID and set-group-ID processes.
#include "support.h"
#include "vornutil.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/xattr.h>

// Skips a test where privileged programs cannot be made (not root) or run
// (an emulator, as VORNUTIL_TEST_UNAVAILABLE says); why says what it makes.
#define SKIP_UNLESS_PRIVILEGED_PROGRAMS_RUN(why)                                                   \
    do {                                                                                           \
        if (vt::unavailable("setuid"))                                                             \
            GTEST_SKIP() << "privileged programs do not run on this platform "                     \
                            "(VORNUTIL_TEST_UNAVAILABLE)";                                         \
        if (!vt::is_root())                                                                        \
            GTEST_SKIP() << "needs root: " << (why);                                               \
    } while (0)

namespace {

using vt::operator<<;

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
    bool capability;   // a file capability raises it instead
    const char *makes; // what the test makes, which needs root
};

// Gives program the capability CAP_NET_BIND_SERVICE, permitted and
// effective, as setcap cap_net_bind_service+ep would.
bool give_capability(const std::string &program)
{
    vfs_cap_data data = {};
    data.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    data.data[0].permitted = 1u << CAP_NET_BIND_SERVICE;
    return setxattr(program.c_str(), "security.capability", &data, XATTR_CAPS_SZ_2, 0) == 0;
}

// A copy of a helper (by default the self-contained one) in dir, where any
// user can run it; empty on failure.
std::string copy_helper(const vt::TempDir &dir, const char *name,
                        const char *from = VORNUTIL_HELPER_STANDALONE)
{
    const std::string program = dir / name;
    auto content = vt::read_file(from);
    return content && vt::write_file(program, *content, 0755) ? program : std::string();
}

// A set-user-ID copy of the self-contained helper, owned by owner_uid, in
// dir; empty on failure.
std::string setuid_helper(const vt::TempDir &dir, const char *name)
{
    const std::string program = copy_helper(dir, name);
    if (program.empty() || chown(program.c_str(), owner_uid, 0) != 0 ||
        chmod(program.c_str(), 04755) != 0)
        return std::string();
    return program;
}

class IssuidPrivileged : public ::testing::TestWithParam<PrivilegedCase> {};

// A copy of the helper made privileged as the row says, run by nobody, with
// VORN_PIDFILE_DIR set: it must write under a private /var/run instead.
TEST_P(IssuidPrivileged, PrivilegedProcessIgnoresTheEnvironment)
{
    const PrivilegedCase &c = GetParam();
    SKIP_UNLESS_PRIVILEGED_PROGRAMS_RUN(c.makes);
    vt::TempDir dir;
    const std::string program = copy_helper(dir, "suid-helper");
    ASSERT_FALSE(program.empty());
    ASSERT_EQ(chown(program.c_str(), c.mode & 04000 ? owner_uid : 0, c.group), 0);
    ASSERT_EQ(chmod(program.c_str(), c.mode), 0);
    if (c.capability) {
        ASSERT_TRUE(give_capability(program)) << std::strerror(errno);
    }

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

INSTANTIATE_TEST_SUITE_P(
    , IssuidPrivileged,
    ::testing::Values(PrivilegedCase{"set-user-ID", 04755, 0, false,
                                     "makes a set-user-ID program and a private /var/run"},
                      PrivilegedCase{"set-group-ID", 02755, owner_gid, false,
                                     "makes a set-group-ID program and a private /var/run"},
                      // No ID changes at all: a capability the invoker lacks.
                      PrivilegedCase{"file capabilities", 0755, 0, true,
                                     "gives a program file capabilities and a private /var/run"}),
    vt::RowName());

struct NameCase {
    const char *what;
    std::string exe; // the executable's name
    std::vector<std::string> args;
    bool hide_proc;    // with an empty /proc, the executable cannot be learned
    std::string wrote; // the file written, or empty for none
    bool registered;
    std::string run_as = {}; // a hard link to the executable, to run it by
};

// A path of well over 256 bytes, its PID file's name just within NAME_MAX.
const std::string long_exe = "suid-helper-" + std::string(235, 'x');

const NameCase name_cases[] = {
    {"named after the executable",
     "suid-helper",
     {"register", "_exit", "-"},
     false,
     "suid-helper.pid",
     true},
    {"and removed at a normal exit", "suid-helper", {"register", "exit", "-"}, false, "", true},
    {"an executable removed since it started",
     "suid-helper",
     {"unlink-self", "register", "_exit", "-"},
     false,
     "suid-helper.pid",
     true},
    {"the executable cannot be learned",
     "suid-helper",
     {"register", "_exit", "-"},
     true,
     "",
     false},
    // Its path well over 256 bytes: no short buffer cuts it.
    {"an executable with a long name",
     long_exe,
     {"register", "_exit", "-"},
     false,
     long_exe + ".pid",
     true},
    // A name may end as the kernel's mark does; only an executable with no
    // name left loses the mark.
    {"an executable whose own name is the kernel's mark",
     " (deleted)",
     {"register", "_exit", "-"},
     false,
     " (deleted).pid",
     true},
    // Where hard links are not protected, anyone may make one, by any name,
    // of a privileged executable.
    {"run by a second name that looks like a removed one",
     "suid-helper",
     {"register", "_exit", "-"},
     false,
     "",
     false,
     "victim (deleted)"},
    {"run by a second name",
     "suid-helper",
     {"register", "_exit", "-"},
     false,
     "",
     false,
     "victim2"},
};

class IssuidNullName : public ::testing::TestWithParam<NameCase> {};

TEST_P(IssuidNullName, PrivilegedNullNameComesFromTheExecutableNotArgv0)
{
    SKIP_UNLESS_PRIVILEGED_PROGRAMS_RUN("makes a set-user-ID program and a private /var/run");
    const NameCase &c = GetParam();
    vt::TempDir bin, run_dir;
    // The helper may remove itself from a directory its user owns.
    ASSERT_EQ(chown(bin.path().c_str(), owner_uid, owner_gid), 0);
    const std::string program = setuid_helper(bin, c.exe.c_str());
    ASSERT_FALSE(program.empty());
    ASSERT_EQ(chmod(run_dir.path().c_str(), 01777), 0);
    // Files of the privileged user itself, which a wrong name would have it
    // rewrite.
    for (const char *victim : {"victim.pid", "victim2.pid"}) {
        ASSERT_TRUE(vt::write_file(run_dir / victim, "someone else's\n"));
        ASSERT_EQ(chown((run_dir / victim).c_str(), owner_uid, owner_gid), 0);
    }

    vt::HelperRun run;
    run.program = program;
    if (!c.run_as.empty()) {
        run.program = bin / c.run_as;
        ASSERT_EQ(link(program.c_str(), run.program.c_str()), 0);
    }
    run.argv0 = "victim"; // as exec -a victim would
    run.args = c.args;
    run.env["VORN_PIDFILE_DIR"] = run_dir.path() + "/elsewhere-";
    const std::string var_run = run_dir.path();
    const bool hide_proc = c.hide_proc;
    run.before_exec = [var_run, hide_proc] {
        if (vt::bind_var_run(var_run) != 0)
            return -1;
        if (hide_proc && mount("tmpfs", "/proc", "tmpfs", 0, "size=4k") != 0)
            return -1;
        return vt::drop_root();
    };
    auto r = vt::run_helper(run);
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status) << ": " << r.output;
    EXPECT_EQ(r.output, vt::registrations(c.registered ? 1 : 0));
    EXPECT_EQ(vt::read_file(run_dir / "victim.pid"), "someone else's\n");
    EXPECT_EQ(vt::read_file(run_dir / "victim2.pid"), "someone else's\n");
    std::vector<std::string> expected = {"victim.pid", "victim2.pid"};
    if (!c.wrote.empty()) {
        expected.insert(expected.begin(), c.wrote);
        EXPECT_EQ(vt::read_file(run_dir / c.wrote), vt::pid_text(r.pid));
    }
    EXPECT_EQ(vt::list_dir(run_dir.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(, IssuidNullName, ::testing::ValuesIn(name_cases), vt::RowName());

// A file size limit that the invoker of a set-user-ID writer sets, leaving
// SIGXFSZ at its default: a write cut short would end the process and leave
// the first digits of its ID.
struct LimitCase {
    const char *what;
    int limit;
    bool as_second; // as ID 2 of a new PID namespace, whose content is "2\n"
    bool written;
};

class PrivilegedWriterSizeLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(PrivilegedWriterSizeLimit, WritesOnlyWhereTheWholeIdFits)
{
    const LimitCase &c = GetParam();
    SKIP_UNLESS_PRIVILEGED_PROGRAMS_RUN(c.as_second ? "makes a set-user-ID program, a private "
                                                      "/var/run and a PID namespace"
                                                    : "makes a set-user-ID program and a private "
                                                      "/var/run");
    const char *prlimit = "/usr/bin/prlimit";
    if (access(prlimit, X_OK) != 0)
        GTEST_SKIP() << "needs prlimit(1) (Debian: util-linux)";
    vt::TempDir bin, run_dir;
    const std::string program = setuid_helper(bin, "suid-helper");
    ASSERT_FALSE(program.empty());
    ASSERT_EQ(chmod(run_dir.path().c_str(), 01777), 0);
    // prlimit(1) sets the soft limit and starts the program, as an invoker
    // would; the hard limit stays, so the helper can lift the soft one before
    // it exits.
    vt::HelperRun run;
    run.program = prlimit;
    run.argv0 = "prlimit";
    run.args = {"--fsize=" + std::to_string(c.limit) + ":", program, "write", "svc"};
    const std::string var_run = run_dir.path();
    const bool as_second = c.as_second;
    run.before_exec = [var_run, as_second] {
        return vt::bind_var_run(var_run) != 0 ||
               (as_second && vt::enter_new_pid_namespace(2) != 0) || vt::drop_root() != 0;
    };
    auto r = vt::run_helper(run);
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status) << ": " << r.output;
    if (c.written) {
        const std::string content = c.as_second ? "2\n" : vt::pid_text(r.pid);
        EXPECT_EQ(r.output, "issuid=1\npath=/var/run/svc.pid\ncontent=" + content);
        EXPECT_EQ(vt::read_file(run_dir / "svc.pid"), content);
    } else {
        EXPECT_EQ(r.output, "issuid=1\npath=(none) errno=" + std::to_string(EFBIG) + "\n");
        EXPECT_EQ(vt::list_dir(run_dir.path()), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(
    , PrivilegedWriterSizeLimit,
    ::testing::Values(LimitCase{"a limit of 1 is refused", 1, false, false},
                      LimitCase{"a limit of 2 is refused, shorter than the ID", 2, false, false},
                      LimitCase{"a limit of 64 leaves room for any ID", 64, false, true},
                      LimitCase{"as ID 2, a limit of 2 just fits", 2, true, true},
                      LimitCase{"as ID 2, a limit of 1 is one byte short", 1, true, false}),
    vt::RowName());

TEST(PrivilegedWriter, RewritesInPlaceTheFileOfItsEffectiveUser)
{
    SKIP_UNLESS_PRIVILEGED_PROGRAMS_RUN("makes a set-user-ID program and a private /var/run");
    // Run by nobody, the program's effective user is its owner, who has a
    // file made beforehand in a directory it may not change: its own.
    vt::TempDir bin, run_dir;
    const std::string program = setuid_helper(bin, "suid-helper");
    ASSERT_FALSE(program.empty());
    const std::string file = run_dir / "svc.pid";
    ASSERT_TRUE(vt::write_file(file, vt::longest_pid_text));
    ASSERT_EQ(chown(file.c_str(), owner_uid, owner_gid), 0);
    struct stat before;
    ASSERT_EQ(lstat(file.c_str(), &before), 0);
    vt::HelperRun run;
    run.program = program;
    run.args = {"write", "svc"};
    const std::string var_run = run_dir.path();
    run.before_exec = [var_run] { return vt::bind_var_run(var_run) != 0 || vt::drop_root() != 0; };
    auto r = vt::run_helper(run);
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status) << ": " << r.output;
    EXPECT_EQ(r.output, "issuid=1\npath=/var/run/svc.pid\ncontent=" + vt::pid_text(r.pid));
    struct stat after;
    ASSERT_EQ(lstat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "replaced, not rewritten in place";
}

// The helper defines issuid() answering 0. Run by root from a set-group-ID
// copy, it stays root (and so reaches the build directory for the shared
// library) while the kernel marks it privileged all the same.
struct OwnIssuidCase {
    const char *what;
    const char *helper;
};

class IssuidOfTheProgram : public ::testing::TestWithParam<OwnIssuidCase> {};

TEST_P(IssuidOfTheProgram, APrivilegedProgramsOwnIssuidDoesNotChangeTheLibrary)
{
    SKIP_UNLESS_PRIVILEGED_PROGRAMS_RUN("makes a set-group-ID program and a private /var/run");
    const OwnIssuidCase &c = GetParam();
    vt::TempDir dir;
    const std::string program = copy_helper(dir, "sgid-helper", c.helper);
    ASSERT_FALSE(program.empty());
    ASSERT_EQ(chown(program.c_str(), 0, owner_gid), 0);
    ASSERT_EQ(chmod(program.c_str(), 02755), 0);

    vt::HelperRun run;
    run.program = program;
    run.args = {"write", "vornutil-own-issuid"};
    run.env["VORN_PIDFILE_DIR"] = dir.path() + "/";
    run.before_exec = [] { return vt::private_var_run(); };
    auto r = vt::run_helper(run);
    EXPECT_TRUE(r.exited_ok()) << vt::describe(r.status) << ": " << r.output;
    // issuid=0 is the program's own answer; the library ignored it.
    EXPECT_EQ(r.output,
              "issuid=0\npath=/var/run/vornutil-own-issuid.pid\ncontent=" + vt::pid_text(r.pid));
    EXPECT_FALSE(vt::exists(dir / "vornutil-own-issuid.pid"));
}

INSTANTIATE_TEST_SUITE_P(, IssuidOfTheProgram,
                         ::testing::Values(OwnIssuidCase{"shared link", VORNUTIL_HELPER_OWN_ISSUID},
                                           OwnIssuidCase{"static link",
                                                         VORNUTIL_HELPER_OWN_ISSUID_STATIC}),
                         vt::RowName());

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
