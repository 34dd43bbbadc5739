// SPDX-License-Identifier: BSD-2-Clause
// Shared fixtures for the test suites: temporary directories, child processes,
// files read back whole.
#ifndef VORNUTIL_TESTS_SUPPORT_H
#define VORNUTIL_TESTS_SUPPORT_H

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

extern char **environ;

#if defined(VORNUTIL_COVERAGE)
// A child that ends with _exit() writes no coverage counters unless told to.
extern "C" void __gcov_dump(void);
#define VT_FLUSH_COVERAGE() __gcov_dump()
#else
#define VT_FLUSH_COVERAGE() ((void)0)
#endif

namespace vt {

inline bool is_root()
{
    return geteuid() == 0;
}

// Whether what (setuid, rlimit-as) is among what the platform under test
// cannot give, as a run under an emulator says in VORNUTIL_TEST_UNAVAILABLE
// (a comma-separated list).
inline bool unavailable(const std::string &what)
{
    const char *list = std::getenv("VORNUTIL_TEST_UNAVAILABLE");
    if (list == nullptr)
        return false;
    const std::string padded = "," + std::string(list) + ",";
    return padded.find("," + what + ",") != std::string::npos;
}

// The name of a row of a parameterised test, made from what it shows: its
// letters and digits, every other run of characters one underscore.
inline std::string row_name(const std::string &what)
{
    std::string name;
    for (unsigned char ch : what) {
        if (std::isalnum(ch) != 0)
            name += static_cast<char>(ch);
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    while (!name.empty() && name.back() == '_')
        name.pop_back();
    return name;
}

// Prints a row of a table of cases as what it shows, in the listing and the
// failures of a parameterised test, rather than as its bytes. A suite lets
// its own rows find it with "using vt::operator<<;" in its namespace.
template <class Row> auto operator<<(std::ostream &os, const Row &row) -> decltype(os << row.what)
{
    return os << row.what;
}

// Names each row of INSTANTIATE_TEST_SUITE_P after what it shows.
struct RowName {
    template <class Row> std::string operator()(const ::testing::TestParamInfo<Row> &info) const
    {
        return row_name(info.param.what);
    }
};

// An unprivileged user and group that need no entry in the user database.
constexpr uid_t nobody_uid = 65534;
constexpr gid_t nobody_gid = 65534;

// Another user, who needs no entry in the user database.
constexpr uid_t other_uid = 4242;

// What lstat() says of path; a zeroed stat when nothing is there.
inline struct stat stat_of(const std::string &path)
{
    struct stat st = {};
    (void)lstat(path.c_str(), &st);
    return st;
}

// The names in a directory, sorted, without "." and "..".
inline std::vector<std::string> list_dir(const std::string &path)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(path.c_str())) {
        while (struct dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Removes path and everything below it, links not followed. A test may
// have left a directory read-only, or failed before it could make it
// writable again: each directory is made readable, writable and searchable
// by its owner first, so nothing is left that its user cannot remove.
inline void remove_tree(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
        for (const auto &name : list_dir(path))
            remove_tree(path + "/" + name);
    }
    remove(path.c_str());
}

// A private directory, removed with everything in it.
class TempDir {
  public:
    TempDir()
    {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vornutil-test.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr)
            std::abort();
        path_ = buf.data();
        // Children that drop root must be able to reach it.
        chmod(path_.c_str(), 0755);
    }
    ~TempDir() { remove_tree(path_); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// What the helper program reports after "register": the number of exit
// handlers registered, where it can count them (glibc, as the helper
// decides the same way), or that it could not.
inline std::string registrations(int n)
{
#if defined(__GLIBC__)
    return "registrations=" + std::to_string(n) + "\n";
#else
    (void)n;
    return "registrations=uncounted\n";
#endif
}

// The path of the PID file named name under prefix, as the library composes
// it: the one place the tests write that rule down.
inline std::string pid_path(const std::string &prefix, const std::string &name)
{
    return prefix + name + ".pid";
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// How many descriptors the process has open: what a call that leaves
// nothing behind must not change.
inline size_t open_fds()
{
    return list_dir("/proc/self/fd").size();
}

// The longest content a PID file can have: what a test plants before a
// write, so that a new ID never covers all of it.
inline const std::string longest_pid_text = "4294967295\n";

inline std::optional<std::string> read_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

inline bool write_file(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

inline std::string pid_text(pid_t pid)
{
    return std::to_string(pid) + "\n";
}

// Sets or unsets an environment variable for the life of the guard.
class EnvGuard {
  public:
    EnvGuard(const char *name, const char *value) : name_(name)
    {
        if (const char *old = std::getenv(name))
            old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvGuard()
    {
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    EnvGuard(const EnvGuard &) = delete;
    EnvGuard &operator=(const EnvGuard &) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

struct ChildResult {
    int status = -1; // as from waitpid
    pid_t pid = -1;
    std::string output; // what the child wrote to its standard output

    bool exited_ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

inline std::string describe(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Runs body in a forked child whose standard output comes back in output;
// the child exits with body's result.
inline ChildResult run_child(const std::function<int()> &body)
{
    ChildResult r;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return r;
    fflush(nullptr);
    r.pid = fork();
    if (r.pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        int rc = body();
        fflush(stdout);
        VT_FLUSH_COVERAGE();
        _exit(rc);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            r.output.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    while (waitpid(r.pid, &r.status, 0) < 0 && errno == EINTR) {
    }
    return r;
}

// In a child: a mount namespace of its own, whose mounts reach no other.
inline int private_mounts()
{
    if (unshare(CLONE_NEWNS) != 0)
        return -1;
    return mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr);
}

// In a private /var: puts back at /var/name what stood there in the host's
// /var, reached through old: a directory or a file mounted over an empty one
// of its own, a symbolic link made again. Returns 0 on success.
inline int mount_back(int old, const std::string &name)
{
    struct stat st;
    if (fstatat(old, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    const std::string at = "/var/" + name;
    if (S_ISLNK(st.st_mode)) {
        std::vector<char> target(static_cast<size_t>(st.st_size) + 1);
        ssize_t n = readlinkat(old, name.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size())
            return -1;
        target[static_cast<size_t>(n)] = '\0';
        return symlink(target.data(), at.c_str());
    }
    if (S_ISDIR(st.st_mode)) {
        if (mkdir(at.c_str(), 0755) != 0)
            return -1;
    } else if (S_ISREG(st.st_mode)) {
        if (!write_file(at, ""))
            return -1;
    } else {
        return 0; // a socket or the like: nothing a test reaches
    }
    const std::string from = "/proc/self/fd/" + std::to_string(old) + "/" + name;
    return mount(from.c_str(), at.c_str(), "none", MS_BIND | MS_REC, nullptr);
}

// In a child: a private mount namespace with a fresh tmpfs over /var, in
// which /var/run is a directory of its own: whatever a privileged process
// writes under /var (even beside /var/run, under a prefix that lost its
// slash) lands there, never in the host's. Everything else the host has in
// /var is put back, so that a build tree or a temporary directory under
// /var/tmp stays where the tests look for it. Returns 0 on success.
inline int private_var()
{
    if (private_mounts() != 0)
        return -1;
    const std::vector<std::string> names = list_dir("/var");
    const int old = open("/var", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (old < 0)
        return -1;
    int rc = mount("tmpfs", "/var", "tmpfs", 0, "mode=0755,size=1m");
    for (const auto &name : names)
        if (rc == 0 && name != "run")
            rc = mount_back(old, name);
    close(old);
    return rc != 0 ? -1 : mkdir("/var/run", 0755);
}

// In a child: a private /var (see private_var()) with a fresh tmpfs over
// /var/run. Returns 0 on success.
inline int private_var_run(const char *options = "mode=1777,size=1m")
{
    if (private_var() != 0)
        return -1;
    return mount("tmpfs", "/var/run", "tmpfs", 0, options);
}

// In a child: a private /var (see private_var()) in which /var/run is dir,
// so the parent sees what was written there. Returns 0 on success.
inline int bind_var_run(const std::string &dir)
{
    if (private_var() != 0)
        return -1;
    return mount(dir.c_str(), "/var/run", "none", MS_BIND, nullptr);
}

// In a child: makes a new PID namespace and goes on as its process id: 1,
// or 2 for a process that must not be the namespace's init, which signals
// at their default do not end. The processes before it wait for it and end
// as it ends, with its exit status, or 124 for a signal. Returns 0 there,
// -1 where the namespace or a process could not be made.
inline int enter_new_pid_namespace(pid_t id = 1)
{
    if (unshare(CLONE_NEWPID) != 0)
        return -1;
    for (pid_t level = 0; level < id; ++level) {
        std::fflush(stdout);
        pid_t child = fork();
        if (child < 0)
            return -1;
        if (child != 0) {
            int status = -1;
            if (waitpid(child, &status, 0) != child)
                _exit(125);
            VT_FLUSH_COVERAGE();
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 124);
        }
    }
    return getpid() == id ? 0 : -1;
}

// In a child: become an unprivileged user for good. Returns 0 on success.
inline int drop_root(uid_t uid = nobody_uid, gid_t gid = nobody_gid)
{
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
        return -1;
    return 0;
}

struct HelperRun {
    std::vector<std::string> args;                         // after argv[0]
    std::string argv0 = VORNUTIL_HELPER;                   // what the helper sees as its name
    std::string program = VORNUTIL_HELPER;                 // what is executed
    std::map<std::string, std::optional<std::string>> env; // nullopt unsets
    std::function<int()> before_exec;                      // runs in the child; nonzero aborts
};

// Starts the helper program in a child and waits for it.
// The body of a child that becomes the helper program as run says: returns
// only when it cannot, 125 when the set-up failed, 126 when the exec did.
inline int exec_helper(const HelperRun &run)
{
    if (run.before_exec && run.before_exec() != 0) {
        std::printf("set-up failed: %s\n", std::strerror(errno));
        return 125;
    }
    for (const auto &kv : run.env) {
        if (kv.second)
            setenv(kv.first.c_str(), kv.second->c_str(), 1);
        else
            unsetenv(kv.first.c_str());
    }
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(run.argv0.c_str()));
    for (const auto &a : run.args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execve(run.program.c_str(), argv.data(), environ);
    std::printf("exec failed: %s\n", std::strerror(errno));
    return 126;
}

inline ChildResult run_helper(const HelperRun &run)
{
    return run_child([&run]() { return exec_helper(run); });
}

// The helper's run of args with VORN_PIDFILE_DIR at dir, and env.
inline HelperRun helper_in(const TempDir &dir, std::vector<std::string> args,
                           std::map<std::string, std::optional<std::string>> env = {})
{
    HelperRun run;
    run.args = std::move(args);
    run.env = std::move(env);
    run.env["VORN_PIDFILE_DIR"] = dir.path() + "/";
    return run;
}

// Another process of the test's, which does something and lingers, holding
// whatever it opened and locked, until it goes: start runs first, and says
// whether it could; again, when given, runs every few milliseconds after.
// It is killed when it goes, and whatever it holds goes with it.
class Companion {
  public:
    explicit Companion(const std::function<bool()> &start, const std::function<void()> &again = {})
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const char ok = start() ? '1' : '0';
            VT_FLUSH_COVERAGE();
            if (write(fds[1], &ok, 1) != 1 || ok != '1')
                _exit(1);
            for (;;) {
                if (!again) {
                    pause();
                    continue;
                }
                again();
                const struct timespec step = {0, 5000000};
                nanosleep(&step, nullptr);
            }
        }
        close(fds[1]);
        char ok = '0';
        ready_ = pid_ > 0 && read(fds[0], &ok, 1) == 1 && ok == '1';
        close(fds[0]);
    }
    ~Companion()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    Companion(const Companion &) = delete;
    Companion &operator=(const Companion &) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

} // namespace vt

#endif
