// SPDX-License-Identifier: MIT
// The program's process on Linux, macOS and the BSDs: every setting of it
// that a row asks for, applied between fork and exec (signals, session,
// folder, user, resource limits, system call filter), and the tree of
// processes that it leads, watched and ended.
#include "posix.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <vector>
#if defined(INTRO_HAVE_SECCOMP)
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#endif
#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/syscall.h>
#elif defined(__FreeBSD__)
#include <sys/procctl.h>
#endif

namespace driver {

Stopper stopper(Stop stop)
{
    switch (stop) {
    case Stop::terminate:
        return {"SIGTERM", SIGTERM, 0};
    case Stop::interrupt:
        return {"SIGINT", SIGINT, 0};
    case Stop::hang_up:
        return {"SIGHUP", SIGHUP, 0};
    case Stop::none:
        break;
    }
    return {"nothing", 0, 0};
}

std::vector<Stopper> ignored(Ignore ignore)
{
    switch (ignore) {
    case Ignore::hang_up:
        return {{"SIGHUP", SIGHUP, 0}};
    case Ignore::interrupt:
        return {{"SIGINT", SIGINT, 0}, {"SIGQUIT", SIGQUIT, 0}};
    case Ignore::none:
        break;
    }
    return {};
}

int reap_child(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            failed_call("waitpid");
    return status;
}

long open_max()
{
    long n = sysconf(_SC_OPEN_MAX);
    return n > 0 ? n : 65536;
}

namespace {

// Above every system's highest signal number, realtime signals included;
// sigaction fails harmlessly for the numbers that are none.
constexpr int signals = 128;

// The limits of a sandbox that runs programs for others, as an online
// judge or a build sandbox sets them: a handful of descriptors, 64 MiB of
// address space, 2 s of processor time (SIGXCPU, then a second later
// SIGKILL), 1 MiB files and no core dump.
struct Limit {
    int resource;
    rlim_t soft;
    rlim_t hard;
};
#if defined(RLIMIT_AS)
constexpr int address_space = RLIMIT_AS;
#else
constexpr int address_space = RLIMIT_DATA; // OpenBSD limits no more than this
#endif
const Limit sandbox_limits[] = {{RLIMIT_NOFILE, 8, 8},
                                {address_space, rlim_t{64} << 20, rlim_t{64} << 20},
                                {RLIMIT_CPU, 2, 3},
                                {RLIMIT_FSIZE, rlim_t{1} << 20, rlim_t{1} << 20},
                                {RLIMIT_CORE, 0, 0}};
// Puts this process under the sandbox's limits, between fork and exec too;
// false where the system refuses.
bool enter_limits()
{
    return std::all_of(std::begin(sandbox_limits), std::end(sandbox_limits), [](const Limit &each) {
        rlimit value{each.soft, each.hard};
        return setrlimit(each.resource, &value) == 0;
    });
}

// Lets files of this process grow to BYTES at the most, where that is not
// 0, between fork and exec too; false where the system refuses.
bool enter_file_limit(int bytes)
{
    rlimit value{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    return bytes == 0 || setrlimit(RLIMIT_FSIZE, &value) == 0;
}

// Puts this process under FILTER, where it is not empty, between fork and
// exec too; false where the system refuses.
bool enter_filter(const std::vector<char> &filter)
{
#if defined(INTRO_HAVE_SECCOMP)
    return filter.empty() || enter_seccomp(filter, false) == 0;
#else
    return filter.empty();
#endif
}

// Makes this process UID and GID with no other group, between fork and
// exec too; gives the call that the system refused, or null.
const char *become(uid_t uid, gid_t gid)
{
    if (setgroups(0, nullptr) != 0)
        return "setgroups";
    if (setgid(gid) != 0)
        return "setgid";
    return setuid(uid) != 0 ? "setuid" : nullptr;
}

} // namespace

bool tell(int channel, const Report &report, int fd)
{
    iovec part{const_cast<Report *>(&report), sizeof report};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char room[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        message.msg_control = room;
        message.msg_controllen = sizeof room;
        cmsghdr *handed = CMSG_FIRSTHDR(&message);
        handed->cmsg_level = SOL_SOCKET;
        handed->cmsg_type = SCM_RIGHTS;
        handed->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(handed), &fd, sizeof fd);
    }
    // sendmsg on this channel is the one call that the audit lets through
    // unasked, as the driver has no listener to ask until it has gone.
    return sendmsg(channel, &message, 0) == static_cast<ssize_t>(sizeof report);
}

std::size_t hear(int channel, Report &said, int &fd)
{
    std::size_t got = 0;
    while (got < sizeof said) {
        iovec part{reinterpret_cast<char *>(&said) + got, sizeof said - got};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char room[CMSG_SPACE(sizeof(int))] = {};
        message.msg_control = room;
        message.msg_controllen = sizeof room;
        ssize_t n = recvmsg(channel, &message, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
                std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        got += static_cast<std::size_t>(n);
    }
    if (fd >= 0)
        private_fd(fd);
    return got;
}

namespace {

// In the child: tells the driver through CHANNEL that the call STEP
// failed, and ends.  Async-signal-safe.
[[noreturn]] void failed_step(int channel, const char *step)
{
    Report report{Report::Kind::failed, errno, {}};
    for (std::size_t i = 0; step[i] != '\0' && i + 1 < sizeof report.step; ++i)
        report.step[i] = step[i];
    // Where even this cannot be said, the driver sees the channel close
    // unsaid, as at exec, and the exit status is all that is left.
    tell(channel, report);
    _exit(127);
}

// Waits until the child PID that holds the other end of REPORT has reached
// exec, which closes it; ends the driver, as broken, where the child says
// instead that a step failed.  What else the child says on the way, the
// audit of its calls takes (audit.cpp).
void await_exec(pid_t pid, int report, Setup &s)
{
    for (;;) {
        int fd = -1;
        Report said{};
        std::size_t got = hear(report, said, fd);
        if (got == 0)
            break;
        if (got == sizeof said && said.kind == Report::Kind::listener) {
            audit_listen(s, fd);
            continue;
        }
        if (fd >= 0)
            close(fd);
        if (got == sizeof said && said.kind == Report::Kind::unaudited) {
            audit_unavailable(s, said.error);
            continue;
        }
        close(report);
        reap_child(pid);
        said.step[sizeof said.step - 1] = '\0';
        broken("could not start " + s.command.program + ": " +
               (got == sizeof said ? std::string(said.step) + ": " + std::strerror(said.error)
                                   : std::string("the report of a failed step was cut short")));
    }
    close(report);
}

} // namespace

// Async-signal-safe calls only.  The program leads a session and process group of its own, handles
// every signal by default as an interactive shell starts it, and holds no descriptor but the
// standard three; it enters its folder while it may, then becomes its user.
[[noreturn]] void become_program(const Setup &s, const int (&from)[3], int report)
{
    const Case &row = *s.process.row;
    setsid();
    if (s.terminal.slave >= 0 && !row.uncontrolled)
        ioctl(s.terminal.slave, TIOCSCTTY, 0);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int sig = 1; sig < signals; ++sig)
        sigaction(sig, &action, nullptr); // fails harmlessly for KILL, STOP and the reserved
    action.sa_handler = SIG_IGN;
    for (int sig : s.process.ignored)
        sigaction(sig, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // None of these, nor the channel, is 0, 1 or 2, which are open in this
    // driver.
    for (int fd = 0; fd < 3; ++fd) {
        if (from[fd] < 0)
            close(fd);
        else if (dup2(from[fd], fd) < 0)
            failed_step(report, "dup2");
    }
    if (dup2(report, report_fd) < 0 || fcntl(report_fd, F_SETFD, FD_CLOEXEC) < 0)
        failed_step(report, "dup2");
    const Folder &folder = s.folder;
    if (!folder.path.empty() && chdir(folder.path.c_str()) != 0)
        failed_step(report_fd, "chdir");
    if (folder.removed && rmdir(folder.path.c_str()) != 0)
        failed_step(report_fd, "rmdir");
    if (folder.other_user)
        if (const char *refused = become(folder.uid, folder.gid))
            failed_step(report_fd, refused);
#ifdef INTRO_HAVE_CLOSEFROM
    closefrom(report_fd + 1);
#else
    for (long fd = report_fd + 1; fd < s.process.open_max; ++fd)
        close(static_cast<int>(fd));
#endif
    if (row.background) {
        // This process stays in front, as a shell that runs a job behind
        // it, and ends as the program ends.
        pid_t program = fork();
        if (program < 0)
            failed_step(report_fd, "fork");
        if (program > 0) {
            close(report_fd);
            int status = 0;
            while (waitpid(program, &status, 0) < 0)
                if (errno != EINTR)
                    _exit(126);
            if (WIFSIGNALED(status))
                kill(getpid(), WTERMSIG(status));
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
        }
        setpgid(0, 0);
    }
    // Last, so that nothing above is what the limits and the filter judge.
    if ((row.limited && !enter_limits()) || !enter_file_limit(row.cut))
        failed_step(report_fd, "setrlimit");
    if (!enter_filter(s.process.filter))
        failed_step(report_fd, "prctl");
    enter_audit(s, report_fd);
    execve(s.command.program.c_str(), s.command.argv.data(), s.command.envp.data());
    failed_step(report_fd, "execve");
}

// Linux and FreeBSD can, so that a process that the program leaves behind
// is seen and ended even if it has left the program's process group.
void adopt_orphans()
{
#if defined(__linux__)
    prctl(PR_SET_CHILD_SUBREAPER, 1);
#elif defined(__FreeBSD__)
    procctl(P_PID, getpid(), PROC_REAP_ACQUIRE, nullptr);
#endif
}

namespace {

#if defined(__linux__)
// This driver's children, found in /proc.
std::vector<pid_t> children()
{
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (const dirent *entry = readdir(proc)) {
        char *end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        // The parent follows the state, after the command's name in parentheses.
        std::size_t name_end = line.rfind(')');
        if (name_end == std::string::npos)
            continue; // ended meanwhile
        std::istringstream fields(line.substr(name_end + 1));
        char state = 0;
        long parent = 0;
        if (fields >> state >> parent && parent == getpid())
            found.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return found;
}
#endif

} // namespace

void Tree::end_other()
{
    if (other_ > 0)
        kill(other_, SIGKILL);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(scaled(10));
    while (other_ > 0 && !other_ended_) {
        if (std::chrono::steady_clock::now() > give_up)
            broken("cannot end the other copy of the program");
        nap(1);
        reap();
    }
}

bool Tree::ended(int &status)
{
    reap();
    status = status_;
    return ended_;
}

bool Tree::others_left()
{
    reap();
    return adopted_ || running();
}

void Tree::kill_all()
{
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(scaled(10));
    do {
        if (!ended_)
            kill(leader_, SIGKILL);
        if (other_ > 0 && !other_ended_)
            kill(other_, SIGKILL);
        kill(-leader_, SIGKILL);
#if defined(__linux__)
        for (pid_t child : children())
            kill(child, SIGKILL);
#elif defined(__FreeBSD__)
        procctl_reaper_kill all{};
        all.rk_sig = SIGKILL;
        procctl(P_PID, getpid(), PROC_REAP_KILL, &all);
#endif
        if (std::chrono::steady_clock::now() > give_up)
            broken("cannot end what the program started");
        nap(5);
        reap();
    } while (!ended_ || running());
}

bool Tree::running() const { return children_ || kill(-leader_, 0) == 0 || errno == EPERM; }

void Tree::reap()
{
    int status = 0;
    pid_t pid = 0;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid == leader_) {
            ended_ = true;
            status_ = status;
        } else if (pid == other_) {
            other_ended_ = true;
        } else {
            // Adopted, so its parent, the program or one of its own, had
            // gone before it was reaped: it outlived the program.
            adopted_ = true;
        }
    }
    if (pid < 0 && errno != ECHILD && errno != EINTR)
        failed_call("waitpid");
    children_ = pid == 0;
}

// As container platforms start a program with, from a number far above
// those that systems hand out.
bool nameless_ids(uid_t &uid, gid_t &gid)
{
    for (unsigned n = 1000680000; n < 1000681000; ++n) {
        if (getpwuid(n) == nullptr && getgrgid(n) == nullptr) {
            uid = n;
            gid = n;
            return true;
        }
    }
    return false;
}

int reach_as(const Setup &s, const std::vector<std::string> &paths)
{
    pid_t pid = checked(fork(), "fork");
    if (pid == 0) {
        if (become(s.folder.uid, s.folder.gid) != nullptr)
            _exit(1);
        for (const std::string &path : paths)
            if (access(path.c_str(), X_OK) != 0)
                _exit(2);
        _exit(0);
    }
    int status = reap_child(pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

namespace {

#if defined(INTRO_HAVE_SECCOMP)
// The calls that Linux gained from 5.3 on, which a filter written before
// them does not name; those that the library or the architecture does not
// know are left out.
// clang-format off
const char *const newer_calls[] = {
    "clone3", "pidfd_open", "openat2", "pidfd_getfd", "faccessat2", "close_range",
    "process_madvise", "epoll_pwait2", "mount_setattr", "landlock_create_ruleset",
    "landlock_add_rule", "landlock_restrict_self", "quotactl_fd", "memfd_secret",
    "process_mrelease", "futex_waitv", "set_mempolicy_home_node", "cachestat", "fchmodat2",
    "map_shadow_stack", "futex_wake", "futex_wait", "futex_requeue", "statmount", "listmount",
    "lsm_get_self_attr", "lsm_set_self_attr", "lsm_list_modules", "mseal", "setxattrat",
    "getxattrat", "listxattrat", "removexattrat", "open_tree_attr", "file_getattr",
    "file_setattr"};
// clang-format on

// The filter that F asks for, as the kernel takes it: every call allowed
// but the newer ones, which fail with EPERM or ENOSYS.
std::vector<char> filter_of(Filter f)
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr)
        broken("seccomp_init failed");
    std::uint32_t answer = SCMP_ACT_ERRNO(f == Filter::refused ? EPERM : ENOSYS);
    for (const char *name : newer_calls) {
        int number = seccomp_syscall_resolve_name(name);
        if (number != __NR_SCMP_ERROR)
            seccomp_rule_add(filter, answer, number, 0);
    }
    return kernel_form(filter);
}
#endif

} // namespace

#if defined(INTRO_HAVE_SECCOMP)
int enter_seccomp(const std::vector<char> &filter, bool listener)
{
    sock_fprog program{};
    program.len = static_cast<unsigned short>(filter.size() / sizeof(sock_filter));
    // The kernel only reads them.
    program.filter = reinterpret_cast<sock_filter *>(const_cast<char *>(filter.data()));
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
#if defined(SECCOMP_FILTER_FLAG_NEW_LISTENER)
    if (listener)
        return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                        SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
#endif
    return listener ? -1 : prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
}

std::vector<char> kernel_form(void *filter)
{
    int ends[2] = {-1, -1};
    make_pipe(ends);
    int exported = seccomp_export_bpf(filter, ends[1]);
    close(ends[1]);
    seccomp_release(filter);
    if (exported < 0)
        broken("seccomp_export_bpf failed: " + std::string(std::strerror(-exported)));
    std::vector<char> program;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = read(ends[0], chunk, sizeof chunk)) > 0)
        program.insert(program.end(), chunk, chunk + n);
    close(ends[0]);
    return program;
}
#endif

void set_up_process(const Case &c, Setup &s)
{
    Process &p = s.process;
    p.row = &c;
    p.open_max = open_max();
    // What its starter ignores; and it meets a reader that has gone, or a
    // file that can grow no more, as a failed write, where the row asks for
    // that.
    for (const Stopper &each : ignored(c.ignore))
        p.ignored.push_back(each.signal);
    if (meaning(c.out).sigpipe_ignored)
        p.ignored.push_back(SIGPIPE);
    if (c.cut > 0)
        p.ignored.push_back(SIGXFSZ);
    if (c.filter == Filter::none)
        return;
#if defined(INTRO_HAVE_SECCOMP)
    p.filter = filter_of(c.filter);
    pid_t pid = checked(fork(), "fork");
    if (pid == 0)
        _exit(enter_filter(p.filter) ? 0 : errno);
    int status = reap_child(pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        skip(std::string("no system call filter can be set here, as under qemu-user (prctl: ") +
             (WIFEXITED(status) ? std::strerror(WEXITSTATUS(status)) : "the probe was ended") +
             ")");
#endif
}

namespace {

// Starts the program of S with FROM as its descriptors 0, 1 and 2, once
// it has reached exec.
pid_t start_with(Setup &s, const int (&from)[3])
{
    int report[2] = {-1, -1};
    checked(socketpair(AF_UNIX, SOCK_STREAM, 0, report), "socketpair");
    private_fd(report[0]);
    private_fd(report[1]);
    pid_t pid = checked(fork(), "fork");
    if (pid == 0)
        become_program(s, from, report[1]);
    close(report[1]);
    await_exec(pid, report[0], s);
    return pid;
}

} // namespace

pid_t start(Setup &s)
{
    pid_t pid = start_with(s, s.streams.from);
    std::vector<int> given;
    for (int fd : s.streams.from)
        if (fd >= 0 && fd != s.streams.file &&
            std::find(given.begin(), given.end(), fd) == given.end())
            given.push_back(fd);
    for (int fd : given)
        close(fd);
    return pid;
}

void start_waiting_copy(Setup &s)
{
    int ends[2] = {-1, -1};
    make_full_pipe(ends);
    int from[3] = {s.streams.from[0], ends[1], open_private("/dev/null", O_WRONLY)};
    Process &p = s.process;
    // Never judged, so never audited: set up before the program's audit.
    p.other_copy = start_with(s, from);
    close(ends[1]);
    close(from[2]);
    p.other_reader = ends[0];
    int status = 0;
    if (!seen_waiting(p.other_copy, limit()) &&
        waitpid(p.other_copy, &status, WNOHANG) == p.other_copy)
        p.other_copy = -1; // ended, and nothing left to end
}

} // namespace driver
