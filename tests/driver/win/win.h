// SPDX-License-Identifier: MIT
// What the files that start a program on Windows share: what a run is set
// up with (Setup, a part for each file), the readers of its pipes, and each
// function that one of these files calls in another, under the file that
// defines it.  Each file holds one concern: process.cpp the program's
// process and the job that it runs in, streams.cpp its standard streams,
// terminal.cpp the pseudo console, shell.cpp the command interpreter,
// fs.cpp files and folders, skips.cpp the rows that Windows cannot run,
// helpers.cpp the helpers that stand in for the program, and run.cpp one
// run from start to end, with the entry point.  Like the rest of the driver
// they report what a run did and judge none of it: that is verdict.cpp's.
#ifndef INTRO_TESTS_WIN_H
#define INTRO_TESTS_WIN_H

#ifndef NOMINMAX
#define NOMINMAX // std::min, not the macro
#endif
#define WIN32_LEAN_AND_MEAN
#include "../driver.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <windows.h>

namespace driver {

// run.cpp: one run and the entry point, and these, which every file here
// uses.

// UTF-8 as the UTF-16 that Windows' calls take.
std::wstring wide(const std::string &bytes);
// UTF-16 from Windows' calls as UTF-8.
std::string utf8(const std::wstring &text);
// Ends the driver as broken, naming WHAT it called and the error that the
// call left.
[[noreturn]] void failed_call(const char *what);
// What the system says of ERROR, as one line without its closing period;
// "error N" where it says nothing.
std::string system_message(DWORD error);

// The pseudo console's calls, looked up as the program runs: a system
// older than Windows 10 1809 has none.
using CreatePseudoConsoleFn = HRESULT(WINAPI *)(COORD, HANDLE, HANDLE, DWORD, void **);
using ClosePseudoConsoleFn = void(WINAPI *)(void *);

// The handles that a process started here is given: its standard input,
// output and error, and the others that its command line names.
// INVALID_HANDLE_VALUE leaves a standard handle closed.
struct Given {
    HANDLE in = INVALID_HANDLE_VALUE;
    HANDLE out = INVALID_HANDLE_VALUE;
    HANDLE err = INVALID_HANDLE_VALUE;
    std::vector<HANDLE> also;
};

// A run's set-up comes in parts, each written by the one file that owns it
// and read by any.

// streams.cpp's: the standard handles that the program is given, which
// this driver closes once it has started, and those that this driver
// keeps, to read once the run is over.
struct Streams {
    Given given;
    HANDLE in_writer = nullptr;  // the writing end of standard input's pipe
    HANDLE typed_copy = nullptr; // standard input's pipe, where a line was typed ahead
    HANDLE file = nullptr;       // standard output's file, to read
    HANDLE written = nullptr;    // the program's handle to that file, whose pointer it shares
    HANDLE out_pipe = nullptr;   // what standard output's pipe sends (its server end, if two-way)
    bool packets = false;        // that pipe keeps each write apart, to count
    // What filled that pipe before the program started, which is taken off
    // the front of what it sends.
    std::string filler;
    HANDLE err_pipe = nullptr;
};

// terminal.cpp's: the pseudo console, where the program runs in one or is
// started from one; and what the driver started inside it is given, the
// program's own handles among them, which its command line names.
struct Terminal {
    Given given;
    HANDLE in_writer = nullptr; // the writing end of the console's input
    HANDLE pipe = nullptr;      // what the pseudo console sends
    HANDLE report = nullptr;    // what the driver inside the pseudo console reports
    void *console = nullptr;
    ClosePseudoConsoleFn close_pseudo_console = nullptr;
};

// shell.cpp's: what the command interpreter writes, the program's output
// and the exit status of each of its runs.
struct Shell {
    std::wstring out;
    std::wstring statuses;
};

// fs.cpp's: the program's working folder and home, where the row gives it
// one.
struct Folder {
    std::wstring path;
};

// All that a run is set up with, and what this driver keeps of it.
struct Setup {
    Streams streams;
    Terminal terminal;
    Shell shell;
    Folder folder;
};

// Another copy of the program, running beside it in a job of its own, so
// that it is never counted among what the program left; and the reading
// end of its pipe, which nobody reads.  All null where there is none.
struct Copy {
    HANDLE job = nullptr;
    HANDLE process = nullptr;
    HANDLE reader = nullptr;
};

// Reads a pipe to its end on a thread of its own, so that no pipe fills up
// while another is waited on; where the pipe keeps each write apart
// (PACKETS), it counts them too.
class Reader {
  public:
    explicit Reader(HANDLE pipe, bool packets = false) : pipe_(pipe), packets_(packets)
    {
        thread_ = CreateThread(nullptr, 0, &Reader::loop, this, 0, nullptr);
        if (thread_ == nullptr)
            failed_call("CreateThread");
    }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    ~Reader()
    {
        CloseHandle(thread_);
        CloseHandle(pipe_);
    }
    // Whether the pipe has ended within MS milliseconds.  A reader whose pipe
    // has not must outlive its thread: see abandon (streams.cpp).
    bool ended(DWORD ms) { return WaitForSingleObject(thread_, ms) == WAIT_OBJECT_0; }
    [[nodiscard]] const std::string &bytes() const { return bytes_; }
    [[nodiscard]] int writes() const { return writes_; }

  private:
    // A message larger than the chunk comes in parts, each but the last
    // with ERROR_MORE_DATA.  An empty message is no write of the block's,
    // and does not end a pipe that keeps writes apart, as an empty read
    // ends any other.
    static DWORD WINAPI loop(void *self)
    {
        auto *reader = static_cast<Reader *>(self);
        char chunk[4096];
        DWORD n = 0;
        for (;;) {
            bool whole = ReadFile(reader->pipe_, chunk, sizeof chunk, &n, nullptr) != FALSE;
            if (!whole && GetLastError() != ERROR_MORE_DATA)
                break;
            if (whole && n == 0 && !reader->packets_)
                break;
            reader->bytes_.append(chunk, n);
            if (whole && n > 0 && reader->packets_)
                ++reader->writes_;
        }
        return 0;
    }
    HANDLE pipe_;
    bool packets_;
    HANDLE thread_ = nullptr;
    std::string bytes_;
    int writes_ = 0;
};

// The readers of one run's pipes; each is missing where its pipe is.
struct Readers {
    std::unique_ptr<Reader> console;
    std::unique_ptr<Reader> out;
    std::unique_ptr<Reader> err;
};

// process.cpp: the program's process and the job that it runs in.

// One argument quoted so that the C runtime's start-up splits the command
// line back into exactly it: backslashes are literal except before a quote,
// where they are doubled, and the quote itself is escaped.
std::wstring quoted(const std::wstring &arg);
// WORDS as a command line that the C runtime splits back into them.
std::wstring command_line(const std::vector<std::string> &words);
// This driver's own executable, which it starts again as a helper.
std::wstring own_path();
// A handle that a process started here may inherit, where it is named in
// the list of handles that it is given.
HANDLE inheritable(HANDLE h);
// Starts LINE suspended with the handles GIVEN (a standard handle null or
// INVALID_HANDLE_VALUE: none), which are all that it inherits, with FLAGS
// and ENVIRONMENT (null: this driver's), in FOLDER, where not null.  Where
// the three standard handles are null and it starts in a pseudo console,
// it is given that console's, and none of this driver's.  Where
// CreateProcessW fails, the process is null and WHY says so, as "could not
// start LINE: CreateProcessW: " and the system's words: the driver's own
// failure, as nothing of LINE ever ran.
PROCESS_INFORMATION try_start_process(std::string &why, std::wstring line, const Given &given,
                                      DWORD flags, wchar_t *environment, void *console,
                                      const wchar_t *folder = nullptr);
// The same, which ends the driver as broken, with WHY, where LINE cannot
// be started.
PROCESS_INFORMATION start_process(const std::wstring &line, const Given &given, DWORD flags,
                                  wchar_t *environment, void *console,
                                  const wchar_t *folder = nullptr);
// A job that ends with this driver, so that nothing it holds survives a
// driver that is killed.
HANDLE make_job();
// Waits for the PROCESS of JOB until DEADLINE, the time limit, and kills
// the job where it is still running or has left another process; says so
// in RUN, with how the process ended.
void wait_for(HANDLE job, PROCESS_INFORMATION process, ULONGLONG deadline, Run &run);
// Starts LINE in JOB as case C and S ask, and closes the handles that it
// was given, so that the readers see the end of each pipe once it and all
// it started have gone.  Where the row runs the program in a pseudo
// console, LINE is the driver inside it, with what S's terminal gives it.
PROCESS_INFORMATION start_in_job(HANDLE job, const std::wstring &line, const Case &c,
                                 const Setup &s);
// Starts LINE, the program's own command, as case C and S ask, with S's
// standard input, the null device for its standard error and a pipe that
// another writer has filled for its output, as a copy whose reader is
// busy; returns once its write is seen waiting there, or it has ended,
// which a copy of a sound program does not, or the time limit has passed.
Copy start_waiting_copy(const std::wstring &line, const Case &c, const Setup &s);
// Kills COPY, where there is one, and waits for it, so that nothing of it
// outlives the run; a copy that cannot be ended ends the driver, whose
// closing of the job kills it then.
void end_copy(const Copy &copy);

// streams.cpp: the program's standard streams.

// An anonymous pipe, neither end of which a process inherits until it is
// made inheritable; ends the driver where none can be made.
void make_pipe(HANDLE &read_end, HANDLE &write_end);
// The time of GetTickCount64's MS milliseconds from now.
ULONGLONG from_now(int ms);
// Milliseconds from now to DEADLINE, a time of GetTickCount64's; 0 once it
// has passed.
DWORD until(ULONGLONG deadline);
// A pipe that another writer has already filled, whose next write waits;
// gives what filled it.  Skips first where that wait cannot be seen.
std::string make_full_pipe(HANDLE &read_end, HANDLE &write_end);
// Whether the write of PROCESS is seen waiting on the pipe whose reading
// end is PIPE, filled with FILLED bytes, before DEADLINE; false where it
// ends first.
bool seen_waiting(HANDLE pipe, std::size_t filled, HANDLE process, ULONGLONG deadline);
// Writes all of BYTES to H; ends the driver where it cannot.
void write_all(HANDLE h, const std::string &bytes, const char *where);
// All that H gives until its end.
std::string read_all(HANDLE h);
// Standard output as case C asks for it, but for a terminal's and the
// command interpreter's, which their own set-ups give.
void set_up_output(const Case &c, const std::string &full_device, Streams &streams);
// Standard input as case C asks for it, but for one that the driver inside
// the pseudo console gives: the console, or the null device of a program
// that it starts detached.
void set_up_input(const Case &c, Streams &streams, Run &run);
// Standard error as case C asks for it: a pipe of its own, or none.  Where
// the program runs at a prompt, the driver inside the pseudo console gives
// it the console instead, and this pipe is that driver's own, which says
// what went wrong there.
void set_up_error(const Case &c, Streams &streams);
// Starts reading standard output's and standard error's pipes, of those
// that there are.
void start_reading(const Streams &streams, Readers &readers);
// Once the run is over: what came through the pseudo console, standard
// output's pipe and standard error's, of those that there are, where each
// has ended within the time that they may take to settle; otherwise the
// first stream that was held open.  What the console sent is standard
// output only in the terminal case.  Where standard output's pipe keeps
// each write apart, how many writes came.
void read_pipes(const Case &c, const Setup &s, Readers readers, Run &run);
// What is left of the line typed ahead, looked at but not taken.  The
// writing end is closed by now, so a pipe that the program emptied says so
// as a broken pipe.
void read_typed_left(HANDLE typed_copy, Run &run);
// Standard output's file: all that it holds, and where the program left the
// file pointer that it shares with whatever writes to the file next.  Under
// Wine as on Windows, a handle that may only append has its pointer moved
// to the end by each write, so it reports that honestly too.
void read_output_file(const Streams &streams, Run &run);

// terminal.cpp: the pseudo console.

// Whether case C starts the program from inside a pseudo console: in it,
// as a terminal or with a screen buffer of its own there, or from a program
// there that holds it, detached.
bool inside_console(const Case &c);
// Makes the pseudo console for case C, into TERMINAL, and returns the
// command line that starts this driver again inside it to run LINE there.
// A process started in a pseudo console keeps the standard handles of
// whoever started it (Wine gives it this driver's), so the program is
// started by the driver inside, as a command prompt there would start it,
// with the console as its standard input; or, where the row starts it
// detached, as a build tool there would start a helper, with the null
// device.  Its standard output is the console in the terminal case and for
// the command interpreter, a screen buffer that the driver inside makes
// where the row gives one, and otherwise STREAMS' own; its standard error
// is the console where it runs at a prompt, and otherwise STREAMS' own, so
// that in the terminal case the console receives standard output alone.
std::wstring set_up_console(const Case &c, const Streams &streams, Terminal &terminal,
                            const std::wstring &line);
// Inside the pseudo console: runs the command line that follows the report
// pipe and the two handles in this process's own, with the console as its
// standard input, those handles as its standard output and error (0: the
// console), and ends with its exit status; a program started detached, or
// given a screen buffer of its own as its standard output, has the null
// device as its standard input instead.  Unless the program is to be alone
// in the console, it writes the console's state before the run, a blank
// line, and the state after it to the report pipe, for the driver outside
// to compare; then, where the program had a screen buffer of its own, a
// blank line and the text that the buffer held.  Where it cannot start the
// command line, it writes "=" and why there instead, and ends as broken.
int run_in_console();
// Closes the pseudo console of TERMINAL and the writing end of its input,
// where there is one, so that what it sends ends once its programs have
// gone.
void close_console(const Terminal &terminal);
// The console's state before the run and after it, as the driver inside
// reported it through REPORT: a facet a line, and a blank line after those
// from before; and where a blank line follows those from after, what the
// program's own screen buffer held, which is its standard output.  A
// report that says that the driver inside could not start what it was to
// run ends this driver as broken, with the same words.  The driver inside
// says the state from before as it starts the program, so a report without
// it is that driver's failure, not the program's, unless the time limit
// ended it or the program was to be alone there, where nothing of the
// console is reported.
void read_report(const Case &c, HANDLE report, Run &run);

// shell.cpp: the command interpreter.

// The system's own command interpreter, from its folder, quoted: the
// environment may name another.
std::wstring interpreter();
// Gives WORDS, a command, to the system's command interpreter, which runs
// it twice as a person types it at its prompt, "> FILE" and then ">> FILE",
// and records %ERRORLEVEL% after each in a file of its own, into SHELL;
// returns the interpreter's command line.  Delayed expansion (/v:on,
// !ERRORLEVEL!) reads each status when it is recorded, not when the line
// is read; the redirection comes first, as "echo 0>>f" redirects handle 0;
// and a recording last leaves the interpreter's own status that of the
// runs.  /d: none of the commands that the registry may add to every
// start.  /s: the outer quotes come off, and nothing else.
std::wstring set_up_shell(const std::vector<std::string> &words, Shell &shell);
// What the command interpreter left: the file that its two runs wrote, and
// the exit status that it recorded after each.
void read_shell_files(const Shell &shell, Run &run);

// fs.cpp: files and folders.

// The name of a new empty file in the temporary folder.
std::wstring temp_file();
// Opens PATH as CreateFileW does with ACCESS, CREATION and FLAGS, shared
// with every other opener; ends the driver where it cannot.
HANDLE open_file(const std::wstring &path, DWORD access, DWORD creation, DWORD flags);
// The folder that case C runs the program in, where it names one: a new
// empty folder as its working folder and home.  No access rule is set on
// it, so here the program can write even the one that it could not write
// elsewhere, and what holds for both is that it leaves the folder empty.
void set_up_folder(const Case &c, Folder &folder);
// What the program left in FOLDER, its working folder and home; then
// removes it, whatever is in it.
void leave_folder(const std::wstring &folder, Run &run);
// The whole file at NAME, which is deleted once read.
std::string take_file(const std::wstring &name);

// helpers.cpp: the helpers that stand in for the program.

// The child that --leave-child leaves behind: --late-write.
int late_write();

} // namespace driver

#endif
