// SPDX-License-Identifier: MIT
// How the case driver starts a program on Linux, macOS and the BSDs: fork
// and exec, with a pseudo-terminal (openpty) for the terminal case, the way
// a shell starts one.  It reports what the run did (Run) and judges none of
// it: that is verdict.cpp's.  The entry point, main, is here too.
#include "driver.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <grp.h>
#include <iterator>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>
#if defined(INTRO_HAVE_PTY_H)
#include <pty.h>
#elif defined(INTRO_HAVE_UTIL_H)
#include <util.h>
#elif defined(INTRO_HAVE_LIBUTIL_H)
#include <libutil.h>
#endif
#if defined(INTRO_HAVE_SECCOMP)
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#endif
#if defined(__linux__)
#include <sys/prctl.h>
#elif defined(__FreeBSD__)
#include <sys/procctl.h>
#endif
extern char **environ; // NOLINT: the process's environment, as POSIX names it

namespace driver {

const Platform platform{false, SIGPIPE};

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

namespace {

[[noreturn]] void failed_call(const char *what)
{
    broken(std::string(what) + ": " + std::strerror(errno));
}

int checked(int result, const char *what)
{
    if (result < 0)
        failed_call(what);
    return result;
}

// A descriptor that no program started here inherits by accident.
int private_fd(int fd)
{
    checked(fcntl(fd, F_SETFD, FD_CLOEXEC), "fcntl");
    return fd;
}

int open_private(const char *path, int mode) { return private_fd(checked(open(path, mode), path)); }

void make_pipe(int ends[2])
{
    checked(pipe(ends), "pipe");
    private_fd(ends[0]);
    private_fd(ends[1]);
}

void nap(int ms) { poll(nullptr, 0, ms); }

// The wait status of the child PID, once it has ended.
int reap_child(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            failed_call("waitpid");
    return status;
}

// The signal that asked this driver to stop (Ctrl-C, a hang-up, SIGTERM
// from whatever runs the tests), once one has.
volatile std::sig_atomic_t asked_to_stop = 0;

extern "C" void note_stop(int sig) { asked_to_stop = sig; }

// Writes TEXT to FD whole, in one write, as the few bytes that set up a
// case always go.
void write_text(int fd, const char *text)
{
    std::size_t length = std::strlen(text);
    if (write(fd, text, length) != static_cast<ssize_t>(length))
        failed_call("write");
}

// The command's program found the way a shell finds it, on the PATH that
// this driver was given, whatever environment the program itself gets.
std::string find_program(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return name;
}

// One past the highest descriptor that can be open.
long open_max()
{
    long n = sysconf(_SC_OPEN_MAX);
    return n > 0 ? n : 65536;
}

// Above every system's highest signal number, realtime signals included;
// sigaction fails harmlessly for the numbers that are none.
constexpr int signals = 128;

// What the program is started with, set up before fork.
struct Start {
    const char *program = nullptr;
    char **argv = nullptr;
    char **envp = nullptr;
    int from[3] = {-1, -1, -1}; // what becomes its descriptor 0, 1 and 2; -1 leaves one closed
    int terminal = -1;          // its controlling terminal, if any
    bool sigpipe_ignored = false;
    long open_max = 0;
    bool background = false;   // behind a process of this driver's, which waits for it
    const char *dir = nullptr; // its working folder, if not this driver's
    bool dir_removed = false;  // removed once it is the working folder
    // The user and group that it runs as, where it is not this driver's.
    bool other_user = false;
    uid_t uid = 0;
    gid_t gid = 0;
    // The system call filter that it runs under, as instructions for the
    // kernel; none where empty.
    std::vector<char> filter;
    bool limited = false; // under a sandbox's limits
};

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

// Puts this process under FILTER, where it is not empty, between fork and
// exec too; false where the system refuses.
bool enter_filter(const std::vector<char> &filter)
{
#if defined(INTRO_HAVE_SECCOMP)
    if (filter.empty())
        return true;
    sock_fprog program{};
    program.len = static_cast<unsigned short>(filter.size() / sizeof(sock_filter));
    // The kernel only reads them.
    program.filter = reinterpret_cast<sock_filter *>(const_cast<char *>(filter.data()));
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
    return filter.empty();
#endif
}

// Makes this process UID and GID with no other group, between fork and
// exec too; false where the system refuses.
bool become(uid_t uid, gid_t gid)
{
    return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
}

// In the child, between fork and exec: async-signal-safe calls only.  The
// program leads a session and process group of its own, handles every signal
// by default as an interactive shell starts it, and holds no descriptor but
// the standard three; it enters its folder while it may, then becomes its
// user.
[[noreturn]] void become_program(const Start &start)
{
    setsid();
    if (start.terminal >= 0)
        ioctl(start.terminal, TIOCSCTTY, 0);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int sig = 1; sig < signals; ++sig)
        sigaction(sig, &action, nullptr); // fails harmlessly for KILL, STOP and the reserved
    if (start.sigpipe_ignored) {
        action.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // None of these is 0, 1 or 2, which are open in this driver.
    for (int fd = 0; fd < 3; ++fd) {
        if (start.from[fd] < 0)
            close(fd);
        else if (dup2(start.from[fd], fd) < 0)
            _exit(126);
    }
    if (start.dir != nullptr &&
        (chdir(start.dir) != 0 || (start.dir_removed && rmdir(start.dir) != 0)))
        _exit(126);
    if (start.other_user && !become(start.uid, start.gid))
        _exit(126);
#ifdef INTRO_HAVE_CLOSEFROM
    closefrom(3);
#else
    for (long fd = 3; fd < start.open_max; ++fd)
        close(static_cast<int>(fd));
#endif
    if (start.background) {
        // This process stays in front, as a shell that runs a job behind
        // it, and ends as the program ends.
        pid_t program = fork();
        if (program < 0)
            _exit(126);
        if (program > 0) {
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
    if ((start.limited && !enter_limits()) || !enter_filter(start.filter))
        _exit(126);
    execve(start.program, start.argv, start.envp);
    _exit(127);
}

// Makes this driver the parent of every orphan below it, where the system
// can (Linux, FreeBSD), so that a process that the program leaves behind is
// seen and ended even if it has left the program's process group.
void adopt_orphans()
{
#if defined(__linux__)
    prctl(PR_SET_CHILD_SUBREAPER, 1);
#elif defined(__FreeBSD__)
    procctl(P_PID, getpid(), PROC_REAP_ACQUIRE, nullptr);
#endif
}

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

// The program and all it starts: the process group that it leads, and every
// process that this driver has adopted; beside them, where there is one,
// the other copy of the program that a case runs at the same time (OTHER),
// which is none of them.  On systems where a driver cannot
// adopt orphans (macOS, OpenBSD, NetBSD), a process that leaves the group
// and outlives its parent is out of sight, though not a stream it holds.
class Tree {
  public:
    Tree(pid_t leader, pid_t other) : leader_(leader), other_(other) {}

    // Kills the other copy, if any, and waits for it, so that what is left
    // once the program has ended is what the program left.
    void end_other()
    {
        if (other_ > 0)
            kill(other_, SIGKILL);
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (other_ > 0 && !other_ended_) {
            if (std::chrono::steady_clock::now() > give_up)
                broken("cannot end the other copy of the program");
            nap(1);
            reap();
        }
    }

    // Reaps what has ended; true once the program has, with its wait status.
    bool ended(int &status)
    {
        reap();
        status = status_;
        return ended_;
    }

    // Whether any process outlived the program, once it has ended: one is
    // still running, or one was reaped after its parent had gone.
    bool others_left()
    {
        reap();
        return adopted_ || running();
    }

    // Kills every process of the tree, the program too, and waits for them.
    void kill_all()
    {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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

  private:
    // Whether a process other than the program is left.
    [[nodiscard]] bool running() const
    {
        return children_ || kill(-leader_, 0) == 0 || errno == EPERM;
    }

    void reap()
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

    pid_t leader_;
    pid_t other_;
    bool other_ended_ = false;
    bool ended_ = false;
    bool children_ = false; // children of this driver, adopted ones too, still running
    bool adopted_ = false;  // an adopted process has been reaped
    int status_ = 0;
};

#ifdef INTRO_HAVE_OPENPTY
// A terminal's modes and size, as bytes to compare.
std::string terminal_state(int fd)
{
    termios modes{};
    winsize size{};
    checked(tcgetattr(fd, &modes), "tcgetattr");
    checked(ioctl(fd, TIOCGWINSZ, &size), "ioctl TIOCGWINSZ");
    std::string state(reinterpret_cast<const char *>(&modes.c_iflag), sizeof modes.c_iflag);
    for (tcflag_t flags : {modes.c_oflag, modes.c_cflag, modes.c_lflag})
        state.append(reinterpret_cast<const char *>(&flags), sizeof flags);
    state.append(reinterpret_cast<const char *>(modes.c_cc), sizeof modes.c_cc);
    for (unsigned short n : {size.ws_row, size.ws_col})
        state.append(reinterpret_cast<const char *>(&n), sizeof n);
    return state;
}

// Whether the slave side of a terminal can still be read through a
// descriptor of this driver's once the program, which controls the
// terminal, has exited.  Linux leaves it be; the BSDs and macOS revoke
// every descriptor of a terminal when the process that controls it exits,
// so there what the program left in the terminal's input and in its open
// file description cannot be seen.
#if defined(__linux__)
constexpr bool seat_outlives_program = true;
#else
constexpr bool seat_outlives_program = false;
#endif

// What a program leaves of a terminal to whatever runs in it next: the
// modes and size, read through MASTER, and, where SEAT is one, the status
// flags of the open file description that the program shares with the
// shell it was started from.
std::vector<Facet> terminal_facets(int master, int seat)
{
    std::vector<Facet> facets{{"modes or size", terminal_state(master)}};
    if (seat >= 0)
        facets.push_back(
            {"file status flags", std::to_string(checked(fcntl(seat, F_GETFL), "fcntl"))});
    return facets;
}

// Types a line ahead on the terminal whose master side is MASTER, and takes
// the terminal's echo of it, which came before the program and is none of
// its output.
void type_ahead(int master)
{
    write_text(master, typed_ahead);
    std::string echoed;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (echoed.find('\n') == std::string::npos) {
        if (std::chrono::steady_clock::now() > give_up)
            broken("the terminal did not echo the line typed ahead on it");
        pollfd readable{master, POLLIN, 0};
        char chunk[256];
        ssize_t n = 0;
        if (poll(&readable, 1, 100) > 0 && (n = read(master, chunk, sizeof chunk)) > 0)
            echoed.append(chunk, static_cast<std::size_t>(n));
    }
}

// What can still be read at once of the terminal's input through SEAT,
// without changing the open file description's flags.
std::string unread(int seat)
{
    std::string left;
    pollfd readable{seat, POLLIN, 0};
    char chunk[64];
    ssize_t n = 0;
    while (poll(&readable, 1, 0) > 0 && (readable.revents & POLLIN) != 0 &&
           (n = read(seat, chunk, sizeof chunk)) > 0)
        left.append(chunk, static_cast<std::size_t>(n));
    return left;
}
#endif

// A stream that the program writes to and this driver reads, and where it
// keeps each write apart, how many it read.
struct Stream {
    int fd;
    std::string *bytes;
    const char *name;
    int *writes = nullptr;
};

// Waits up to MS milliseconds for output, reads what there is, and says
// whether any stream has not ended yet.
bool read_streams(std::vector<Stream> &streams, int ms)
{
    std::vector<pollfd> watched;
    for (const Stream &s : streams)
        if (s.fd >= 0)
            watched.push_back(pollfd{s.fd, POLLIN, 0});
    if (watched.empty()) {
        nap(ms);
        return false;
    }
    poll(watched.data(), static_cast<nfds_t>(watched.size()), ms);
    bool open = false;
    for (Stream &s : streams) {
        char chunk[4096];
        ssize_t n = 0;
        // A pipe that keeps writes apart gives one of them a read.
        while (s.fd >= 0 && (n = read(s.fd, chunk, sizeof chunk)) > 0) {
            s.bytes->append(chunk, static_cast<std::size_t>(n));
            if (s.writes != nullptr)
                ++*s.writes;
        }
        // The end of a pipe, or a terminal with nobody left on it.
        if (s.fd >= 0 && (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))) {
            close(s.fd);
            s.fd = -1;
        }
        open = open || s.fd >= 0;
    }
    return open;
}

void remove_left_behind();

// Ends this driver's setup of the process: whatever started it, its own
// descriptors 0 to 2 are open, so that none it opens for the program can
// take their numbers; a child that has ended waits to be reaped; a reader
// that has gone is a failed write; and what a run made on disk goes, however
// the driver ends.
void set_up_driver()
{
    for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd)
            failed_call("open /dev/null");
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &action, nullptr);
    action.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &action, nullptr);
    adopt_orphans();
    std::atexit(remove_left_behind);
    // Heeded while a program runs, where there is one to end first.
    action.sa_handler = note_stop;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &action, nullptr);
}

// Where this driver was asked to stop: ends what it started, removes what
// it made, and ends as that signal ends a program.
void stop_if_asked(Tree &tree)
{
    int sig = asked_to_stop;
    if (sig == 0)
        return;
    tree.kill_all();
    remove_left_behind();
    signal(sig, SIG_DFL);
    raise(sig);
}

// The command interpreter's part in Out::shell: it starts the program, given
// after its four words, as a person types "intro > f" and then "intro >> f",
// and records the exit status of each.
const char *const shell_script = "out=$1 statuses=$2; shift 2\n"
                                 "\"$@\" >\"$out\"; echo $? >>\"$statuses\"\n"
                                 "\"$@\" >>\"$out\"; echo $? >>\"$statuses\"\n";

// Where this driver makes its files and folders.
std::string temp_dir()
{
    const char *dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// What this driver has made on disk for the run under way, files and
// folders: each is removed with all it holds once the run has been read,
// or at exit where the driver ends before then (a skip, its own failure).
std::vector<std::string> &left_behind()
{
    static std::vector<std::string> paths;
    return paths;
}

int make_removable(const char *path, const struct stat * /*unused*/, int kind, FTW * /*unused*/)
{
    if (kind == FTW_D)
        chmod(path, 0700);
    return 0;
}

int remove_entry(const char *path, const struct stat * /*unused*/, int /*unused*/, FTW * /*unused*/)
{
    remove(path);
    return 0; // on to the next, whatever this one did
}

void remove_left_behind()
{
    for (const std::string &path : left_behind()) {
        // A folder that the program was not to write can be emptied only
        // once this driver may write it again.
        nftw(path.c_str(), make_removable, 16, FTW_PHYS);
        nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    left_behind().clear();
}

// A new empty file of this driver's, by name.
std::string new_file()
{
    std::string path = temp_dir() + "/intro-case.XXXXXX";
    close(checked(mkstemp(path.data()), "mkstemp"));
    return path;
}

// The same, which the run leaves behind until it is over.
std::string scratch_path()
{
    left_behind().push_back(new_file());
    return left_behind().back();
}

// A file that holds TEXT, opened to append where APPEND, and else to write
// at the end of TEXT.  The program is given the open file description that
// this driver keeps, to see where the program left its offset.
int scratch_file(const char *text, bool append)
{
    std::string path = new_file();
    int fd = checked(open(path.c_str(), O_RDWR | (append ? O_APPEND : 0)), path.c_str());
    unlink(path.c_str());
    write_text(fd, text);
    return private_fd(fd);
}

// Whether a thread of process PID waits in a write to a pipe, as Linux
// shows where each waits; false elsewhere.
bool waiting_in_write(pid_t pid)
{
    bool waiting = false;
#if defined(__linux__)
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *threads = opendir(tasks.c_str());
    if (threads == nullptr)
        return false;
    while (const dirent *entry = readdir(threads)) {
        std::ifstream wchan(tasks + "/" + entry->d_name + "/wchan");
        std::string where;
        // The kernel's function has had other names: newer kernels, such
        // as 6.18, say anon_pipe_write, and those before 5.5 pipe_wait,
        // where readers wait too, but here standard input is no pipe.
        waiting =
            waiting || (std::getline(wchan, where) &&
                        (where.find("pipe_write") != std::string::npos || where == "pipe_wait"));
    }
    closedir(threads);
#else
    static_cast<void>(pid);
#endif
    return waiting;
}

// Fills the pipe whose writing end is FD to the last byte, as another
// writer's output that nobody has read yet fills it, so that a write of
// any size waits; gives what it wrote.
std::string fill(int fd)
{
    int flags = checked(fcntl(fd, F_GETFL), "fcntl");
    checked(fcntl(fd, F_SETFL, flags | O_NONBLOCK), "fcntl");
    std::string text;
    while (text.size() < 4096)
        text += "another writer's line, not read yet\n";
    std::string written;
    for (std::size_t size : {text.size(), std::size_t{1}}) {
        ssize_t n = 0;
        while ((n = write(fd, text.data(), size)) > 0)
            written.append(text, 0, static_cast<std::size_t>(n));
    }
    if (errno != EAGAIN)
        failed_call("write");
    checked(fcntl(fd, F_SETFL, flags), "fcntl");
    return written;
}

// Whether the child PID is seen waiting in a write to a pipe within
// SECONDS; false where it has ended first, which leaves it to be reaped.
bool seen_waiting(pid_t pid, int seconds)
{
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!waiting_in_write(pid)) {
        siginfo_t ended{};
        if (std::chrono::steady_clock::now() > give_up ||
            (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             ended.si_pid == pid))
            return false;
        nap(5);
    }
    return true;
}

// Skips a stalled case unless this driver can see a process wait in its
// write to the full pipe whose writing end is FD: a signal sent before the
// program waits there would say nothing of how it holds up there.
void skip_unless_stall_seen(int fd)
{
    pid_t pid = checked(fork(), "fork");
    if (pid == 0)
        _exit(write(fd, "x", 1) == 1 ? 0 : 1);
    bool seen = seen_waiting(pid, 5);
    kill(pid, SIGKILL);
    reap_child(pid);
    if (!seen)
        skip("this system does not show where a process waits (Linux: /proc/PID/wchan), so "
             "nothing here can tell when the program's write waits");
}

// A pipe, into ENDS, that another writer has filled, whose next write waits;
// gives what filled it.  Skips first where that wait cannot be seen.
std::string make_full_pipe(int ends[2])
{
    make_pipe(ends);
    std::string filler = fill(ends[1]);
    skip_unless_stall_seen(ends[1]);
    return filler;
}

// All that a run is started with, and what this driver keeps of it to read
// or look at while and after the program runs.
struct Setup {
    std::vector<std::string> words;     // the command line
    std::string program;                // where its program is
    std::vector<std::string> variables; // the environment
    std::vector<char *> argv;
    std::vector<char *> envp;
    Start start;
    int file = -1;        // standard output's file: collect reads it into run.out
    int out_reader = -1;  // standard output's pipe or socket: watch reads it into run.out
    bool packets = false; // that pipe keeps writes apart: watch counts them into run.writes
    // What filled that pipe before the program started, which watch takes
    // away from the front of run.out.
    std::string filler;
    // The other copy of the program that runs beside it, and the reading
    // end of its pipe, which nobody reads; -1 where there is none.
    pid_t other_copy = -1;
    int other_reader = -1;
    int err_reader = -1; // standard error's pipe: watch reads it into run.err
    int in_writer = -1;  // holds standard input's pipe open
    // Standard input's pipe, where a line was typed ahead: collect reads
    // what is left into run.typed_left.
    int typed_copy = -1;
    // The terminal's master side: watch reads it into run.out where the
    // terminal is standard output, and else into run.screen.
    int master = -1;
    // Of the master side: look_after_run reads the terminal's state through
    // it into run.terminal_after.
    int terminal_copy = -1;
    // The slave side, held as the shell that the program was started from
    // holds it: look_after_run reads its flags into run.terminal_after and
    // what is left of the line typed ahead into run.typed_left.
    int seat = -1;
    // Standard input's, output's and error's open file description, where
    // it is a pipe, socket or file that whatever started the program shares
    // with it, and its status flags before the run; -1 where it is none:
    // look_after_run compares them into run.flags_changed.
    int shared[3] = {-1, -1, -1};
    int shared_flags[3] = {0, 0, 0};
    // Where the command interpreter sends the program's output, and where
    // it records the exit statuses: collect reads them into run.out and
    // run.statuses.
    std::string shell_out;
    std::string shell_statuses;
    // The folders that Dir asks for: one of this driver's, and in it the
    // program's folder, which leave_folder reads into run.left_in_folder,
    // and, where its user cannot reach the program, a copy of it.
    std::string top;
    std::string folder;
    std::string copy;
};

// Keeps a copy of FD, which the program is given as its standard stream
// NUMBER, to see after the run whether the program left the status flags of
// the open file description that they share as it found them.
void share(Setup &s, int number, int fd)
{
    s.shared[number] = private_fd(checked(dup(fd), "dup"));
    s.shared_flags[number] = checked(fcntl(fd, F_GETFL), "fcntl");
}

// A user and group that no entry of the user database names, as container
// platforms start a program with, from a number far above those that
// systems hand out.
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

// What a process that has become the user of S finds: 0 where it can run
// each of PATHS, 1 where it cannot become that user (or ended otherwise),
// and 2 where it cannot reach one of them.
int reach_as(const Setup &s, const std::vector<std::string> &paths)
{
    pid_t pid = checked(fork(), "fork");
    if (pid == 0) {
        if (!become(s.start.uid, s.start.gid))
            _exit(1);
        for (const std::string &path : paths)
            if (access(path.c_str(), X_OK) != 0)
                _exit(2);
        _exit(0);
    }
    int status = reap_child(pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// A copy of the program at PATH in a folder of its own below TOP, which
// every user can run.
std::string copy_program(const std::string &path, const std::string &top)
{
    std::string bin = top + "/bin";
    checked(mkdir(bin.c_str(), 0755), bin.c_str());
    checked(chmod(bin.c_str(), 0755), bin.c_str());
    std::string copy = bin + "/" + path.substr(path.rfind('/') + 1);
    std::string bytes = read_file(path);
    int fd =
        checked(open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755), copy.c_str());
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        fchmod(fd, 0755) != 0 || close(fd) != 0)
        failed_call(copy.c_str());
    return copy;
}

// The folder that case C runs the program in, where it names one, in a
// folder of this driver's own: a new one, its working folder and HOME,
// that it cannot write, or that it can; or one that the program's process
// removes once it has entered it.  Where the tests run as root, a folder
// that cannot be written goes with a user of no name, who is given a copy
// of the program where the build cannot be reached (a clone in a private
// folder).  COMMAND's first word starts it and its last is the program.
void set_up_folder(const Case &c, std::vector<std::string> &command, Setup &s)
{
    if (c.dir == Dir::inherited)
        return;
    // Paths from here mean nothing from there.
    command.front() = find_program(command.front());
    command.back() = find_program(command.back());
    std::string here(4096, '\0');
    if (getcwd(here.data(), here.size()) == nullptr)
        failed_call("getcwd");
    here.resize(std::strlen(here.c_str()));
    here += '/';
    for (std::string &word : command)
        if (word.find('/') != std::string::npos && word.front() != '/' &&
            access(word.c_str(), F_OK) == 0)
            word.insert(0, here);
    bool nameless = c.dir == Dir::unwritable && geteuid() == 0;
    if (nameless) {
        if (!nameless_ids(s.start.uid, s.start.gid))
            skip("every user and group from 1000680000 to 1000680999 has a name here");
        s.start.other_user = true;
        if (reach_as(s, {}) != 0)
            skip("this system does not let root become a user with no name (" +
                 std::to_string(s.start.uid) + ")");
    }
    s.top = temp_dir() + "/intro-case.XXXXXX";
    if (mkdtemp(s.top.data()) == nullptr)
        failed_call("mkdtemp");
    left_behind().push_back(s.top);
    checked(chmod(s.top.c_str(), 0755), s.top.c_str());
    s.folder = s.top + (c.dir == Dir::removed ? "/removed" : "/home");
    checked(mkdir(s.folder.c_str(), 0755), s.folder.c_str());
    if (c.dir == Dir::unwritable)
        checked(chmod(s.folder.c_str(), 0555), s.folder.c_str());
    s.start.dir = s.folder.c_str();
    s.start.dir_removed = c.dir == Dir::removed;
    if (!nameless)
        return;
    // It enters its folder as root, so only the program has to be within
    // its reach.
    std::string &program = command.back();
    if (reach_as(s, {program}) != 0) {
        s.copy = copy_program(program, s.top);
        program = s.copy;
        if (reach_as(s, {program}) != 0)
            skip("a user with no name can reach neither the program nor " + s.top + " here");
    }
}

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

// The system call filter that case C runs the program under, where it
// names one, once a process of this driver's has been seen to enter it.
void set_up_filter(const Case &c, Setup &s)
{
    if (c.filter == Filter::none)
        return;
#if defined(INTRO_HAVE_SECCOMP)
    s.start.filter = filter_of(c.filter);
    pid_t pid = checked(fork(), "fork");
    if (pid == 0)
        _exit(enter_filter(s.start.filter) ? 0 : errno);
    int status = reap_child(pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        skip(std::string("no system call filter can be set here, as under qemu-user (prctl: ") +
             (WIFEXITED(status) ? std::strerror(WEXITSTATUS(status)) : "the probe was ended") +
             ")");
#elif defined(__linux__)
    static_cast<void>(s);
    skip("the driver was built without libseccomp for the system that it runs on (Debian: "
         "libseccomp-dev of that architecture)");
#else
    static_cast<void>(s);
    skip("no system call filter of Linux's kind on this system");
#endif
}

void set_up_command(const Case &c, const std::vector<std::string> &command,
                    const std::vector<std::string> &args, Setup &s)
{
    if (c.out == Out::shell) {
        s.shell_out = scratch_path();
        s.shell_statuses = scratch_path();
        s.words = {"/bin/sh", "-c", shell_script, "sh", s.shell_out, s.shell_statuses};
    }
    s.words.insert(s.words.end(), command.begin(), command.end());
    s.words.insert(s.words.end(), args.begin(), args.end());
    std::transform(s.words.begin(), s.words.end(), std::back_inserter(s.argv),
                   [](std::string &word) { return word.data(); });
    s.argv.push_back(nullptr);
    s.program = c.out == Out::shell ? s.words[0] : find_program(s.words[0]);
    s.start.program = s.program.c_str();
    s.start.argv = s.argv.data();

    if (c.env != Env::empty)
        for (char **variable = environ; *variable != nullptr; ++variable)
            s.variables.emplace_back(*variable);
    for (const Variable &change : changed_variables(c, s.folder)) {
        std::string prefix = std::string(change.name) + '=';
        auto named = [&](const std::string &v) { return v.compare(0, prefix.size(), prefix) == 0; };
        s.variables.erase(std::remove_if(s.variables.begin(), s.variables.end(), named),
                          s.variables.end());
        if (change.value != nullptr)
            s.variables.push_back(prefix + change.value);
    }
    std::transform(s.variables.begin(), s.variables.end(), std::back_inserter(s.envp),
                   [](std::string &variable) { return variable.data(); });
    s.envp.push_back(nullptr);
    s.start.envp = s.envp.data();
    // The program meets a reader that has gone as a failed write, where the
    // case asks for that.
    s.start.sigpipe_ignored = c.out == Out::broken;
    s.start.background = c.background;
    s.start.limited = c.limited;
    s.start.open_max = open_max();
}

// A terminal, which is the program's controlling terminal, for the cases
// that run it in one.
void set_up_terminal(const Case &c, Setup &s, Run &run)
{
#ifdef INTRO_HAVE_OPENPTY
    winsize size{};
    size.ws_row = c.unsized ? 0 : 25;
    size.ws_col = c.unsized ? 0 : 80;
    int slave = -1;
    if (openpty(&s.master, &slave, nullptr, nullptr, &size) < 0) {
        // No pseudo-terminal device, as in a build chroot without devpts,
        // or none for this user.
        if (errno == ENOENT || errno == ENODEV || errno == ENXIO || errno == EACCES ||
            errno == EPERM)
            skip(std::string("no pseudo-terminal can be opened here (openpty: ") +
                 std::strerror(errno) + ")");
        failed_call("openpty");
    }
    private_fd(s.master);
    s.start.terminal = private_fd(slave);
    // Line feeds go out as CR LF, as on every interactive terminal.
    termios modes{};
    checked(tcgetattr(slave, &modes), "tcgetattr");
    modes.c_oflag |= OPOST | ONLCR;
    checked(tcsetattr(slave, TCSANOW, &modes), "tcsetattr");
    // A terminal of the program's own ends with it: nothing is left there
    // for anyone else.
    if (!c.alone) {
        s.terminal_copy = private_fd(checked(dup(s.master), "dup"));
        if (seat_outlives_program) {
            s.seat = private_fd(checked(dup(slave), "dup"));
            type_ahead(s.master);
            run.typed = true;
        }
        run.terminal_before = terminal_facets(s.terminal_copy, s.seat);
    }
    // Its standard input, and standard output or error, whichever is not
    // redirected; a command interpreter writes its own to it.
    s.start.from[0] = slave;
    if (c.out == Out::terminal || c.out == Out::shell)
        s.start.from[1] = slave;
    if (c.in == In::terminal)
        s.start.from[2] = slave;
#else
    static_cast<void>(c);
    static_cast<void>(s);
    static_cast<void>(run);
    skip("no pseudo-terminals (openpty) on this system");
#endif
}

void set_up_output(const Case &c, const std::string &full_device, Setup &s)
{
    int pipe_ends[2] = {-1, -1};
    switch (c.out) {
    case Out::file:
    case Out::appended:
    case Out::after_text:
        s.file = scratch_file(c.out == Out::file ? "" : earlier_text, c.out == Out::appended);
        s.start.from[1] = s.file;
        share(s, 1, s.file);
        break;
    case Out::pipe:
    case Out::broken:
    case Out::severed:
        make_pipe(pipe_ends);
        s.start.from[1] = pipe_ends[1];
        share(s, 1, pipe_ends[1]);
        if (c.out == Out::pipe)
            s.out_reader = pipe_ends[0];
        else
            close(pipe_ends[0]);
        break;
    case Out::socket:
        checked(socketpair(AF_UNIX, SOCK_STREAM, 0, pipe_ends), "socketpair");
        if (c.in != In::socket)
            checked(shutdown(pipe_ends[1], SHUT_RD), "shutdown");
        s.out_reader = private_fd(pipe_ends[0]);
        s.start.from[1] = private_fd(pipe_ends[1]);
        share(s, 1, pipe_ends[1]);
        break;
    case Out::packets:
#if defined(__linux__)
        if (pipe2(pipe_ends, O_DIRECT | O_CLOEXEC) < 0) {
            if (errno == EINVAL)
                skip("this kernel has no pipe that keeps each write apart (pipe2 with O_DIRECT, "
                     "Linux 3.4)");
            failed_call("pipe2");
        }
        s.start.from[1] = pipe_ends[1];
        share(s, 1, pipe_ends[1]);
        s.out_reader = pipe_ends[0];
        s.packets = true;
        break;
#else
        skip("no pipe here keeps each write apart (Linux's pipe2 with O_DIRECT does); the "
             "program's own buffer holds the block, which leaves in one write when the buffer "
             "is flushed at exit, no larger than the atomic size of any POSIX pipe (512 bytes)");
#endif
    case Out::stalled:
        s.filler = make_full_pipe(pipe_ends);
        s.start.from[1] = pipe_ends[1];
        share(s, 1, pipe_ends[1]);
        s.out_reader = pipe_ends[0];
        break;
    case Out::null:
        s.start.from[1] = open_private("/dev/null", O_WRONLY);
        break;
    case Out::full:
        if (full_device.empty())
            skip("no full device on this system");
        s.start.from[1] = open(full_device.c_str(), O_WRONLY | O_CLOEXEC);
        if (s.start.from[1] < 0 && errno == ENOENT)
            skip("no full device here: " + full_device + " is missing");
        checked(s.start.from[1], full_device.c_str());
        break;
    case Out::closed:
    case Out::terminal: // set_up_terminal's
    case Out::shell:
        break;
    }
}

void set_up_input(const Case &c, Setup &s, Run &run)
{
    int pipe_ends[2] = {-1, -1};
    switch (c.in) {
    case In::null:
        if (c.out != Out::terminal)
            s.start.from[0] = open_private("/dev/null", O_RDONLY);
        break;
    case In::silent:
    case In::typed:
        make_pipe(pipe_ends);
        s.start.from[0] = pipe_ends[0];
        s.in_writer = pipe_ends[1];
        share(s, 0, pipe_ends[0]);
        if (c.in == In::typed) {
            write_text(s.in_writer, typed_ahead);
            s.typed_copy = private_fd(checked(dup(pipe_ends[0]), "dup"));
            run.typed = true;
        }
        break;
    case In::socket: // set_up_output's, which is set up first
        // One open file description, whose flags standard output's check
        // judges.
        s.start.from[0] = s.start.from[1];
        break;
    case In::closed:
    case In::terminal: // set_up_terminal's
        break;
    }
}

// Standard error, a pipe of its own unless the program runs at a prompt or
// is to have none.
void set_up_error(const Case &c, Setup &s)
{
    if (c.in == In::terminal || c.err == Err::closed)
        return;
    int pipe_ends[2] = {-1, -1};
    make_pipe(pipe_ends);
    s.start.from[2] = pipe_ends[1];
    s.err_reader = pipe_ends[0];
    share(s, 2, pipe_ends[1]);
}

// Starts the program, and closes what it was given here but the file and
// the terminal that this driver still looks at.
pid_t start(const Setup &s)
{
    pid_t pid = checked(fork(), "fork");
    if (pid == 0)
        become_program(s.start);
    std::vector<int> given;
    for (int fd : s.start.from)
        if (fd >= 0 && fd != s.file && std::find(given.begin(), given.end(), fd) == given.end())
            given.push_back(fd);
    for (int fd : given)
        close(fd);
    return pid;
}

// Starts another copy of the command of S, with the null device for its
// standard error and a pipe that another writer has filled for its output,
// as a copy whose reader is busy; returns once its write is seen waiting
// there, or it has ended, which a copy of a sound program does not.
void start_waiting_copy(Setup &s)
{
    int ends[2] = {-1, -1};
    make_full_pipe(ends);
    Start copy = s.start;
    copy.from[1] = ends[1];
    copy.from[2] = open_private("/dev/null", O_WRONLY);
    s.other_copy = checked(fork(), "fork");
    if (s.other_copy == 0)
        become_program(copy);
    close(ends[1]);
    close(copy.from[2]);
    s.other_reader = ends[0];
    int status = 0;
    if (!seen_waiting(s.other_copy, limit) &&
        waitpid(s.other_copy, &status, WNOHANG) == s.other_copy)
        s.other_copy = -1; // ended, and nothing left to end
}

// What the run left of the terminal, once the program and all it started
// have gone; then lets go of it, so that the terminal ends.
void leave_terminal(Setup &s, Run &run)
{
#ifdef INTRO_HAVE_OPENPTY
    if (s.terminal_copy < 0)
        return;
    run.terminal_after = terminal_facets(s.terminal_copy, s.seat);
    close(s.terminal_copy);
    s.terminal_copy = -1;
    if (s.seat >= 0) {
        run.typed_left = unread(s.seat);
        close(s.seat);
        s.seat = -1;
    }
#else
    static_cast<void>(s);
    static_cast<void>(run);
#endif
}

// What the run left of what it shares with whatever started it, once the
// program and all it started have gone: the terminal, and the flags of each
// stream's open file description.  Then lets go of them, so that each pipe
// and the terminal end.
void look_after_run(Setup &s, Run &run)
{
    leave_terminal(s, run);
    const char *const names[] = {"standard input", "standard output", "standard error"};
    for (int number = 0; number < 3; ++number) {
        int fd = s.shared[number];
        if (fd < 0)
            continue;
        if (run.flags_changed.empty() &&
            checked(fcntl(fd, F_GETFL), "fcntl") != s.shared_flags[number])
            run.flags_changed = names[number];
        close(fd);
        s.shared[number] = -1;
    }
}

// Waits for the program and all it started, reads what they write as it
// comes, and ends what is still running at the time limit; gives the
// program's wait status.
int watch(const Case &c, pid_t pid, Setup &s, Run &run)
{
    std::vector<Stream> streams;
    if (s.master >= 0)
        streams.push_back(
            Stream{s.master, c.out == Out::terminal ? &run.out : &run.screen, "the terminal"});
    if (s.out_reader >= 0) {
        streams.push_back(Stream{s.out_reader, &run.out, "standard output"});
        if (s.packets) {
            run.writes = 0;
            streams.back().writes = &run.writes;
        }
    }
    if (s.err_reader >= 0)
        streams.push_back(Stream{s.err_reader, &run.err, "standard error"});
    for (const Stream &stream : streams)
        checked(fcntl(stream.fd, F_SETFL, O_NONBLOCK), "fcntl");
    // A stalled pipe is drained by nobody while the program runs, unless
    // its reader comes back.
    bool read_late = c.read_after || c.out == Out::stalled;
    bool returns = c.out == Out::stalled && c.stop == Stop::none;

    Tree tree(pid, s.other_copy);
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::seconds(limit);
    auto settled = Clock::time_point::max();
    int wait_status = 0;
    bool ended = false;
    for (;;) {
        stop_if_asked(tree);
        bool open = true;
        if (read_late && !ended)
            nap(10);
        else
            open = read_streams(streams, 10);
        if (!ended && c.stop != Stop::none && !run.stop_sent && waiting_in_write(pid)) {
            // As timeout, a service manager, Ctrl-C or a terminal gone
            // signal the job that they started.
            kill(-pid, stopper(c.stop).signal);
            run.stop_sent = true;
            deadline = Clock::now() + std::chrono::seconds(stop_limit);
        }
        if (!ended && returns && waiting_in_write(pid)) {
            returns = false;
            nap(busy_reader * 1000);
            read_late = c.read_after;
        }
        if (!ended && tree.ended(wait_status)) {
            ended = true;
            tree.end_other();
            if (tree.others_left()) {
                run.outlived = true;
                tree.kill_all();
            }
        } else if (!ended && Clock::now() > deadline) {
            (run.stop_sent ? run.outlived_stop : run.timed_out) = true;
            tree.kill_all();
            tree.ended(wait_status);
            ended = true;
        }
        if (ended && settled == Clock::time_point::max()) {
            settled = Clock::now() + std::chrono::milliseconds(settle_ms);
            look_after_run(s, run);
            continue;
        }
        if (ended && !open)
            break;
        if (Clock::now() > settled) {
            for (const Stream &stream : streams)
                if (stream.fd >= 0 && run.held_open.empty())
                    run.held_open = stream.name;
            break;
        }
    }
    for (const Stream &stream : streams)
        if (stream.fd >= 0)
            close(stream.fd);
    if (run.out.compare(0, s.filler.size(), s.filler) == 0)
        run.out.erase(0, s.filler.size());
    return wait_status;
}

// What the program left in the folder that it was given to live in, if
// any.
void leave_folder(const Setup &s, Run &run)
{
    if (DIR *folder = opendir(s.folder.c_str())) {
        while (const dirent *entry = readdir(folder)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                run.left_in_folder = name;
                break;
            }
        }
        closedir(folder);
    }
}

// What the run left in the files and pipes that this driver kept.
void collect(Setup &s, Run &run)
{
    if (s.in_writer >= 0)
        close(s.in_writer);
    if (s.other_reader >= 0)
        close(s.other_reader);
    if (s.typed_copy >= 0) {
        // What is left of the line typed ahead.  The flags that the
        // program found were looked at before, as this changes them.
        checked(fcntl(s.typed_copy, F_SETFL, O_NONBLOCK), "fcntl");
        char chunk[64];
        ssize_t n = 0;
        while ((n = read(s.typed_copy, chunk, sizeof chunk)) > 0)
            run.typed_left.append(chunk, static_cast<std::size_t>(n));
        close(s.typed_copy);
    }
    if (s.file >= 0) {
        // Where the program left the offset that it shares with whatever
        // writes to the file next.
        run.offset = lseek(s.file, 0, SEEK_CUR);
        run.size = lseek(s.file, 0, SEEK_END);
        char chunk[4096];
        ssize_t n = 0;
        while ((n = pread(s.file, chunk, sizeof chunk, static_cast<off_t>(run.out.size()))) > 0)
            run.out.append(chunk, static_cast<std::size_t>(n));
        close(s.file);
    }
    if (!s.shell_out.empty()) {
        run.out = read_file(s.shell_out);
        std::istringstream statuses(read_file(s.shell_statuses));
        for (int status = 0; statuses >> status;)
            run.statuses.push_back(status);
    }
    if (!s.top.empty())
        leave_folder(s, run);
    remove_left_behind();
}

} // namespace

std::string delivered(const std::string &arg) { return arg; }

Run launch(const Case &c, const std::vector<std::string> &command,
           const std::vector<std::string> &args, const std::string &full_device)
{
    if (c.detach != Detach::none)
        skip("no console to start a program detached from on POSIX; the nearest, a program "
             "with no controlling terminal started by one that holds a terminal, is every "
             "case that is not in a terminal, such as pipe: the program leads a session of "
             "its own");
    Run run;
    Setup s;
    // The terminal first, as the case is skipped where there is none, and
    // the command interpreter's files are made with the command.
    if (in_terminal(c))
        set_up_terminal(c, s, run);
    set_up_filter(c, s);
    std::vector<std::string> words = command;
    set_up_folder(c, words, s);
    set_up_command(c, words, args, s);
    set_up_output(c, full_device, s);
    set_up_input(c, s, run);
    set_up_error(c, s);
    if (c.copy_waiting)
        start_waiting_copy(s);
    pid_t pid = start(s);
    int wait_status = watch(c, pid, s, run);
    if (WIFEXITED(wait_status)) {
        run.code = WEXITSTATUS(wait_status);
        run.status = "exit status " + std::to_string(run.code);
    } else if (WIFSIGNALED(wait_status)) {
        run.signal = WTERMSIG(wait_status);
        run.status = "ended by signal " + std::to_string(run.signal);
    }
    collect(s, run);
    return run;
}

std::string read_file(const std::string &path)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        broken("cannot read " + path);
    std::string bytes;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.append(chunk, n);
    if (std::ferror(f) != 0 || std::fclose(f) != 0)
        broken("cannot read " + path);
    return bytes;
}

int leave_child()
{
    pid_t pid = fork();
    if (pid == 0) {
        nap(300);
        _exit(write(1, "X", 1) == 1 ? 0 : 1);
    }
    return pid > 0 ? 0 : 1;
}

int echo(const std::vector<std::string> &args)
{
    // It is started as the program is, so it holds only what the program
    // would: any other descriptor leaked through the driver.
    int status = 0;
    for (long fd = 3; fd < open_max(); ++fd) {
        if (fcntl(static_cast<int>(fd), F_GETFD) >= 0) {
            std::fprintf(stderr, "run_case: descriptor %ld is open\n", fd);
            status = 1;
        }
    }
    std::string text = framed(args);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? status : 1;
}

} // namespace driver

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // A helper that stands in for the program finds what the program would.
    if (!driver::stands_in(args))
        driver::set_up_driver();
    return driver::run_case(args, driver::find_program(argv[0]));
}
