// SPDX-License-Identifier: BSD-2-Clause
// The status check and the signal to a PID file's holder, in real
// processes: holders alive, killed, not yet written and racing; PIDs taken
// by other processes, also for real in a new PID namespace; files planted
// by another user; with and without pidfds, and without /proc.
#include "support.h"
#include "vornutil.h"

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>

#include <cstddef>
#include <fstream>
#include <sstream>

namespace {

using vt::TempDir;

// The errors the check gives, by name, so that a failure reads well.
std::string errno_name(int e)
{
    static const std::map<int, std::string> names = {
        {ESRCH, "ESRCH"},    {EPERM, "EPERM"},   {ELOOP, "ELOOP"},   {ENXIO, "ENXIO"},
        {EISDIR, "EISDIR"},  {EINVAL, "EINVAL"}, {EACCES, "EACCES"}, {ENOTSUP, "ENOTSUP"},
        {EAGAIN, "EAGAIN"},  {EEXIST, "EEXIST"}, {ENOENT, "ENOENT"}, {EMFILE, "EMFILE"},
        {ENOTDIR, "ENOTDIR"}};
    auto it = names.find(e);
    return it != names.end() ? it->second : std::to_string(e);
}

// What a check answered: "running PID" or "ERROR PID".
std::string answer(int rc, int err, pid_t pid)
{
    return (rc == 0 ? std::string("running") : errno_name(err)) + " " + std::to_string(pid);
}

std::string check(const std::string &path, int sig)
{
    pid_t pid = -1;
    const int rc = ov_pidfile_signal_path(path.c_str(), sig, &pid);
    return answer(rc, errno, pid);
}

// Whether signal sig was sent to process pid and waits there, blocked.
bool pending(pid_t pid, int sig)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 7, "ShdPnd:") == 0)
            return ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) != 0;
    return false;
}

// A process the test started, which blocks SIGTERM (so that a signal sent
// to it stays pending, for the test to see) and waits until it is ended:
// killed and reaped when it goes, on every way out of the test.
class Process {
  public:
    Process() = default;
    // Runs body in a new process, which then waits; body's nonzero result
    // ends it at once, with that status. With first_thread_ends, it waits
    // in a second thread, its first one ended, as a daemon's main() that
    // ends with pthread_exit(): alive, though its record shows Z.
    explicit Process(const std::function<int()> &body, bool first_thread_ends = false)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return;
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            sigset_t term;
            sigemptyset(&term);
            sigaddset(&term, SIGTERM);
            sigprocmask(SIG_BLOCK, &term, nullptr);
            close(ready[0]);
            const int rc = body();
            if (rc != 0) {
                VT_FLUSH_COVERAGE();
                _exit(rc);
            }
            pthread_t waits;
            if (first_thread_ends && pthread_create(&waits, nullptr, wait_for_good, nullptr) != 0)
                _exit(125);
            if (write(ready[1], "", 1) != 1)
                _exit(125);
            // Only this thread ends: the system call, not pthread_exit(),
            // which would unwind through the test's frames.
            if (first_thread_ends)
                syscall(SYS_exit, 0);
            wait_for_good(nullptr);
        }
        close(ready[1]);
        char c;
        ok_ = pid_ > 0 && read(ready[0], &c, 1) == 1 && (!first_thread_ends || shows_ended());
        close(ready[0]);
    }
    Process(Process &&other) noexcept : pid_(other.pid_), ok_(other.ok_) { other.pid_ = -1; }
    Process &operator=(Process &&other) noexcept
    {
        std::swap(pid_, other.pid_);
        std::swap(ok_, other.ok_);
        return *this;
    }
    ~Process() { end(SIGKILL); }

    pid_t pid() const { return pid_; }
    // Whether body succeeded and the process waits.
    bool ok() const { return ok_; }
    // Ends it with sig and reaps it; returns its status.
    int end(int sig)
    {
        int status = -1;
        if (pid_ > 0) {
            kill(pid_, sig);
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        pid_ = -1;
        return status;
    }
    // Leaves it a zombie: ended, not reaped.
    bool end_unreaped()
    {
        siginfo_t info;
        return kill(pid_, SIGKILL) == 0 &&
               waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0;
    }

  private:
    static void *wait_for_good(void * /* unused */)
    {
        for (;;)
            pause();
    }

    // Whether its record shows Z, within a few seconds.
    bool shows_ended() const
    {
        for (int i = 0; i < 500; ++i) {
            std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
            std::string record((std::istreambuf_iterator<char>(stat)), {});
            const size_t name_end = record.rfind(')');
            if (name_end != std::string::npos && record.compare(name_end + 2, 1, "Z") == 0)
                return true;
            usleep(10000);
        }
        return false;
    }

    pid_t pid_ = -1;
    bool ok_ = false;
};

// What a case sets up: the file at path and the processes around it.
struct Scene {
    std::string dir;
    std::string path;
    std::vector<Process> procs;
    pid_t expected = 0;  // the ID the check must give
    pid_t signalled = 0; // the one process a signal may reach
};

bool write_text(const std::string &path, const std::string &text)
{
    return vt::write_file(path, text);
}

// Sets the file's modification time s seconds into the past.
bool age(const std::string &path, int s)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const struct timespec times[2] = {now, {now.tv_sec - s, now.tv_nsec}};
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// A process that wrote the scene's file with ov_pid_file_write() and
// lives on: the one the check must find, and signal.
bool live_writer(Scene &s)
{
    s.procs.push_back(Process([d = s.dir] {
        setenv("VORN_PIDFILE_DIR", (d + "/").c_str(), 1);
        return ov_pid_file_write("svc") != nullptr ? 0 : 125;
    }));
    s.expected = s.signalled = s.procs.back().pid();
    return s.procs.back().ok();
}

// A process that holds a handle of path with its ID written; its first
// thread ends then, if asked.
Process holder(const std::string &path, bool first_thread_ends = false)
{
    return Process(
        [path] {
            ov_pidfh *fh = ov_pidfh_open_path(path.c_str(), 0644, nullptr);
            return fh != nullptr && ov_pidfh_write(fh) == 0 ? 0 : 125;
        },
        first_thread_ends);
}

// A process that only waits.
Process idle()
{
    return Process([] { return 0; });
}

// A process whose second thread reports its ID into *tid.
Process with_thread(pid_t *tid)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return {};
    Process p([&fds] {
        pthread_t t;
        return pthread_create(
                   &t, nullptr,
                   [](void *arg) -> void * {
                       const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
                       if (write(*static_cast<int *>(arg), &self, sizeof self) != sizeof self)
                           _exit(125);
                       for (;;)
                           pause();
                   },
                   &fds[1]) == 0
                   ? 0
                   : 125;
    });
    close(fds[1]);
    if (read(fds[0], tid, sizeof *tid) != sizeof *tid)
        *tid = 0;
    close(fds[0]);
    return p;
}

// Processes of the scene's, each of which takes the locks of 200 files of
// its own in the scene's directory, lets them go, and again, in a thread
// of its own, until it goes.
bool churn_locks(Scene &s)
{
    for (int n = 0; n != 8; ++n) {
        s.procs.push_back(Process([d = s.dir, n] {
            static std::vector<int> fds;
            for (int i = 0; i != 200; ++i) {
                const std::string name =
                    d + "/churn." + std::to_string(n) + "." + std::to_string(i);
                const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
                if (fd < 0)
                    return 125;
                fds.push_back(fd);
            }
            pthread_t t;
            return pthread_create(
                       &t, nullptr,
                       [](void *) -> void * {
                           for (;;) {
                               for (const int fd : fds)
                                   (void)flock(fd, LOCK_EX);
                               for (const int fd : fds)
                                   (void)flock(fd, LOCK_UN);
                           }
                       },
                       nullptr) == 0
                       ? 0
                       : 125;
        }));
        if (!s.procs.back().ok())
            return false;
    }
    return true;
}

// A daemon whose starter took the lock on the scene's file, forked it and
// ended, as daemon(3)'s parent does: the daemon holds the file. It becomes
// the child of the scene's process, and ends with it; the starter is
// reaped, or left a zombie, the scene's child too.
bool daemon_whose_starter_ended(Scene &s, bool reaped)
{
    s.procs.push_back(Process([p = s.path, reaped] {
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
            return 125;
        const pid_t scene = getpid();
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return 125;
        std::fflush(nullptr);
        const pid_t starter = fork();
        if (starter == 0) {
            ov_pidfh *fh = ov_pidfh_open_path(p.c_str(), 0644, nullptr);
            if (fh == nullptr)
                _exit(125);
            if (fork() != 0) {
                // The daemon keeps the lock.
                ov_pidfh_close(fh);
                VT_FLUSH_COVERAGE();
                _exit(0);
            }
            while (getppid() != scene)
                usleep(1000);
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != scene ||
                ov_pidfh_write(fh) != 0 || write(fds[1], "", 1) != 1)
                _exit(125);
            for (;;)
                pause();
        }
        int status;
        siginfo_t info;
        const bool ended =
            reaped ? waitpid(starter, &status, 0) == starter && WIFEXITED(status) &&
                         WEXITSTATUS(status) == 0
                   : waitid(P_PID, static_cast<id_t>(starter), &info, WEXITED | WNOWAIT) == 0;
        char c;
        return ended && read(fds[0], &c, 1) == 1 ? 0 : 125;
    }));
    // The daemon is the scene's child that has not ended.
    const pid_t scene = s.procs.back().pid();
    std::ifstream children("/proc/" + std::to_string(scene) + "/task/" + std::to_string(scene) +
                           "/children");
    for (pid_t child; children >> child;) {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string record((std::istreambuf_iterator<char>(stat)), {});
        if (record.compare(record.rfind(')') + 2, 1, "Z") != 0)
            s.expected = child;
    }
    s.signalled = s.expected;
    return s.expected > 0;
}

struct StatusCase {
    const char *what;
    std::function<bool(Scene &)> set_up;
    std::string expect; // "running" or an error's name; the ID is the scene's
    bool needs_root = false;
    int sig = 0;
    bool as_nobody = false; // the check is made by an unprivileged user
};

void PrintTo(const StatusCase &c, std::ostream *os)
{
    *os << c.what;
}

// How the check runs: with the system's pidfds, or where it has none (a
// seccomp filter makes them fail with ENOSYS, as an older kernel would, or
// with EPERM, as some sandboxes do).
enum class Pins { pidfd, none, refused };

const char *pins_name(Pins pins)
{
    return pins == Pins::pidfd ? "pidfd" : pins == Pins::none ? "no_pidfd" : "pidfd_refused";
}

void PrintTo(Pins pins, std::ostream *os)
{
    *os << pins_name(pins);
}

// In the calling process: pidfd_open() and pidfd_send_signal() fail with
// err from now on. Returns 0 on success.
int refuse_pidfds(int err)
{
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_send_signal, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(err)),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog);
}

// In the calling process: the check runs as pins says. Returns 0 on success.
int pin_as(Pins pins)
{
    return pins == Pins::pidfd ? 0 : refuse_pidfds(pins == Pins::none ? ENOSYS : EPERM);
}

const auto all_pins = ::testing::Values(Pins::pidfd, Pins::none, Pins::refused);

class PidfileSignal : public ::testing::TestWithParam<std::tuple<StatusCase, Pins>> {
  protected:
    void SetUp() override
    {
        // Under an emulator the processes, their /proc records, pidfds and
        // seccomp filters are the emulator's, not as the kernel gives them.
        if (vt::unavailable("status"))
            GTEST_SKIP() << "unavailable here: the status check's view of processes (an emulator)";
    }
};

TEST_P(PidfileSignal, AnswersForTheHolderAndNoOtherProcess)
{
    const StatusCase &c = std::get<0>(GetParam());
    const Pins pins = std::get<1>(GetParam());
    if ((c.needs_root || c.as_nobody) && !vt::is_root())
        GTEST_SKIP() << "needs root: " << c.what;
    TempDir dir;
    Scene scene{dir.path(), dir / "svc.pid", {}, 0, 0};
    ASSERT_TRUE(c.set_up(scene)) << std::strerror(errno);
    for (const auto &p : scene.procs)
        ASSERT_TRUE(p.ok()) << "a process of the scene did not start";
    auto r = vt::run_child([&] {
        if (c.as_nobody && vt::drop_root() != 0)
            return 125;
        if (pin_as(pins) != 0)
            return 125;
        std::printf("%s", check(scene.path, c.sig).c_str());
        return 0;
    });
    ASSERT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, c.expect + " " + std::to_string(scene.expected));
    // A signal reached the holder, if asked and it runs, and nobody else.
    for (const auto &p : scene.procs) {
        if (p.pid() <= 0)
            continue;
        const bool want = c.sig != 0 && c.expect == "running" && p.pid() == scene.signalled;
        EXPECT_EQ(pending(p.pid(), SIGTERM), want) << "process " << p.pid();
    }
}

const StatusCase status_cases[] = {
    {"no file", [](Scene &) { return true; }, "ESRCH"},
    {"an empty file", [](Scene &s) { return write_text(s.path, ""); }, "ESRCH"},
    {"a file holding no ID", [](Scene &s) { return write_text(s.path, "12a\n"); }, "ESRCH"},
    // The ID of a live process, but not as a writer writes it.
    {"an ID without its line feed",
     [](Scene &s) {
         s.procs.push_back(idle());
         return write_text(s.path, std::to_string(s.procs.back().pid()));
     },
     "ESRCH", false, SIGTERM},
    {"an ID after a space",
     [](Scene &s) {
         s.procs.push_back(idle());
         return write_text(s.path, " " + vt::pid_text(s.procs.back().pid()));
     },
     "ESRCH", false, SIGTERM},
    {"ID 0", [](Scene &s) { return write_text(s.path, "0\n"); }, "ESRCH"},
    {"a number beyond any ID", [](Scene &s) { return write_text(s.path, "99999999999\n"); },
     "ESRCH"},
    {"a live holder of a handle",
     [](Scene &s) {
         s.procs.push_back(holder(s.path));
         s.expected = s.signalled = s.procs.back().pid();
         return true;
     },
     "running"},
    {"a live holder of a handle, signalled",
     [](Scene &s) {
         s.procs.push_back(holder(s.path));
         s.expected = s.signalled = s.procs.back().pid();
         return true;
     },
     "running", false, SIGTERM},
    {"a live holder of a handle whose first thread ended, signalled",
     [](Scene &s) {
         s.procs.push_back(holder(s.path, true));
         s.expected = s.signalled = s.procs.back().pid();
         return true;
     },
     "running", false, SIGTERM},
    {"a handle held, its ID not yet written",
     [](Scene &s) {
         s.procs.push_back(Process(
             [p = s.path] { return ov_pidfh_open_path(p.c_str(), 0644, nullptr) ? 0 : 125; }));
         return true;
     },
     "ESRCH"},
    // The starter of a daemon took the lock, forked the daemon, and ended,
    // as daemon(3)'s parent does: the daemon holds the file.
    {"a daemon whose starter took the lock and ended",
     [](Scene &s) { return daemon_whose_starter_ended(s, true); }, "running", false, SIGTERM},
    // The same, its starter not reaped yet.
    {"a daemon whose starter took the lock and ended, not yet reaped",
     [](Scene &s) { return daemon_whose_starter_ended(s, false); }, "running", false, SIGTERM},
    // A file system that keeps whole seconds gives a modification time up
    // to a second before the write.
    {"a file of whole seconds",
     [](Scene &s) {
         // Well into a second, so that the process starts after the time
         // the file is given.
         struct timespec now;
         do {
             usleep(10000);
             clock_gettime(CLOCK_REALTIME, &now);
         } while (now.tv_nsec < 300000000 || now.tv_nsec > 700000000);
         s.procs.push_back(idle());
         s.expected = s.signalled = s.procs.back().pid();
         const struct timespec times[2] = {now, {now.tv_sec, 0}};
         return write_text(s.path, vt::pid_text(s.expected)) &&
                utimensat(AT_FDCWD, s.path.c_str(), times, 0) == 0;
     },
     "running", false, SIGTERM},
    {"a live writer's file", [](Scene &s) { return live_writer(s); }, "running", false, SIGTERM},
    // A reader that holds the shared lock while it reads, as the manual
    // page tells readers to, holds nothing of the writer's.
    {"a live writer's file, a reader holding its shared lock",
     [](Scene &s) {
         if (!live_writer(s))
             return false;
         const int fd = open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
         s.procs.push_back(Process([fd] { return flock(fd, LOCK_SH | LOCK_NB) == 0 ? 0 : 125; }));
         close(fd);
         // Written a minute from now: the reader started before the write,
         // as a reader of a file written again may have.
         return age(s.path, -60);
     },
     "running", false, SIGTERM},
    {"a killed holder's file",
     [](Scene &s) {
         Process p = holder(s.path);
         s.expected = p.pid();
         p.end(SIGKILL);
         return true;
     },
     "ESRCH"},
    // The file was written before the process it names started: that
    // process took a dead writer's ID.
    {"a file older than the process it names",
     [](Scene &s) {
         s.procs.push_back(idle());
         s.expected = s.procs.back().pid();
         return write_text(s.path, vt::pid_text(s.expected)) && age(s.path, 60);
     },
     "ESRCH", false, SIGTERM},
    {"a file naming a process that has ended, not yet reaped",
     [](Scene &s) {
         s.procs.push_back(idle());
         s.expected = s.procs.back().pid();
         return write_text(s.path, vt::pid_text(s.expected)) && s.procs.back().end_unreaped();
     },
     "ESRCH"},
    // Held by one process that wrote it, naming another that started
    // before, as a file written in another PID namespace does.
    {"a held file naming a process that does not hold it",
     [](Scene &s) {
         s.procs.push_back(idle());
         s.expected = s.procs.back().pid();
         s.procs.push_back(Process([p = s.path] {
             const int fd = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
             return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 125;
         }));
         return write_text(s.path, vt::pid_text(s.expected));
     },
     "ESRCH", false, SIGTERM},
    // The same, while other processes take and let go many other locks:
    // more than the system shows in one read.
    {"a held file naming a process that does not hold it, among others' locks",
     [](Scene &s) {
         s.procs.push_back(idle());
         s.expected = s.procs.back().pid();
         s.procs.push_back(Process([p = s.path] {
             const int fd = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
             return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 125;
         }));
         return churn_locks(s) && write_text(s.path, vt::pid_text(s.expected));
     },
     "ESRCH", false, SIGTERM},
    // And a file no lock holds, among them.
    {"a live writer's file, among others' locks",
     [](Scene &s) { return churn_locks(s) && live_writer(s); }, "running", false, SIGTERM},
    // A daemon's starter took the lock, then forked the daemon, which
    // holds it: the starter may live on, or end.
    {"a daemon whose starter took the lock and lives",
     [](Scene &s) {
         int fds[2];
         if (pipe2(fds, O_CLOEXEC) != 0)
             return false;
         s.procs.push_back(Process([&s, &fds] {
             ov_pidfh *fh = ov_pidfh_open_path(s.path.c_str(), 0644, nullptr);
             if (fh == nullptr)
                 return 125;
             const pid_t daemon = fork();
             if (daemon == 0) {
                 // Ended with its starter, when the test ends it.
                 if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() == 1 ||
                     ov_pidfh_write(fh) != 0 || write(fds[1], "", 1) != 1)
                     _exit(125);
                 for (;;)
                     pause();
             }
             char c;
             return daemon > 0 && read(fds[0], &c, 1) == 1 ? 0 : 125;
         }));
         close(fds[0]);
         close(fds[1]);
         // The daemon is the starter's only child.
         const std::string children = "/proc/" + std::to_string(s.procs.back().pid()) + "/task/" +
                                      std::to_string(s.procs.back().pid()) + "/children";
         std::ifstream(children) >> s.expected;
         s.signalled = s.expected;
         return s.expected > 0;
     },
     "running", false, SIGTERM},
    // An ID may go to a thread as well as to a process.
    {"a file naming a thread",
     [](Scene &s) {
         pid_t tid = 0;
         s.procs.push_back(with_thread(&tid));
         s.expected = tid;
         return tid > 0 && write_text(s.path, vt::pid_text(tid));
     },
     "ESRCH", false, SIGTERM},
    // What stands at the path is judged before anything is opened.
    {"a symbolic link to a holder's file",
     [](Scene &s) {
         s.procs.push_back(holder(s.dir + "/target"));
         return symlink("target", s.path.c_str()) == 0;
     },
     "ELOOP", false, SIGTERM},
    {"a directory", [](Scene &s) { return mkdir(s.path.c_str(), 0755) == 0; }, "EISDIR"},
    {"a path through a regular file",
     [](Scene &s) {
         const std::string file = s.path;
         s.path += "/svc.pid";
         return write_text(file, "");
     },
     "ENOTDIR"},
    {"a file the caller may not read",
     [](Scene &s) {
         s.procs.push_back(idle());
         return vt::write_file(s.path, vt::pid_text(s.procs.back().pid()), 0600);
     },
     "EACCES", false, 0, true},
    {"a device", [](Scene &s) { return mknod(s.path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
     "ENXIO", true},
    // A privileged caller trusts no file that another user could have
    // written, even to say whether its process runs.
    {"another user's file, for root",
     [](Scene &s) {
         s.procs.push_back(idle());
         return write_text(s.path, vt::pid_text(s.procs.back().pid())) &&
                chown(s.path.c_str(), vt::nobody_uid, vt::nobody_gid) == 0;
     },
     "EPERM", true},
    {"a file others may write, for root",
     [](Scene &s) {
         s.procs.push_back(idle());
         return write_text(s.path, vt::pid_text(s.procs.back().pid())) &&
                chmod(s.path.c_str(), 0666) == 0;
     },
     "EPERM", true, SIGTERM},
    {"a file with a second name, for root",
     [](Scene &s) {
         s.procs.push_back(idle());
         return write_text(s.path, vt::pid_text(s.procs.back().pid())) &&
                link(s.path.c_str(), (s.dir + "/other").c_str()) == 0;
     },
     "EPERM", true, SIGTERM},
    // Nobody's own processes: nobody may signal them, but not on the word
    // of a file another user wrote; root's file is good.
    {"another user's file, to say whether it runs",
     [](Scene &s) {
         s.procs.push_back(Process([] { return vt::drop_root(); }));
         s.expected = s.procs.back().pid();
         return write_text(s.path, vt::pid_text(s.expected)) &&
                chown(s.path.c_str(), 4242, 4242) == 0;
     },
     "running", false, 0, true},
    {"another user's file, to signal",
     [](Scene &s) {
         s.procs.push_back(Process([] { return vt::drop_root(); }));
         return write_text(s.path, vt::pid_text(s.procs.back().pid())) &&
                chown(s.path.c_str(), 4242, 4242) == 0;
     },
     "EPERM", false, SIGTERM, true},
    {"root's file with a second name, to signal",
     [](Scene &s) {
         s.procs.push_back(Process([] { return vt::drop_root(); }));
         return write_text(s.path, vt::pid_text(s.procs.back().pid())) &&
                link(s.path.c_str(), (s.dir + "/other").c_str()) == 0;
     },
     "EPERM", false, SIGTERM, true},
    {"root's file, to signal",
     [](Scene &s) {
         s.procs.push_back(Process([] { return vt::drop_root(); }));
         s.expected = s.signalled = s.procs.back().pid();
         return write_text(s.path, vt::pid_text(s.expected));
     },
     "running", false, SIGTERM, true},
    // A live process nobody may signal: it runs, but the signal is refused.
    {"a holder the caller may not signal",
     [](Scene &s) {
         s.procs.push_back(idle());
         s.expected = s.procs.back().pid();
         return write_text(s.path, vt::pid_text(s.expected));
     },
     "EPERM", false, SIGTERM, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, PidfileSignal,
                         ::testing::Combine(::testing::ValuesIn(status_cases), all_pins),
                         [](const ::testing::TestParamInfo<std::tuple<StatusCase, Pins>> &info) {
                             std::string name;
                             for (const char *p = std::get<0>(info.param).what; *p != '\0'; ++p)
                                 name +=
                                     std::isalnum(static_cast<unsigned char>(*p)) != 0 ? *p : '_';
                             return name + "_" + pins_name(std::get<1>(info.param));
                         });

class PidfileSignalPath : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Under an emulator the processes, their /proc records, pidfds and
        // seccomp filters are the emulator's, not as the kernel gives them.
        if (vt::unavailable("status"))
            GTEST_SKIP() << "unavailable here: the status check's view of processes (an emulator)";
    }
};

TEST_F(PidfileSignalPath, AFifoIsNeverOpened)
{
    // A writer blocks in its open of a FIFO until a reader opens it: the
    // check must leave it blocked.
    TempDir dir;
    const std::string path = dir / "svc.pid";
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    int opened[2];
    ASSERT_EQ(pipe2(opened, O_CLOEXEC), 0);
    fflush(nullptr);
    const pid_t writer = fork();
    if (writer == 0) {
        close(opened[0]);
        if (write(opened[1], "", 1) != 1)
            _exit(125);
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        _exit(fd >= 0 && write(opened[1], "o", 1) == 1 ? 0 : 125);
    }
    close(opened[1]);
    char c;
    ASSERT_EQ(read(opened[0], &c, 1), 1); // about to open
    EXPECT_EQ(check(path, 0), "ENXIO 0");
    EXPECT_EQ(check(path, SIGTERM), "ENXIO 0");
    struct pollfd p = {opened[0], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 200), 0) << "the FIFO was opened";
    close(opened[0]);
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
}

TEST_F(PidfileSignalPath, TheNameIsComposedAsTheHandlesIs)
{
    TempDir dir;
    vt::EnvGuard env("VORN_PIDFILE_DIR", (dir.path() + "/").c_str());
    Process p([] {
        ov_pidfh *fh = ov_pidfh_open("svc", nullptr);
        return fh != nullptr && ov_pidfh_write(fh) == 0 ? 0 : 125;
    });
    ASSERT_TRUE(p.ok());
    pid_t pid = -1;
    EXPECT_EQ(ov_pidfile_signal("svc", 0, &pid), 0) << std::strerror(errno);
    EXPECT_EQ(pid, p.pid());
    EXPECT_EQ(ov_pidfile_signal("svc", 0, nullptr), 0);
    EXPECT_EQ(ov_pidfile_signal("other", 0, &pid), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(pid, 0);
}

TEST_F(PidfileSignalPath, NoDescriptorLeftForThePinIsAnError)
{
    // The file takes the last descriptor: the process it names cannot be
    // pinned, and is neither said to run nor not to.
    TempDir dir;
    const std::string path = dir / "svc.pid";
    Process p = idle();
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(vt::write_file(path, vt::pid_text(p.pid())));
    for (const Pins pins : {Pins::pidfd, Pins::none}) {
        SCOPED_TRACE(pins_name(pins));
        auto r = vt::run_child([&] {
            const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
            struct rlimit lim;
            if (pin_as(pins) != 0 || probe < 0 || getrlimit(RLIMIT_NOFILE, &lim) != 0 ||
                close(probe) != 0)
                return 125;
            lim.rlim_cur = static_cast<rlim_t>(probe) + 1;
            if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
                return 125;
            std::printf("%s", check(path, SIGTERM).c_str());
            return 0;
        });
        ASSERT_TRUE(r.exited_ok()) << vt::describe(r.status);
        EXPECT_EQ(r.output, "EMFILE 0");
        EXPECT_FALSE(pending(p.pid(), SIGTERM));
    }
}

TEST_F(PidfileSignalPath, AFileReplacedAtEveryLookIsEAGAIN)
{
    // Another inode at the path each time the check has looked, as under a
    // writer that keeps replacing the file: never judged, never signalled.
    TempDir dir;
    const std::string path = dir / "svc.pid";
    Process p = idle();
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(vt::write_file(path, vt::pid_text(p.pid())));
    vt::HelperRun run;
    run.args = {"signal", path, std::to_string(SIGTERM)};
    run.env["HELPER_SWAP"] = "copies";
    auto r = vt::run_helper(run);
    ASSERT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, "signal=-1 errno=" + std::to_string(EAGAIN) + " pid=0\n");
    EXPECT_FALSE(pending(p.pid(), SIGTERM));
    // Without the fault, the same file names its process.
    run.env.clear();
    r = vt::run_helper(run);
    EXPECT_EQ(r.output, "signal=0 errno=0 pid=" + std::to_string(p.pid()) + "\n");
    EXPECT_TRUE(pending(p.pid(), SIGTERM));
}

TEST_F(PidfileSignalPath, ASetUserIdCallerTrustsNoOtherUsersFile)
{
    // Nobody's own file, naming nobody's process: nobody is answered; a
    // set-user-ID program that nobody runs is not, its effective user
    // being another.
    if (!vt::is_root())
        GTEST_SKIP() << "needs root: a set-user-ID copy of the helper";
    if (vt::unavailable("setuid"))
        GTEST_SKIP() << "set-user-ID programs are not available here";
    TempDir dir;
    const std::string path = dir / "svc.pid";
    Process p([] { return vt::drop_root(); });
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(vt::write_file(path, vt::pid_text(p.pid())));
    ASSERT_EQ(chown(path.c_str(), vt::nobody_uid, vt::nobody_gid), 0);
    // Named as the set-user-ID copies that valgrind does not trace are.
    const std::string program = dir / "suid-helper";
    auto content = vt::read_file(VORNUTIL_HELPER_STANDALONE);
    ASSERT_TRUE(content && vt::write_file(program, *content, 0755));
    for (const mode_t mode : {0755, 04755}) {
        SCOPED_TRACE(mode == 0755 ? "plain" : "set-user-ID");
        ASSERT_EQ(chown(program.c_str(), 4242, 0), 0);
        ASSERT_EQ(chmod(program.c_str(), mode), 0);
        vt::HelperRun run;
        run.program = program;
        run.args = {"signal", path, "0"};
        run.before_exec = [] { return vt::drop_root(); };
        auto r = vt::run_helper(run);
        ASSERT_TRUE(r.exited_ok()) << vt::describe(r.status) << ": " << r.output;
        EXPECT_EQ(r.output, mode == 0755 ? "signal=0 errno=0 pid=" + std::to_string(p.pid()) + "\n"
                                         : "signal=-1 errno=" + std::to_string(EPERM) + " pid=0\n");
    }
}

TEST_F(PidfileSignalPath, ArgumentsAreChecked)
{
    TempDir dir;
    const std::string path = dir / "svc.pid";
    ASSERT_TRUE(vt::write_file(path, vt::pid_text(getpid())));
    for (int sig : {-1, 100000}) {
        pid_t pid = -1;
        EXPECT_EQ(ov_pidfile_signal_path(path.c_str(), sig, &pid), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(pid, 0);
        EXPECT_EQ(ov_pidfile_signal("svc", sig, &pid), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    pid_t pid = -1;
    EXPECT_EQ(ov_pidfile_signal_path(nullptr, 0, &pid), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(pid, 0);
    EXPECT_EQ(ov_pidfile_signal(nullptr, 0, &pid), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(PidfileSignalPath, AProcessHiddenFromTheCallerIsNoStaleFile)
{
    // With /proc mounted to hide other users' processes, a running process
    // the file names cannot be looked at: EACCES, never "not running".
    if (!vt::is_root())
        GTEST_SKIP() << "needs root: /proc mounted with hidepid in a mount namespace of its own";
    TempDir dir;
    const std::string path = dir / "svc.pid";
    Process p = idle();
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(vt::write_file(path, vt::pid_text(p.pid())));
    for (const Pins pins : {Pins::pidfd, Pins::none, Pins::refused}) {
        for (const char *hidepid : {"hidepid=noaccess", "hidepid=invisible"}) {
            SCOPED_TRACE(std::string(hidepid) + ", " + pins_name(pins));
            auto r = vt::run_child([&] {
                if (vt::private_mounts() != 0 || mount("proc", "/proc", "proc", 0, hidepid) != 0 ||
                    vt::drop_root() != 0 || pin_as(pins) != 0)
                    return 125;
                std::printf("%s", check(path, 0).c_str());
                return 0;
            });
            ASSERT_TRUE(r.exited_ok()) << vt::describe(r.status);
            EXPECT_EQ(r.output, "EACCES 0");
        }
    }
}

TEST_F(PidfileSignalPath, AProcOfAnotherPidNamespaceIsNotLookedAt)
{
    // In a new PID namespace that still sees the first one's /proc, the ID
    // 1 there is another process: the lock alone tells.
    if (!vt::is_root())
        GTEST_SKIP() << "needs root: a new PID namespace";
    TempDir dir;
    const std::string held = dir / "held.pid", written = dir / "written.pid";
    auto r = vt::run_child([&] {
        if (unshare(CLONE_NEWPID) != 0)
            return 125;
        fflush(nullptr);
        const pid_t first = fork();
        if (first == 0) {
            ov_pidfh *fh = ov_pidfh_open_path(held.c_str(), 0644, nullptr);
            if (getpid() != 1 || fh == nullptr || ov_pidfh_write(fh) != 0 ||
                !vt::write_file(written, vt::pid_text(getpid())))
                _exit(125);
            std::printf("%s, %s", check(held, 0).c_str(), check(written, 0).c_str());
            std::fflush(stdout);
            ov_pidfh_remove(fh);
            VT_FLUSH_COVERAGE();
            _exit(0);
        }
        int status;
        waitpid(first, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
    });
    ASSERT_TRUE(r.exited_ok()) << vt::describe(r.status);
    EXPECT_EQ(r.output, "running 1, ENOTSUP 0");
}

TEST_F(PidfileSignalPath, TheFileIsLookedAtAgainAfterTheProcess)
{
    // Rewritten or replaced between the look at the process and the
    // signal, each time: what was judged is no longer the file.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    if (pidfd < 0)
        GTEST_SKIP() << "no pidfds here (" << std::strerror(errno)
                     << "): the helper makes this fault as the pinned process is asked";
    close(pidfd);
    TempDir dir;
    const std::string path = dir / "svc.pid";
    Process p = idle();
    ASSERT_TRUE(p.ok());
    for (const char *kind : {"touch", "copy"}) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(vt::write_file(path, vt::pid_text(p.pid())));
        vt::HelperRun run;
        run.args = {"signal", path, std::to_string(SIGTERM)};
        run.env["HELPER_RECHECK"] = kind;
        auto r = vt::run_helper(run);
        ASSERT_TRUE(r.exited_ok()) << vt::describe(r.status);
        EXPECT_EQ(r.output, "signal=-1 errno=" + std::to_string(EAGAIN) + " pid=0\n");
        EXPECT_FALSE(pending(p.pid(), SIGTERM));
    }
}

TEST_F(PidfileSignalPath, WithoutProcTheLockAloneTells)
{
    // Where the system shows neither holders nor start times, a held file
    // names its holder, and a file nobody holds cannot be told from one
    // whose ID another process took.
    if (!vt::is_root())
        GTEST_SKIP() << "needs root: /proc unmounted in a mount namespace of its own";
    TempDir dir;
    const std::string held = dir / "held.pid", written = dir / "written.pid",
                      stale = dir / "stale.pid";
    Process h = holder(held);
    Process w([&] { return vt::write_file(written, vt::pid_text(getpid())) ? 0 : 125; });
    // Held by one process, naming another that has ended.
    Process gone = idle();
    const pid_t dead = gone.pid();
    gone.end(SIGKILL);
    Process s = holder(stale);
    ASSERT_TRUE(h.ok() && w.ok() && s.ok());
    ASSERT_TRUE(vt::write_file(stale, vt::pid_text(dead)));
    for (const Pins pins : {Pins::pidfd, Pins::none}) {
        SCOPED_TRACE(pins_name(pins));
        auto r = vt::run_child([&] {
            if (vt::private_mounts() != 0 || umount2("/proc", MNT_DETACH) != 0 || pin_as(pins) != 0)
                return 125;
            std::printf("%s, %s, %s, %s", check(held, 0).c_str(), check(written, 0).c_str(),
                        check(dir / "none.pid", 0).c_str(), check(stale, 0).c_str());
            return 0;
        });
        ASSERT_TRUE(r.exited_ok()) << vt::describe(r.status);
        EXPECT_EQ(r.output, "running " + std::to_string(h.pid()) + ", ENOTSUP 0, ESRCH 0, ESRCH " +
                                std::to_string(dead));
    }
}

// ---- An ID given to another process, in a new PID namespace

enum class Kind { handle, writer, kept_by_worker };

struct ReuseCase {
    const char *what;
    Kind kind;
};

void PrintTo(const ReuseCase &c, std::ostream *os)
{
    *os << c.what;
}

class PidfileSignalReuse : public ::testing::TestWithParam<std::tuple<ReuseCase, Pins>> {
  protected:
    void SetUp() override
    {
        // Under an emulator the processes, their /proc records, pidfds and
        // seccomp filters are the emulator's, not as the kernel gives them.
        if (vt::unavailable("status"))
            GTEST_SKIP() << "unavailable here: the status check's view of processes (an emulator)";
    }
};

// In the namespace's first process: sets the ID the next process gets.
bool next_pid(pid_t pid)
{
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << pid - 1;
    last.close();
    return last.good();
}

TEST_P(PidfileSignalReuse, AKilledHoldersIdGivenToAnotherIsNeitherSignalledNorToldToAStarter)
{
    if (!vt::is_root())
        GTEST_SKIP() << "needs root: a new PID namespace whose next ID can be set";
    const ReuseCase &c = std::get<0>(GetParam());
    const Pins pins = std::get<1>(GetParam());
    TempDir dir;
    const std::string path = dir / "svc.pid";
    auto r = vt::run_child([&] {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
            return 125;
        fflush(nullptr);
        const pid_t init = fork();
        if (init != 0) {
            int status;
            waitpid(init, &status, 0);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
        }
        // The namespace's first process, with a /proc of its own.
        if (vt::private_mounts() != 0 || mount("proc", "/proc", "proc", 0, nullptr) != 0) {
            std::printf("no /proc: %s", std::strerror(errno));
            _exit(0);
        }
        setenv("VORN_PIDFILE_DIR", (dir.path() + "/").c_str(), 1);
        Process worker;
        int worker_pid[2];
        if (pipe2(worker_pid, O_CLOEXEC) != 0)
            _exit(125);
        Process killed([&] {
            if (c.kind == Kind::writer)
                return ov_pid_file_write("svc") != nullptr ? 0 : 125;
            ov_pidfh *fh = ov_pidfh_open("svc", nullptr);
            if (fh == nullptr || ov_pidfh_write(fh) != 0)
                return 125;
            if (c.kind == Kind::kept_by_worker) {
                // A worker that keeps the handle's descriptor, and its lock.
                const pid_t w = fork();
                if (w == 0) {
                    for (;;)
                        pause();
                }
                if (write(worker_pid[1], &w, sizeof w) != sizeof w)
                    return 125;
            }
            return 0;
        });
        pid_t w = 0;
        if (c.kind == Kind::kept_by_worker && read(worker_pid[0], &w, sizeof w) != sizeof w)
            _exit(125);
        // An ID goes to another process later than the manual page's
        // twentieth of a second after the write: here, a tenth.
        const struct timespec later = {0, 100000000};
        nanosleep(&later, nullptr);
        const pid_t id = killed.pid();
        killed.end(SIGKILL);
        if (!next_pid(id)) {
            std::printf("ns_last_pid cannot be set: %s", std::strerror(errno));
            kill(w, SIGKILL);
            _exit(0);
        }
        Process other = idle();
        // The ID is another process's now: what a plain kill would reach.
        std::printf("%s; ", other.pid() == id && kill(id, 0) == 0 ? "taken" : "not taken");
        if (pin_as(pins) != 0)
            _exit(125);
        const std::string status = check(path, 0);
        const std::string stop = check(path, SIGTERM);
        // A new starter that has taken the lock and not yet emptied the
        // file (unless the worker still holds it), and a second starter,
        // who loses.
        const int held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (held < 0)
            _exit(125);
        (void)flock(held, LOCK_EX | LOCK_NB);
        const auto starter = vt::run_child([] {
            pid_t told = -1;
            ov_pidfh *fh = ov_pidfh_open("svc", &told);
            std::printf("%s %ld", fh == nullptr && errno == EEXIST ? "EEXIST" : "not refused",
                        static_cast<long>(told));
            return 0;
        });
        std::printf("status %s; stop %s; other %s; starter told %s", status.c_str(), stop.c_str(),
                    pending(other.pid(), SIGTERM) ? "signalled" : "untouched",
                    starter.output.c_str());
        if (w > 0)
            kill(w, SIGKILL);
        std::fflush(stdout);
        _exit(0);
    });
    ASSERT_TRUE(r.exited_ok()) << vt::describe(r.status) << ": " << r.output;
    if (r.output.compare(0, 7, "no /proc") == 0 || r.output.compare(0, 11, "ns_last_pid") == 0)
        GTEST_SKIP() << r.output;
    // Its ID, as the file names it, and as the namespace numbers it.
    EXPECT_EQ(r.output.substr(0, 7), "taken; ") << r.output;
    const std::string id = r.output.substr(r.output.find("ESRCH ") + 6);
    const std::string n = id.substr(0, id.find(';'));
    EXPECT_EQ(r.output, "taken; status ESRCH " + n + "; stop ESRCH " + n +
                            "; other untouched; starter told EEXIST 0");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PidfileSignalReuse,
    ::testing::Combine(::testing::Values(ReuseCase{"a_handle", Kind::handle},
                                         ReuseCase{"a_writers_file", Kind::writer},
                                         ReuseCase{"a_handle_a_worker_keeps_locked",
                                                   Kind::kept_by_worker}),
                       all_pins),
    [](const ::testing::TestParamInfo<std::tuple<ReuseCase, Pins>> &info) {
        return std::string(std::get<0>(info.param).what) + "_" + pins_name(std::get<1>(info.param));
    });

// ---- Beside a starter

TEST_F(PidfileSignalPath, AStarterIsNeverRefusedBecauseOfAStatusCheck)
{
    // Checkers look at the file without pause while one starter takes it,
    // writes, and lets it go (removed, or closed and left for the next
    // start to find), again and again: nothing else holds it, so no start
    // may find it held.
    TempDir dir;
    const std::string path = dir / "svc.pid";
    constexpr int checkers = 3;
    constexpr int starts = 2000;
    int stop[2];
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
    std::vector<pid_t> looking;
    for (int i = 0; i < checkers; ++i) {
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            close(stop[1]);
            struct pollfd p = {stop[0], POLLIN, 0};
            long checks = 0;
            while (poll(&p, 1, 0) == 0) {
                (void)ov_pidfile_signal_path(path.c_str(), 0, nullptr);
                ++checks;
            }
            VT_FLUSH_COVERAGE();
            _exit(checks > 0 ? 0 : 1);
        }
        looking.push_back(pid);
    }
    close(stop[0]);
    int refused = 0, failed = 0, running = 0;
    for (int i = 0; i < starts; ++i) {
        pid_t other = -1;
        ov_pidfh *fh = ov_pidfh_open_path(path.c_str(), 0644, &other);
        if (fh == nullptr) {
            ++(errno == EEXIST ? refused : failed);
            continue;
        }
        if (ov_pidfh_write(fh) != 0)
            ++failed;
        if (ov_pidfile_signal_path(path.c_str(), 0, nullptr) == 0)
            ++running;
        if ((i % 2 == 0 ? ov_pidfh_remove(fh) : ov_pidfh_close(fh)) != 0)
            ++failed;
    }
    close(stop[1]);
    for (pid_t pid : looking) {
        int status;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << vt::describe(status);
    }
    EXPECT_EQ(refused, 0) << "starts refused as if the file were held";
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(running, starts) << "the starter's own check did not find it running";
}

} // namespace
