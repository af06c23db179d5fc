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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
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
#if defined(__linux__)
#include <sys/prctl.h>
#elif defined(__FreeBSD__)
#include <sys/procctl.h>
#endif
extern char **environ; // NOLINT: the process's environment, as POSIX names it

namespace driver {

const Platform platform{false, SIGPIPE};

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
};

// In the child, between fork and exec: async-signal-safe calls only.  The
// program leads a session and process group of its own, handles every signal
// by default as an interactive shell starts it, and holds no descriptor but
// the standard three.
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
#ifdef INTRO_HAVE_CLOSEFROM
    closefrom(3);
#else
    for (long fd = 3; fd < start.open_max; ++fd)
        close(static_cast<int>(fd));
#endif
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
// process that this driver has adopted.  On systems where a driver cannot
// adopt orphans (macOS, OpenBSD, NetBSD), a process that leaves the group
// and outlives its parent is out of sight, though not a stream it holds.
class Tree {
  public:
    explicit Tree(pid_t leader) : leader_(leader) {}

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
#endif

// A stream that the program writes to and this driver reads as it comes.
struct Stream {
    int fd;
    std::string *bytes;
    const char *name;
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
        while (s.fd >= 0 && (n = read(s.fd, chunk, sizeof chunk)) > 0)
            s.bytes->append(chunk, static_cast<std::size_t>(n));
        // The end of a pipe, or a terminal with nobody left on it.
        if (s.fd >= 0 && (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))) {
            close(s.fd);
            s.fd = -1;
        }
        open = open || s.fd >= 0;
    }
    return open;
}

// Ends this driver's setup of the process: whatever started it, its own
// descriptors 0 to 2 are open, so that none it opens for the program can
// take their numbers; a child that has ended waits to be reaped; and a
// reader that has gone is a failed write.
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
}

} // namespace

std::string delivered(const std::string &arg) { return arg; }

Run launch(const Case &c, const std::vector<std::string> &command,
           const std::vector<std::string> &args, const std::string &full_device)
{
    std::vector<std::string> words(command);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    std::transform(words.begin(), words.end(), std::back_inserter(argv),
                   [](std::string &word) { return word.data(); });
    argv.push_back(nullptr);
    std::string program = find_program(command[0]);
    char *no_variables[] = {nullptr};
    Start start;
    start.program = program.c_str();
    start.argv = argv.data();
    start.envp = c.env == Env::empty ? no_variables : environ;
    // The program meets a reader that has gone as a failed write, where the
    // case asks for that.
    start.sigpipe_ignored = c.out == Out::broken;
    start.open_max = open_max();

    Run run;
    int out_pipe[2] = {-1, -1};
    int in_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    int terminal = -1;
    int terminal_copy = -1;
    int typed_copy = -1;
    int typed_flags = 0;
    std::FILE *file = nullptr;
    switch (c.out) {
    case Out::file:
        file = std::tmpfile();
        if (file == nullptr)
            failed_call("tmpfile");
        start.from[1] = private_fd(fileno(file));
        break;
    case Out::pipe:
    case Out::broken:
    case Out::severed:
        make_pipe(out_pipe);
        start.from[1] = out_pipe[1];
        if (c.out != Out::pipe) {
            close(out_pipe[0]);
            out_pipe[0] = -1;
        }
        break;
    case Out::null:
        start.from[1] = open_private("/dev/null", O_WRONLY);
        break;
    case Out::closed:
        break;
    case Out::full:
        if (full_device.empty())
            skip("no full device on this system");
        start.from[1] = open(full_device.c_str(), O_WRONLY | O_CLOEXEC);
        if (start.from[1] < 0 && errno == ENOENT)
            skip("no full device here: " + full_device + " is missing");
        checked(start.from[1], full_device.c_str());
        break;
    case Out::terminal: {
#ifdef INTRO_HAVE_OPENPTY
        winsize size{};
        size.ws_row = 25;
        size.ws_col = 80;
        int slave = -1;
        if (openpty(&terminal, &slave, nullptr, nullptr, &size) < 0) {
            // No pseudo-terminal device, as in a build chroot without devpts.
            if (errno == ENOENT || errno == ENODEV || errno == ENXIO)
                skip(std::string("no pseudo-terminal can be opened here (openpty: ") +
                     std::strerror(errno) + ")");
            failed_call("openpty");
        }
        private_fd(terminal);
        start.from[0] = start.from[1] = start.terminal = private_fd(slave);
        // Line feeds go out as CR LF, as on every interactive terminal.
        termios modes{};
        checked(tcgetattr(slave, &modes), "tcgetattr");
        modes.c_oflag |= OPOST | ONLCR;
        checked(tcsetattr(slave, TCSANOW, &modes), "tcsetattr");
        // A copy that outlives the reading of the terminal, to see in what
        // state the program left it.
        terminal_copy = private_fd(checked(dup(terminal), "dup"));
        run.terminal_before = terminal_state(terminal_copy);
#else
        skip("no pseudo-terminals (openpty) on this system");
#endif
        break;
    }
    }
    switch (c.in) {
    case In::null:
        if (c.out != Out::terminal)
            start.from[0] = open_private("/dev/null", O_RDONLY);
        break;
    case In::closed:
        break;
    case In::silent:
    case In::typed:
        make_pipe(in_pipe);
        start.from[0] = in_pipe[0];
        if (c.in == In::typed) {
            std::size_t length = std::strlen(typed_ahead);
            if (write(in_pipe[1], typed_ahead, length) != static_cast<ssize_t>(length))
                failed_call("write");
            typed_copy = private_fd(checked(dup(in_pipe[0]), "dup"));
            typed_flags = checked(fcntl(typed_copy, F_GETFL), "fcntl");
        }
        break;
    }
    make_pipe(err_pipe);
    start.from[2] = err_pipe[1];

    pid_t pid = checked(fork(), "fork");
    if (pid == 0)
        become_program(start);
    // The program holds its own copies now; the file is read back at the end.
    std::vector<int> given;
    for (int fd : start.from)
        if (fd >= 0 && (file == nullptr || fd != fileno(file)) &&
            std::find(given.begin(), given.end(), fd) == given.end())
            given.push_back(fd);
    for (int fd : given)
        close(fd);

    std::vector<Stream> streams;
    if (terminal >= 0)
        streams.push_back(Stream{terminal, &run.out, "the terminal"});
    if (out_pipe[0] >= 0)
        streams.push_back(Stream{out_pipe[0], &run.out, "standard output"});
    streams.push_back(Stream{err_pipe[0], &run.err, "standard error"});
    for (const Stream &s : streams)
        checked(fcntl(s.fd, F_SETFL, O_NONBLOCK), "fcntl");

    Tree tree(pid);
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::seconds(limit);
    auto settled = Clock::time_point::max();
    int wait_status = 0;
    bool ended = false;
    for (;;) {
        bool open = read_streams(streams, 10);
        if (!ended && tree.ended(wait_status)) {
            ended = true;
            settled = Clock::now() + std::chrono::milliseconds(settle_ms);
            if (tree.others_left()) {
                run.outlived = true;
                tree.kill_all();
            }
        } else if (!ended && Clock::now() > deadline) {
            run.timed_out = true;
            tree.kill_all();
            tree.ended(wait_status);
            ended = true;
            settled = Clock::now() + std::chrono::milliseconds(settle_ms);
        }
        if (ended && !open)
            break;
        if (Clock::now() > settled) {
            for (const Stream &s : streams)
                if (s.fd >= 0 && run.held_open.empty())
                    run.held_open = s.name;
            break;
        }
    }
    for (const Stream &s : streams)
        if (s.fd >= 0)
            close(s.fd);
    if (in_pipe[1] >= 0)
        close(in_pipe[1]);
    if (terminal_copy >= 0) {
        run.terminal_after = terminal_state(terminal_copy);
        close(terminal_copy);
    }
    if (typed_copy >= 0) {
        // What is left of the line typed ahead, and whether the pipe is as
        // blocking as it was.
        run.in_flags_kept = checked(fcntl(typed_copy, F_GETFL), "fcntl") == typed_flags;
        checked(fcntl(typed_copy, F_SETFL, typed_flags | O_NONBLOCK), "fcntl");
        char chunk[64];
        ssize_t n = 0;
        while ((n = read(typed_copy, chunk, sizeof chunk)) > 0)
            run.typed_left.append(chunk, static_cast<std::size_t>(n));
        close(typed_copy);
    }

    if (WIFEXITED(wait_status)) {
        run.code = WEXITSTATUS(wait_status);
        run.status = "exit status " + std::to_string(run.code);
    } else if (WIFSIGNALED(wait_status)) {
        run.signal = WTERMSIG(wait_status);
        run.status = "ended by signal " + std::to_string(run.signal);
    }
    if (file != nullptr) {
        // Where the program left the offset that it shares with whatever
        // writes to the file next.
        run.offset = lseek(fileno(file), 0, SEEK_CUR);
        run.size = lseek(fileno(file), 0, SEEK_END);
        std::rewind(file);
        char chunk[4096];
        std::size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
            run.out.append(chunk, n);
        std::fclose(file);
    }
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
