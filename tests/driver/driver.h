// SPDX-License-Identifier: MIT
// What every file of the case driver shares: the rows of the case table,
// what one run of a program was seen to do, and what each platform's launch
// file provides.  The launch files only start programs and report what they
// saw; verdict.cpp alone decides whether that passes.
#ifndef INTRO_TESTS_DRIVER_H
#define INTRO_TESTS_DRIVER_H

#include <cstdint>
#include <string>
#include <vector>

namespace driver {

// What the program is given as standard output.  A terminal is its standard
// input too, as in an interactive shell; its standard error is a pipe of its
// own, so that the terminal receives standard output alone, unless it runs
// at a prompt (In::terminal).
// A pipe whose reader has gone is "broken" with SIGPIPE ignored, so that the
// write fails, and "severed" with SIGPIPE at its default, which ends the
// program as it ends any program.
// "appended" and "after_text" are files that already hold earlier_text: the
// first opened to append, as ">>" opens one, the second opened to write with
// its offset at the end of that text, as in "{ echo; intro; } > f".
// "shell" is the system's command interpreter (sh, cmd.exe) running in the
// terminal, which starts the program twice, "intro > f" and then
// "intro >> f", as a person types them; it goes with In::terminal.
// "socket" is one end of a connected Unix stream socket that the program
// may only send on, as a service manager hands a service's output to its
// journal; with In::socket it is standard input too, and open both ways,
// as a server that starts a program for each connection hands it one.
// "packets" is a pipe that keeps each write apart, as the one pipe that
// many copies run at once share ("xargs -P", "make -j") keeps each write of
// up to its atomic size whole: a packet-mode pipe on Linux, a message-mode
// named pipe on Windows.  "stalled" is a pipe that is already full when the
// program starts, of another writer's output that the reader has not taken
// yet, so that the program's write waits: where the row stops the program,
// nothing is taken from it until the program has ended; otherwise the
// reader comes back busy_reader seconds after the write was seen waiting,
// as a reader busy elsewhere does, and takes it all.
// "nonblocking" is a pipe with room that its starter has made non-blocking,
// as event-loop runtimes hand their children the pipes whose open file
// description they share; "nonblocking_full" the same pipe already full,
// which nobody reads until the program has ended, so that its write finds
// no room and must fail rather than wait.  "locked" is a file opened to append, as ">>"
// opens one, on which the starter holds an exclusive lock (flock), as
// "flock FILE command >> FILE" does.  "hung_up" is a terminal whose other
// side has closed, as when its window or connection is closed.
// "duplex" is one two-way pipe that is standard input too, one handle for
// both, as a Windows server that starts a program for each connection
// hands it one (In::duplex).  "screen" is a console screen buffer that is
// not the one on show, as a terminal front end or a harness gives a
// program a screen of its own.
enum class Out {
    file,
    pipe,
    null,
    closed,
    full,
    broken,
    severed,
    terminal,
    appended,
    after_text,
    shell,
    socket,
    packets,
    stalled,
    nonblocking,
    nonblocking_full,
    locked,
    hung_up,
    duplex,
    screen
};
// What it is given as standard input, where standard output is no terminal:
// "silent" is a pipe that stays open and empty, "typed" one that holds a
// line typed ahead for whatever runs next, which the program must leave.
// "terminal" is a terminal (a pseudo console on Windows) that is its
// standard input and standard error and its controlling terminal, as at an
// interactive prompt; with Out::terminal it is all three streams, as when a
// person types "intro" there, and otherwise standard output alone is
// redirected.  "socket" is Out::socket's.
// "duplex" is Out::duplex's.
enum class In { null, closed, silent, typed, terminal, socket, duplex };

// What a stream means to every file but its own set-up, which alone names
// the values: how the driver reads it, what it must hold once the program
// has ended, and what the program's process is given for it.
struct OutMeaning {
    // Its bytes are read and compared with the block: not the null device,
    // which keeps nothing, and not a pipe whose reader has gone.
    bool compared = true;
    // Nobody reads it while the program runs, as it is full already: its
    // bytes are read once the program and all it started have gone.
    bool read_late = false;
    // Full, with its reader busy elsewhere, who comes back busy_reader
    // seconds after the program's write was seen waiting there, unless the
    // row stops the program then.
    bool reader_returns = false;
    // The terminal: what it received is judged as a terminal shows it.
    bool terminal = false;
    // A console screen buffer of the program's own, read back as rows of
    // text, with no line end stored the way a file stores one.
    bool screen = false;
    // Where it goes as a verdict names it, where a terminal must receive
    // nothing meanwhile.
    const char *where = "a pipe";
    // The command interpreter starts the program there twice, "> f" and
    // then ">> f", so the file holds the block twice.
    bool shell = false;
    // A file that holds earlier_text before the program writes to it.
    bool holds_text = false;
    // Its reader has gone: SIGPIPE is ignored, so that the write fails,
    // or it is left at its default, which ends the program.
    bool sigpipe_ignored = false;
    bool ends_by_sigpipe = false;
};

// Each value of Out, as a switch that -Wswitch makes complete.
constexpr OutMeaning meaning(Out out)
{
    OutMeaning m;
    switch (out) {
    case Out::file:
    case Out::locked:
        m.where = "a file";
        break;
    case Out::appended:
    case Out::after_text:
        m.where = "a file";
        m.holds_text = true;
        break;
    case Out::shell:
        m.where = "a file";
        m.shell = true;
        break;
    case Out::null:
        m.compared = false;
        break;
    case Out::broken:
        m.compared = false;
        m.sigpipe_ignored = true;
        break;
    case Out::severed:
        m.compared = false;
        m.ends_by_sigpipe = true;
        break;
    case Out::terminal:
        m.terminal = true;
        break;
    case Out::screen:
        m.screen = true;
        m.where = "a screen buffer of its own";
        break;
    case Out::stalled:
        m.read_late = true;
        m.reader_returns = true;
        break;
    case Out::nonblocking_full:
        m.read_late = true;
        break;
    case Out::pipe:
    case Out::closed:
    case Out::full:
    case Out::socket:
    case Out::packets:
    case Out::nonblocking:
    case Out::hung_up:
    case Out::duplex:
        break;
    }
    return m;
}

// The same for standard input.
struct InMeaning {
    // The terminal, which is standard error too: the program runs at a
    // prompt there.
    bool terminal = false;
};

constexpr InMeaning meaning(In in)
{
    InMeaning m;
    switch (in) {
    case In::terminal:
        m.terminal = true;
        break;
    case In::null:
    case In::closed:
    case In::silent:
    case In::typed:
    case In::socket:
    case In::duplex:
        break;
    }
    return m;
}
// Under Wine an empty environment still holds the WINE* variables,
// SystemRoot and SystemDrive, which Wine adds to every process it starts.
// "no_locale" is the inherited one with LANG and LC_ALL naming a locale
// that no system has, as on a server reached from a desktop in another
// language; "utf8" with them naming C.UTF-8, as most users' desktops have
// a UTF-8 locale.  "ci" is the inherited one with what CI systems set and
// many jobs add to get colour in their logs; "service" with what a service
// manager gives a service, which a program that the service starts with
// its output elsewhere inherits: a journal stream, an invocation, and
// sockets passed to another process.
enum class Env { inherited, empty, no_locale, utf8, ci, service };
// What TERM says of the terminal that the program is started from, whether
// or not it runs in it: a colour terminal, as terminal emulators and
// Windows' own terminal say; "dumb", as an editor's shell says; or nothing,
// as a terminal from "env -i" or a container's exec has.
enum class Term { colour, dumb, none };
// Where the program runs: the tester's working folder, as the tester; a
// new folder, which is its working folder and HOME, that it cannot write,
// and where the tests run as root, as a user that no entry of the user
// database names, as container platforms start one; a new empty folder
// that it can write, as its working folder and HOME, which it must leave
// empty; or a working folder that has been removed since it was entered.
enum class Dir { inherited, unwritable, fresh, removed };
// What it is given as standard error, where that is not the terminal: a
// pipe of its own, or nothing, as "2>&-" leaves it.
enum class Err { pipe, closed };
// What stops the program once its write waits on a stalled pipe: on POSIX
// SIGTERM, as timeout, kill and a service manager send, SIGINT, as Ctrl-C
// sends, or SIGHUP, as a terminal or connection that has gone sends; on
// Windows the console's Ctrl-C and Ctrl-Break events.
enum class Stop { none, terminate, interrupt, hang_up };
// How a program that holds a console starts it on Windows, with its output
// in pipes: as a console program of none ("detached", DETACHED_PROCESS), or
// of a console that has no window ("no_window", CREATE_NO_WINDOW), as build
// tools, test runners and languages' subprocess calls start helpers.
enum class Detach { none, detached, no_window };
// A system call filter that the program runs under, as a container runtime
// sets one: the calls that Linux gained from 5.3 on answered as refused
// (EPERM), as the default profiles written before them answered them, or
// as unknown (ENOSYS), as an older kernel answers them.
enum class Filter { none, refused, unknown };
// Signals that the program's starter ignores, which stay ignored across
// exec: SIGHUP, as nohup and "trap '' HUP" leave it, or SIGINT and SIGQUIT,
// as a shell leaves a script's background job ("intro &"), so that Ctrl-C
// stops the script's foreground alone.  On Windows, Ctrl-C turned off.
enum class Ignore { none, hang_up, interrupt };

// A row names the fields that it changes (cases.cpp), so the defaults here
// are those of a program typed at a prompt.
struct Case {
    const char *name;
    Out out;
    In in = In::null;
    Env env = Env::inherited;
    std::vector<std::string> args{};
    // The cause that a write error must name; none where the block must
    // arrive.  The second is the Windows C runtime's, where it words the
    // cause otherwise.
    const char *cause = nullptr;
    const char *windows_cause = nullptr;
    // Whether the program is run once for each of ARGS, alone, instead of
    // once with all of them.
    bool each_alone = false;
    Err err = Err::pipe;
    Term term = Term::colour;
    Dir dir = Dir::inherited;
    // Whether the program is the first and only process of a terminal of
    // its own (Out::terminal), as a double-click, "start" or a scheduled
    // task leaves a Windows program, and a terminal emulator started to run
    // it leaves a POSIX one, rather than started from a prompt there.
    bool alone = false;
    // Whether the terminal reports no size, as one that nobody has sized
    // yet does: a container's exec before its first resize, "ssh -tt" from
    // a script.
    bool unsized = false;
    // Whether the program runs in a process group of its own behind the
    // one in front on its terminal, as timeout(1) or "intro &" starts it.
    bool background = false;
    // Whether standard output and error are read only once the program and
    // all it started have ended, as a starter that waits and then reads
    // ("WaitForExit()" before "ReadToEnd()", "p.wait()" before
    // "p.stdout.read()") reads them.
    bool read_after = false;
    Stop stop = Stop::none;
    Detach detach = Detach::none;
    Filter filter = Filter::none;
    // Whether another copy of the program is already running when it
    // starts, its write waiting on a pipe whose reader is busy, as copies
    // that "xargs -P" or "make -j" run at once meet each other.
    bool copy_waiting = false;
    // Whether the program runs under the limits that a sandbox which runs
    // programs for others (an online judge, a build sandbox) sets it: few
    // descriptors, a small address space, seconds of processor time, small
    // files, no core dump.
    bool limited = false;
    Ignore ignore = Ignore::none;
    // The bytes that standard output's file may grow to, where a file-size
    // limit (with SIGXFSZ ignored) cuts the program's write short, as a
    // nearly full disk does; 0 where there is no such limit.
    int cut = 0;
    // Whether its terminal is not its controlling terminal, as "setsid
    // intro" at a prompt leaves it: it leads a session that has none, and
    // standard output is still the terminal.
    bool uncontrolled = false;
};

// Whether case C runs the program in a terminal.
inline bool in_terminal(const Case &c) { return meaning(c.out).terminal || meaning(c.in).terminal; }

// The rows, in cases.cpp.
const std::vector<Case> &case_table();

// A setting of a row that the words in front of the program in a command
// (a launcher such as valgrind, an emulator such as qemu-user) must start
// under themselves, or the case would judge them, not the program.
struct LauncherSetting {
    const char *where; // as a skip says it: "without standard error"
    bool even_alone;   // tried where no words stand in front too
    // Tried with standard output a stalled pipe, whatever the row gives,
    // where what it is tried for happens while a write waits.
    bool stalled = false;
};
// The first such setting that case C asks for, or null; in cases.cpp,
// where the list of them is.
const LauncherSetting *launcher_setting(const Case &c);
// The row that the echo is tried with for SETTING of case C, with ARGS.
Case launcher_trial(const Case &c, const LauncherSetting &setting,
                    const std::vector<std::string> &args);

// How long the driver waits for anything, times the whole number that
// INTRO_TEST_TIME_MULTIPLIER gives, where the environment sets it: a
// program under valgrind, qemu-user or Wine, or on a slow machine, takes
// longer for all that it does.  In run_case.cpp, which reads it once.
int scaled(int n);
// Seconds a run may take before it counts as waiting on something.
inline int limit() { return scaled(30); }
// Milliseconds that the streams may take to end once the program and all it
// started have gone.
inline int settle_ms() { return scaled(2000); }
// Seconds that the program may take to end once what stops it was sent.
inline int stop_limit() { return scaled(5); }
// Seconds that a busy reader leaves a stalled program's write waiting: how
// the row is, not how long the driver may wait, so never scaled.
constexpr int busy_reader = 3;

// What a typed-ahead line holds.
constexpr const char *typed_ahead = "typed ahead\n";
// What a file holds before the program writes to it, where it holds text.
constexpr const char *earlier_text = "written earlier\n";

// An environment variable that a case sets, or removes where VALUE is null.
struct Variable {
    const char *name;
    const char *value;
};
// The variables that case C changes in the environment that it inherits,
// in order, so that a later change of a name wins; FOLDER is the folder
// that Dir names, where it names one, and the values that name it point
// into it.  The variables by which console programs commonly decide how
// to write are the row's, never the tester's.
std::vector<Variable> changed_variables(const Case &c, const std::string &folder);

// One thing of a terminal's or console's state, such as its modes, named
// for a verdict, and its value as bytes to compare.
struct Facet {
    std::string what;
    std::string value;
};

// What one run was seen to do, and nothing judged yet.
struct Run {
    bool timed_out = false; // still running at the time limit, and killed
    bool outlived = false;  // a process that it started outlived it, and was killed
    // The first stream, such as "standard output", that was still held open
    // once the program and all it started had gone; empty if none was.
    std::string held_open;
    std::string status; // how the program ended, as "exit status N" or otherwise
    int code = -1;      // its exit status, where it exited
    int signal = 0;     // the signal that ended it, where one did
    std::string out;    // standard output, or all that the terminal received
    std::string err;    // standard error
    // All that the terminal received, where it is not standard output.
    std::string screen;
    // The exit status of each run that the command interpreter recorded,
    // in order (Out::shell).
    std::vector<int> statuses;
    // The terminal's or console's state before and after the run; empty
    // where there was none.
    std::vector<Facet> terminal_before;
    std::vector<Facet> terminal_after;
    // Whether a line was typed ahead, on standard input's pipe or on the
    // terminal, and what was left unread of it.
    bool typed = false;
    std::string typed_left;
    // The first standard stream, such as "standard input", whose open file
    // description, which whatever the program was started from shares,
    // had other file status flags after the run than before it, and how
    // they changed ("O_NONBLOCK cleared"); empty if none had.
    std::string flags_changed;
    std::string flags_how;
    // The first standard stream whose pipe, which whatever started the
    // program shares, holds another number of bytes after the run than
    // before it, and the two numbers; empty where none does, or where the
    // system does not say (Linux does).
    std::string pipe_resized;
    long pipe_size_before = 0;
    long pipe_size_after = 0;
    // The first thing found in the folder that Dir::unwritable or
    // Dir::fresh gives, after the run; empty if it was left empty.
    std::string left_in_folder;
    // Whether standard output's file, which had a name, no longer has it:
    // deleted, or replaced by another under that name.
    bool file_unnamed = false;
    // Where standard output's file offset was left, and the file's size;
    // -1 where standard output was no file.
    std::int64_t offset = -1;
    std::int64_t size = -1;
    // The writes that standard output received, where its pipe keeps each
    // apart (Out::packets); -1 where it does not.
    int writes = -1;
    // Whether what Stop names was sent, once the program was seen waiting
    // in its write; and whether the program was still running stop_limit
    // seconds after, and was killed.
    bool stop_sent = false;
    bool outlived_stop = false;
    // The system calls that the program, or a process that it started,
    // made beyond what starting, ending and writing the block and a
    // message ask, in words ("called sync()"), in order (Linux); and,
    // where its calls were not looked at, why.
    std::vector<std::string> calls_beyond;
    std::string unaudited;
};

// What the platform is, for the few rules that differ by platform.
struct Platform {
    // Windows: the C runtime stores each line feed as CR LF and words some
    // causes its own way, and the terminal is a pseudo console that draws
    // the screen anew instead of passing on the program's bytes.
    bool windows;
    // SIGPIPE's number; 0 where there is no such signal.
    int pipe_signal;
};

// What Stop sends on this platform, as a verdict names it ("SIGTERM"), and
// how a program that it ends ends: by that signal (POSIX), or else with that
// exit status (Windows).
struct Stopper {
    const char *name;
    int signal;
    int code;
};
// Each platform's process.cpp defines it.
Stopper stopper(Stop stop);
// What IGNORE names, as Stop names what it sends: each signal that the
// starter ignores and that the driver sends once the program's write waits;
// none on Windows.  Each platform's process.cpp defines it.
std::vector<Stopper> ignored(Ignore ignore);

// Each platform's launch (posix/, win/) defines these.
extern const Platform platform;

// Starts COMMAND followed by ARGS as case C asks, waits for it and all it
// started, and reports what it saw.  FULL_DEVICE is where the dev-full case
// writes; empty where there is none.
Run launch(const Case &c, const std::vector<std::string> &command,
           const std::vector<std::string> &args, const std::string &full_device);
// The whole file at PATH; ends the driver where it cannot be read.
std::string read_file(const std::string &path);
// What a program started here is given as ARG.
std::string delivered(const std::string &arg);
// --echo: writes each ARG framed, as framed() says.
int echo(const std::vector<std::string> &args);
// --leave-child: leaves behind a child that writes to standard output after
// this process has exited.
int leave_child();

// Why case C cannot run on this platform, whatever the machine has; null
// where it can.  Each platform's skips.cpp has every such reason, and
// run_case.cpp asks before anything of the case is set up.
const char *fixed_skip(const Case &c);

// The program that does nothing, built as the program is, against whose
// calls the program's own are judged (Linux); empty where none was given,
// and then why the build does not judge them, where it says.  In
// run_case.cpp, from the command line.
const std::string &reference_program();
const std::string &unaudited_by_build();

// In run_case.cpp.
// What the echo writes for ARGS: each as its length, a colon, its bytes and
// a line feed.
std::string framed(const std::vector<std::string> &args);
// Says why the case cannot be run here, and ends it as skipped (77).
[[noreturn]] void skip(const std::string &why);
// Says what went wrong with the driver itself, and ends it with 2.
[[noreturn]] void broken(const std::string &what);
// Whether ARGS asks for a helper that stands in for the program (--echo,
// --leave-child), which is to find everything as the program would.
bool stands_in(const std::vector<std::string> &args);
// The modes that are the same on every platform, for ARGS, the command line
// after the driver's name.  SELF is this driver, as the words before the
// program in a COMMAND start it.
int run_case(const std::vector<std::string> &args, const std::string &self);

// In verdict.cpp: each returns 0 where what it judges passes, and otherwise
// says why on standard output and returns 1.
// The run of case C, where BLOCK is the expected block.
int judge_case(const Case &c, const Run &run, const std::string &block);
// The run of the echo in place of the program, for case C.
int judge_echo(const Case &c, const Run &run);
// The run of a program that leaves a child behind.
int judge_straggler(const Run &run);
// The table against NAMES, the tests that the build registered.
int judge_table(const std::vector<std::string> &names);

} // namespace driver

#endif
