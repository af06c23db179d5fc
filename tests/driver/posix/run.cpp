// SPDX-License-Identifier: MIT
// One run on Linux, macOS and the BSDs, from start to report: the driver's
// own set-up, the command line and environment, the program started and
// watched until it and all it started have gone, what it left, and the
// helpers that stand in for the program.  The entry point, main, is here.
#include "posix.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>
extern char **environ; // NOLINT: the process's environment, as POSIX names it

namespace driver {

const Platform platform{false, SIGPIPE};

namespace {

// The signal that asked this driver to stop (Ctrl-C, a hang-up, SIGTERM
// from whatever runs the tests), once one has.
volatile std::sig_atomic_t asked_to_stop = 0;

extern "C" void note_stop(int sig) { asked_to_stop = sig; }

} // namespace

// On the PATH that this driver was given, whatever environment the program
// itself gets.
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

namespace {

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
}

// What the run left of what it shares with whatever started it, once the
// program and all it started have gone: the terminal, and the flags of each
// stream's open file description.  Then lets go of them, so that each pipe
// and the terminal end.
void look_after_run(Setup &s, Run &run)
{
    leave_terminal(s, run);
    leave_shared(s, run);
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
    // A stalled pipe, or a full one that does not wait, is drained by
    // nobody while the program runs, unless its reader comes back.
    bool read_late = c.read_after || c.out == Out::stalled || c.out == Out::nonblocking_full;
    bool returns = c.out == Out::stalled && c.stop == Stop::none;

    Tree tree(pid, s.other_copy);
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::seconds(limit());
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
            deadline = Clock::now() + std::chrono::seconds(stop_limit());
        }
        if (!ended && s.departing >= 0 && waiting_in_write(pid, Into::terminal)) {
            // As a window or connection closes: the kernel hangs the
            // terminal up, sends its session SIGHUP and fails the write.
            close(s.departing);
            s.departing = -1;
        }
        if (!ended && returns && waiting_in_write(pid)) {
            returns = false;
            // What its starter ignores, sent to its job as a terminal that
            // has gone or Ctrl-C sends it, while the reader is away.
            for (const Stopper &each : ignored(c.ignore))
                kill(-pid, each.signal);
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
            settled = Clock::now() + std::chrono::milliseconds(settle_ms());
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

// What the run left in the files and pipes that this driver kept.
void collect(Setup &s, Run &run)
{
    if (s.in_writer >= 0)
        close(s.in_writer);
    if (s.other_reader >= 0)
        close(s.other_reader);
    collect_streams(s, run);
    if (s.departing >= 0)
        close(s.departing);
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
    Run run;
    Setup s;
    // The terminal first, as the case is skipped where there is none, and
    // the command interpreter's files are made with the command.
    if (in_terminal(c))
        set_up_terminal(c, s, run);
    set_up_process(c, s);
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
