// SPDX-License-Identifier: MIT
// One run on Linux, macOS and the BSDs, from start to report: the driver's
// own set-up, the command line and environment, the program started and
// watched until it and all it started have gone, and what it left.  The
// entry point, main, is here.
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

// The command line: the command interpreter's words, where the row has it
// start the program, then COMMAND and ARGS; and the environment.
void set_up_command(const Case &c, const std::vector<std::string> &command,
                    const std::vector<std::string> &args, Setup &s)
{
    Command &line = s.command;
    line.words = shell_words(c, s);
    bool interpreted = !line.words.empty();
    line.words.insert(line.words.end(), command.begin(), command.end());
    line.words.insert(line.words.end(), args.begin(), args.end());
    std::transform(line.words.begin(), line.words.end(), std::back_inserter(line.argv),
                   [](std::string &word) { return word.data(); });
    line.argv.push_back(nullptr);
    line.program = interpreted ? line.words[0] : find_program(line.words[0]);

    if (c.env != Env::empty)
        for (char **variable = environ; *variable != nullptr; ++variable)
            line.variables.emplace_back(*variable);
    for (const Variable &change : changed_variables(c, s.folder.path)) {
        std::string prefix = std::string(change.name) + '=';
        auto named = [&](const std::string &v) { return v.compare(0, prefix.size(), prefix) == 0; };
        line.variables.erase(std::remove_if(line.variables.begin(), line.variables.end(), named),
                             line.variables.end());
        if (change.value != nullptr)
            line.variables.push_back(prefix + change.value);
    }
    std::transform(line.variables.begin(), line.variables.end(), std::back_inserter(line.envp),
                   [](std::string &variable) { return variable.data(); });
    line.envp.push_back(nullptr);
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

using Clock = std::chrono::steady_clock;

// What is done once the program's write is seen waiting, each at most once:
// what the row sends to stop it; the terminal that it writes to goes; or
// the busy reader of its stalled pipe comes back.
enum class Once { stop, hang_up, reader };

// Where a run is, as watch follows it.
struct Watch {
    // The program runs until it has ended or DEADLINE has passed; then its
    // streams are read until they end or SETTLED has passed.
    bool running = true;
    Clock::time_point deadline;
    Clock::time_point settled;
    // Nobody reads its streams yet.
    bool read_late = false;
    // What is still to be done once its write waits, in order.
    std::vector<Once> pending;
};

// What there is to read, for case C: the terminal, standard output and
// standard error, of those that the program writes to and this driver
// reads.
std::vector<Stream> streams_of(const Case &c, Setup &s, Run &run)
{
    std::vector<Stream> streams;
    if (s.terminal.master >= 0)
        streams.push_back(Stream{s.terminal.master,
                                 meaning(c.out).terminal ? &run.out : &run.screen, "the terminal"});
    if (s.streams.out_reader >= 0) {
        streams.push_back(Stream{s.streams.out_reader, &run.out, "standard output"});
        if (s.streams.packets) {
            run.writes = 0;
            streams.back().writes = &run.writes;
        }
    }
    if (s.streams.err_reader >= 0)
        streams.push_back(Stream{s.streams.err_reader, &run.err, "standard error"});
    for (const Stream &stream : streams)
        checked(fcntl(stream.fd, F_SETFL, O_NONBLOCK), "fcntl");
    return streams;
}

// How a run of case C starts to be watched.
Watch watch_of(const Case &c, const Setup &s)
{
    Watch w;
    w.deadline = Clock::now() + std::chrono::seconds(limit());
    const OutMeaning out = meaning(c.out);
    w.read_late = c.read_after || out.read_late;
    if (c.stop != Stop::none)
        w.pending.push_back(Once::stop);
    if (s.terminal.departing >= 0)
        w.pending.push_back(Once::hang_up);
    if (out.reader_returns && c.stop == Stop::none)
        w.pending.push_back(Once::reader);
    return w;
}

// Does STEP where the write of the program PID is seen waiting on what
// STEP is for; says whether it was.
bool once_waiting(Once step, const Case &c, pid_t pid, Setup &s, Run &run, Watch &w)
{
    if (!waiting_in_write(pid, step == Once::hang_up ? Into::terminal : Into::pipe))
        return false;
    switch (step) {
    case Once::stop:
        // As timeout, a service manager, Ctrl-C or a terminal gone signal
        // the job that they started.
        kill(-pid, stopper(c.stop).signal);
        run.stop_sent = true;
        w.deadline = Clock::now() + std::chrono::seconds(stop_limit());
        break;
    case Once::hang_up:
        // As a window or connection closes: the kernel hangs the terminal
        // up, sends its session SIGHUP and fails the write.
        close(s.terminal.departing);
        s.terminal.departing = -1;
        break;
    case Once::reader:
        // What its starter ignores, sent to its job as a terminal that has
        // gone or Ctrl-C sends it, while the reader is away.
        for (const Stopper &each : ignored(c.ignore))
            kill(-pid, each.signal);
        nap(busy_reader * 1000);
        w.read_late = c.read_after;
        break;
    }
    return true;
}

// Once the program has ended, or been ended: what it left of what it
// shares with whatever started it is looked at, and its streams have a
// while to end.
void settle(Setup &s, Run &run, Watch &w)
{
    w.running = false;
    w.settled = Clock::now() + std::chrono::milliseconds(settle_ms());
    look_after_run(s, run);
}

// Waits for the program and all it started, reads what they write as it
// comes, and ends what is still running at the time limit; gives the
// program's wait status.
int watch(const Case &c, pid_t pid, Setup &s, Run &run)
{
    std::vector<Stream> streams = streams_of(c, s, run);
    Watch w = watch_of(c, s);
    Tree tree(pid, s.process.other_copy);
    int wait_status = 0;
    for (;;) {
        stop_if_asked(tree);
        bool open = true;
        if (w.running && w.read_late)
            nap(10);
        else
            open = read_streams(streams, 10);
        if (w.running) {
            for (auto step = w.pending.begin(); step != w.pending.end();)
                step = once_waiting(*step, c, pid, s, run, w) ? w.pending.erase(step) : step + 1;
            if (tree.ended(wait_status)) {
                tree.end_other();
                if (tree.others_left()) {
                    run.outlived = true;
                    tree.kill_all();
                }
                settle(s, run, w);
            } else if (Clock::now() > w.deadline) {
                (run.stop_sent ? run.outlived_stop : run.timed_out) = true;
                tree.kill_all();
                tree.ended(wait_status);
                settle(s, run, w);
            }
        } else if (!open) {
            break;
        } else if (Clock::now() > w.settled) {
            for (const Stream &stream : streams)
                if (stream.fd >= 0 && run.held_open.empty())
                    run.held_open = stream.name;
            break;
        }
    }
    for (const Stream &stream : streams)
        if (stream.fd >= 0)
            close(stream.fd);
    const std::string &filler = s.streams.filler;
    if (run.out.compare(0, filler.size(), filler) == 0)
        run.out.erase(0, filler.size());
    return wait_status;
}

// What the run left in the files and pipes that this driver kept.
void collect(Setup &s, Run &run)
{
    if (s.streams.in_writer >= 0)
        close(s.streams.in_writer);
    if (s.process.other_reader >= 0)
        close(s.process.other_reader);
    collect_streams(s, run);
    if (s.terminal.departing >= 0)
        close(s.terminal.departing);
    collect_shell(s, run);
    if (!s.folder.top.empty())
        leave_folder(s, run);
    remove_left_behind();
}

} // namespace

std::string delivered(const std::string &arg) { return arg; }

namespace {

// One run of COMMAND followed by ARGS as case C asks, audited as PLAN says.
Run run_one(const Case &c, const std::vector<std::string> &command,
            const std::vector<std::string> &args, const std::string &full_device, AuditPlan &plan)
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
    set_up_audit(plan, words.back(), s);
    pid_t pid = start(s);
    int wait_status = watch(c, pid, s, run);
    if (WIFEXITED(wait_status)) {
        run.code = WEXITSTATUS(wait_status);
        run.status = "exit status " + std::to_string(run.code);
    } else if (WIFSIGNALED(wait_status)) {
        run.signal = WTERMSIG(wait_status);
        run.status = "ended by signal " + std::to_string(run.signal);
    }
    leave_audit(s, run, plan);
    collect(s, run);
    return run;
}

} // namespace

Run launch(const Case &c, const std::vector<std::string> &command,
           const std::vector<std::string> &args, const std::string &full_device)
{
    AuditPlan plan;
    plan_audit(command, plan);
    // What a program that does nothing asks, met just as the row meets the
    // program, so that whatever the row's conditions make the C library
    // and the loader ask is asked there too.
    if (plan.mode == AuditPlan::Mode::measure) {
        run_one(c, {reference_program()}, {}, full_device, plan);
        if (plan.mode == AuditPlan::Mode::measure)
            plan.mode = AuditPlan::Mode::judge;
    }
    return run_one(c, command, args, full_device, plan);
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
