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
// own, so that the terminal receives standard output alone.
// A pipe whose reader has gone is "broken" with SIGPIPE ignored, so that the
// write fails, and "severed" with SIGPIPE at its default, which ends the
// program as it ends any program.
enum class Out { file, pipe, null, closed, full, broken, severed, terminal };
// What it is given as standard input, where standard output is no terminal:
// "silent" is a pipe that stays open and empty, "typed" one that holds a
// line typed ahead for whatever runs next, which the program must leave.
enum class In { null, closed, silent, typed };
// Under Wine an empty environment still holds the WINE* variables,
// SystemRoot and SystemDrive, which Wine adds to every process it starts.
enum class Env { inherited, empty };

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
};

// The rows, in cases.cpp.
const std::vector<Case> &case_table();

// Seconds a run may take before it counts as waiting on something.
constexpr int limit = 30;
// Milliseconds that the streams may take to end once the program and all it
// started have gone.
constexpr int settle_ms = 2000;

// What a typed-ahead line holds.
constexpr const char *typed_ahead = "typed ahead\n";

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
    // The terminal's modes and size (the console's modes on Windows) before
    // and after the run, as bytes to compare; empty where there was none.
    std::string terminal_before;
    std::string terminal_after;
    // What was left unread of the line typed ahead, where one was.
    std::string typed_left;
    // Whether standard input's file status flags were as they had been.
    bool in_flags_kept = true;
    // Where standard output's file offset was left, and the file's size;
    // -1 where standard output was no file.
    std::int64_t offset = -1;
    std::int64_t size = -1;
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

// Each platform's launch file (launch_posix.cpp, launch_windows.cpp)
// defines these.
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
// says why on standard error and returns 1.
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
