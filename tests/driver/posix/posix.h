// SPDX-License-Identifier: MIT
// What the files of the case driver's launch on Linux, macOS and the BSDs
// share: what a run is started with and what the driver keeps of it
// (Setup, a part for each file), the program's process tree, and the calls
// that one file makes of another.  Each file holds one concern:
// process.cpp the program's process, streams.cpp its standard streams,
// terminal.cpp the terminal, shell.cpp the command interpreter, fs.cpp the
// files and folders that a run makes, skips.cpp the rows that this system
// cannot run, helpers.cpp the helpers that stand in for the program, and
// run.cpp one run from start to report, and the entry point.
#ifndef INTRO_TESTS_POSIX_H
#define INTRO_TESTS_POSIX_H

#include "../driver.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <set>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace driver {

[[noreturn]] inline void failed_call(const char *what)
{
    broken(std::string(what) + ": " + std::strerror(errno));
}

inline int checked(int result, const char *what)
{
    if (result < 0)
        failed_call(what);
    return result;
}

// A descriptor that no program started here inherits by accident.
inline int private_fd(int fd)
{
    checked(fcntl(fd, F_SETFD, FD_CLOEXEC), "fcntl");
    return fd;
}

inline int open_private(const char *path, int mode)
{
    return private_fd(checked(open(path, mode), path));
}

inline void nap(int ms) { poll(nullptr, 0, ms); }

// Writes TEXT to FD whole, in one write, as the few bytes that set up a
// case always go.
inline void write_text(int fd, const char *text)
{
    std::size_t length = std::strlen(text);
    if (write(fd, text, length) != static_cast<ssize_t>(length))
        failed_call("write");
}

// A run's set-up comes in parts, each written by the one file that owns it
// and read by any.  The child reads them all between fork and exec.

// run.cpp's: the command line and the environment.
struct Command {
    std::vector<std::string> words;
    std::string program; // where the first word's program is
    std::vector<std::string> variables;
    std::vector<char *> argv;
    std::vector<char *> envp;
};

// process.cpp's: the settings of the program's process, and the other copy
// of the program that runs beside it.
struct Process {
    // The row, whose settings become_program applies as it reads them
    // there.
    const Case *row = nullptr;
    std::vector<int> ignored; // the signals that it is started with ignored
    long open_max = 0;
    // The system call filter that it runs under, as instructions for the
    // kernel; none where empty.
    std::vector<char> filter;
    // The other copy, and the reading end of its pipe, which nobody reads;
    // -1 where there is none.
    pid_t other_copy = -1;
    int other_reader = -1;
};

// streams.cpp's: its standard streams, and what this driver keeps of them
// to read or look at while and after the program runs.
struct Streams {
    int from[3] = {-1, -1, -1}; // what becomes its descriptor 0, 1 and 2; -1 leaves one closed
    int file = -1;              // standard output's file: collect_streams reads it into run.out
    std::string file_path;      // its name, where it has one: collect_streams looks it up
    int lock = -1;              // holds the lock on that file, where its starter holds one
    int out_reader = -1;        // standard output's pipe or socket: watch reads it into run.out
    bool packets = false;       // that pipe keeps writes apart: watch counts them into run.writes
    // What filled that pipe before the program started, which watch takes
    // away from the front of run.out.
    std::string filler;
    int err_reader = -1; // standard error's pipe: watch reads it into run.err
    int in_writer = -1;  // holds standard input's pipe open
    // Standard input's pipe, where a line was typed ahead: collect_streams
    // reads what is left into run.typed_left.
    int typed_copy = -1;
    // Standard input's, output's and error's open file description, where
    // it is a pipe, socket or file that whatever started the program shares
    // with it, and its status flags before the run; -1 where it is none:
    // leave_shared compares them into run.flags_changed, and a pipe's
    // capacity into run.pipe_resized.
    int shared[3] = {-1, -1, -1};
    int shared_flags[3] = {0, 0, 0};
    long shared_sizes[3] = {-1, -1, -1}; // a pipe's capacity, where the system says
};

// terminal.cpp's: the terminal, where the program has one.
struct Terminal {
    int slave = -1; // its controlling terminal, and what streams.cpp gives it of it
    // The master side: watch reads it into run.out where the terminal is
    // standard output, and else into run.screen.
    int master = -1;
    // The master side of a terminal that goes while the program writes to
    // it: closed once the program's write waits there.
    int departing = -1;
    // Of the master side: leave_terminal reads the terminal's state through
    // it into run.terminal_after.
    int copy = -1;
    // The slave side, held as the shell that the program was started from
    // holds it: leave_terminal reads its flags into run.terminal_after and
    // what is left of the line typed ahead into run.typed_left.
    int seat = -1;
};

// shell.cpp's: where the command interpreter sends the program's output,
// and where it records the exit statuses, which collect_shell reads into
// run.out and run.statuses.
struct Shell {
    std::string out;
    std::string statuses;
};

// fs.cpp's: the folders that Dir asks for, one of this driver's, and in it
// the program's folder, which leave_folder reads into run.left_in_folder,
// and, where its user cannot reach the program, a copy of it.
struct Folder {
    std::string top;
    std::string path;
    std::string copy;
    bool removed = false; // removed once it is the working folder
    // The user and group that the program runs as, where it is not this
    // driver's.
    bool other_user = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// How a launch audits the program's system calls (Linux): not at all, and
// why where that is to be said; by measuring what the reference program
// asks, run as the row runs the program; or by judging the program's
// calls against that and what writing the block asks.
struct AuditPlan {
    enum class Mode { off, measure, judge } mode = Mode::off;
    std::string why_not;
    std::vector<char> filter;      // shows each call, as the kernel takes it
    std::set<std::string> started; // the calls that the reference made
};

// audit.cpp's: the audit of one run.
struct Audit {
    struct Watch; // the thread that is shown each call
    // What the child enters last before exec, the plan's filter, where the
    // plan audits.
    const AuditPlan *plan = nullptr;
    std::set<std::string> programs; // a process that runs one of these is the program
    std::shared_ptr<Watch> watch;
    std::string refused; // why the child could not enter the filter
};

// All that a run is started with, and what this driver keeps of it.
struct Setup {
    Command command;
    Process process;
    Streams streams;
    Terminal terminal;
    Shell shell;
    Folder folder;
    Audit audit;
};

// process.cpp: the program's process.

// What the child of a run says to this driver before exec, through a
// channel that exec closes, so that nothing of the driver's own is ever
// read as the program's exit status: a step that failed, or what the audit
// of its calls needs (audit.cpp).  The channel is a socket, which carries
// a descriptor too.
struct Report {
    enum class Kind : int { failed, listener, unaudited } kind;
    int error;     // errno, where something failed
    char step[16]; // the call that failed, as the driver's failure names it
};
// Where the channel lies in the child once its descriptors 0 to 2 are the
// program's: the first that the program does not get, which exec closes.
constexpr int report_fd = 3;
// In the child: says REPORT on CHANNEL, handing over FD where it is one;
// false where it could not.  Async-signal-safe.
bool tell(int channel, const Report &report, int fd = -1);
// In this driver: hears what the child says on CHANNEL into SAID, and a
// descriptor handed over into FD; gives the bytes heard, 0 at the end.
std::size_t hear(int channel, Report &said, int &fd);

// The wait status of the child PID, once it has ended.
int reap_child(pid_t pid);
// One past the highest descriptor that can be open.
long open_max();
// The settings of the program's process that case C asks for, set up
// before fork: where the row names a system call filter, it is built here
// once a process of this driver's has been seen to enter it.
void set_up_process(const Case &c, Setup &s);
// FILTER, a libseccomp filter, as the instructions that the kernel takes;
// it releases FILTER.  Only where the driver has libseccomp.
std::vector<char> kernel_form(void *filter);
// Puts this process under FILTER, in the kernel's form, between fork and
// exec too: 0, or, where LISTENER, the listener to which the filter shows
// calls; -1 where the system refuses.  Only where the driver has
// libseccomp.
int enter_seccomp(const std::vector<char> &filter, bool listener);
// In the child, between fork and exec: becomes the program that S
// describes, with FROM as its descriptors 0, 1 and 2.  A step that fails
// is told to the driver through REPORT, a channel that exec closes.
[[noreturn]] void become_program(const Setup &s, const int (&from)[3], int report);
// A user and group that no entry of the user database names, into UID and
// GID; false where every one that it tries has a name.
bool nameless_ids(uid_t &uid, gid_t &gid);
// What a process that has become the user of S finds: 0 where it can run
// each of PATHS, 1 where it cannot become that user (or ended otherwise),
// and 2 where it cannot reach one of them.
int reach_as(const Setup &s, const std::vector<std::string> &paths);
// Makes this driver the parent of every orphan below it, where the system
// can.
void adopt_orphans();
// Starts the program, and closes what it was given here but the file and
// the terminal that this driver still looks at.  Where a step before its
// exec fails, or exec itself, ends the driver as broken, naming the step:
// the program never ran.
pid_t start(Setup &s);
// Starts another copy of the command of S, with the null device for its
// standard error and a pipe that another writer has filled for its output,
// as a copy whose reader is busy; returns once its write is seen waiting
// there, or it has ended, which a copy of a sound program does not.
void start_waiting_copy(Setup &s);

// The program and all it starts: the process group that it leads, and every
// process that this driver has adopted; beside them, where there is one,
// the other copy of the program that a case runs at the same time (OTHER),
// which is none of them.  On systems where a driver cannot adopt orphans
// (macOS, OpenBSD, NetBSD), a process that leaves the group and outlives
// its parent is out of sight, though not a stream it holds.
class Tree {
  public:
    Tree(pid_t leader, pid_t other) : leader_(leader), other_(other) {}

    // Kills the other copy, if any, and waits for it, so that what is left
    // once the program has ended is what the program left.
    void end_other();
    // Reaps what has ended; true once the program has, with its wait status.
    bool ended(int &status);
    // Whether any process outlived the program, once it has ended: one is
    // still running, or one was reaped after its parent had gone.
    bool others_left();
    // Kills every process of the tree, the program too, and waits for them.
    void kill_all();

  private:
    // Whether a process other than the program is left.
    [[nodiscard]] bool running() const;
    void reap();

    pid_t leader_;
    pid_t other_;
    bool other_ended_ = false;
    bool ended_ = false;
    bool children_ = false; // children of this driver, adopted ones too, still running
    bool adopted_ = false;  // an adopted process has been reaped
    int status_ = 0;
};

// streams.cpp: the program's standard streams.

void make_pipe(int ends[2]);
// What a write waits on: a pipe, or a terminal whose output nobody reads.
enum class Into { pipe, terminal };
// Whether a thread of process PID waits in a write INTO a pipe or a
// terminal, as Linux shows where each waits; false elsewhere.
bool waiting_in_write(pid_t pid, Into into = Into::pipe);
// Whether the child PID is seen waiting in a write INTO one within
// SECONDS; false where it has ended first, which leaves it to be reaped.
bool seen_waiting(pid_t pid, int seconds, Into into = Into::pipe);
// Fills the pipe or terminal whose writing end is FD to the last byte, as
// another writer's output that nobody has read yet fills it, so that a
// write of any size waits; gives what it wrote.
std::string fill(int fd);
// Skips a case that stalls the program unless this driver can see a
// process wait in its write INTO the full pipe or terminal whose writing
// end is FD: what is done once the program waits there would say nothing
// of how it holds up there.
void skip_unless_stall_seen(int fd, Into into = Into::pipe);
// A pipe, into ENDS, that another writer has filled, whose next write
// waits; gives what filled it.  Skips first where that wait cannot be seen.
std::string make_full_pipe(int ends[2]);
// Standard output, input and error as case C asks for them; where one is
// the terminal, set_up_terminal has made it first.
void set_up_output(const Case &c, const std::string &full_device, Setup &s);
void set_up_input(const Case &c, Setup &s, Run &run);
void set_up_error(const Case &c, Setup &s);
// Whether the program left the status flags of each open file description
// that it shares with whatever started it as it found them, into RUN; then
// lets go of them, so that each pipe ends.
void leave_shared(Setup &s, Run &run);
// What the run left in the streams that this driver kept: the rest of a
// line typed ahead, and standard output's file.
void collect_streams(Setup &s, Run &run);

// terminal.cpp: the terminal.

// A terminal, which is the program's controlling terminal, for the cases
// that run it in one.
void set_up_terminal(const Case &c, Setup &s, Run &run);
// What the run left of the terminal, once the program and all it started
// have gone; then lets go of it, so that the terminal ends.
void leave_terminal(Setup &s, Run &run);
// A terminal whose output nobody reads and which is full, for the program
// to write to as its controlling terminal; its other side, kept in S, is
// closed once the program's write waits there, as a window or connection
// closes.
void set_up_departing_terminal(Setup &s);

// shell.cpp: the command interpreter.

// The words that start the system's command interpreter where case C asks
// for it, to start the program given after them; none elsewhere.
std::vector<std::string> shell_words(const Case &c, Setup &s);
// What the command interpreter left, where it ran: the output of its runs
// and the exit status of each, into RUN.
void collect_shell(const Setup &s, Run &run);

// fs.cpp: the files and folders that a run makes.

// Where this driver makes its files and folders.
std::string temp_dir();
// What this driver has made on disk for the run under way, files and
// folders: each is removed with all it holds once the run has been read,
// or at exit where the driver ends before then (a skip, its own failure).
std::vector<std::string> &left_behind();
void remove_left_behind();
// A new empty file that the run leaves behind until it is over, by name.
std::string scratch_path();
// A file that holds TEXT, opened to append where APPEND, and else to write
// at the end of TEXT; by the name PATH until the run is over.
int scratch_file(const char *text, bool append, std::string &path);
// A new empty file, opened to append, on which this driver holds an
// exclusive lock (flock, and a record lock where the system keeps the two
// apart) through another open file description, LOCK.
int locked_file(int &lock);
// The folder that case C runs the program in, where it names one.
void set_up_folder(const Case &c, std::vector<std::string> &command, Setup &s);
// What the program left in the folder that it was given to live in, if
// any.
void leave_folder(const Setup &s, Run &run);

// audit.cpp: the program's system calls.

// How a launch of COMMAND audits its calls, into PLAN.
void plan_audit(const std::vector<std::string> &command, AuditPlan &plan);
// The audit of one run of PROGRAM, as PLAN says, set up before fork.
void set_up_audit(const AuditPlan &plan, const std::string &program, Setup &s);
// In the child, last before exec: enters the audit's filter and hands its
// listener to the driver on CHANNEL, or says why it cannot.
// Async-signal-safe.
void enter_audit(const Setup &s, int channel);
// What the child handed over or said, in this driver.
void audit_listen(Setup &s, int listener);
void audit_unavailable(Setup &s, int error);
// Once every process of the run has gone: what the program called beyond
// what it needs, into RUN, or, where the run measured, the calls that it
// made, into PLAN.
void leave_audit(Setup &s, Run &run, AuditPlan &plan);

// run.cpp: one run.

// The command's program found the way a shell finds it.
std::string find_program(const std::string &name);

} // namespace driver

#endif
