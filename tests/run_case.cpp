// SPDX-License-Identifier: MIT
// Black-box cases for intro, one row each in the table below.  Each case
// starts the program as a shell or another program would (fork and exec, or
// CreateProcessW with its standard handles), gives it the standard input,
// output and error, arguments and environment of its row, and compares what
// comes out byte for byte.
//
//   run_case CASE EXPECTED [--full-device=PATH] COMMAND...
//
// EXPECTED holds the block as written with bare line feeds; on Windows the C
// runtime's text mode stores each as CR LF.  PATH is a device on which every
// write fails for want of space; without one the dev-full case is skipped.
// The last word of COMMAND is the program; any words before it (a launcher
// such as valgrind, an emulator) start this driver's own helpers too.  The
// program is given its three standard streams and nothing else, default
// signal handling, and a process group (on Windows a job object) of its
// own.  The case ends once it has exited, nothing that it started is left
// and every stream it wrote to has ended: a process that outlives it, a
// stream held open after it, or a run still going at the time limit fails
// the case, and whatever is left is killed.  Exit status: 0 passed, 1
// failed, 77 skipped (what the case needs is missing here), 2 usage or the
// driver's own failure.
//
//   run_case --registered NAME...    fails unless the NAMEs, the tests that
//                                    the build registered, are the rows
//   run_case --straggler [WORDS...]  fails unless a program whose child
//                                    writes after it exited fails a case;
//                                    WORDS start this driver, as in COMMAND
//   run_case --echo ARG...           writes each ARG as its length, a colon,
//                                    its bytes (UTF-8 on Windows) and a line
//                                    feed: what a program started here gets
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX // std::min, not the macro
#endif
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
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
#endif

namespace {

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

std::vector<std::string> counting(int n)
{
    std::vector<std::string> numbers;
    for (int i = 1; i <= n; ++i)
        numbers.push_back(std::to_string(i));
    return numbers;
}

// Each row's name starts its line, where the build reads it.
// clang-format off
const Case cases[] = {
    {"file", Out::file},
    {"pipe", Out::pipe},
    {"stdout-null", Out::null},
    {"args-printf", Out::file, In::null, Env::inherited, {"%s", "%n%n%n", "%d %x %%", "%*.*s", "%"}},
    {"args-empty", Out::file, In::null, Env::inherited, {"", "", " "}},
    {"args-bytes", Out::file, In::null, Env::inherited, {"\xff\xfe", "caf\xe9", "a\tb\nc"}},
    {"args-quoting", Out::file, In::null, Env::inherited, {"a b", "\"", R"(a\\b\)", "\\\"x", "x\\", R"(\\")"}},
    {"args-options", Out::file, In::null, Env::inherited, {"--help", "--version", "-h", "--", "-"}},
    {"args-many", Out::file, In::null, Env::inherited, counting(2000)},
    {"env-empty", Out::file, In::null, Env::empty},
    {"stdin-closed", Out::file, In::closed},
    {"stdin-silent", Out::file, In::silent},
    {"stdin-typed", Out::file, In::typed},
    {"terminal", Out::terminal},
    {"dev-full", Out::full, In::null, Env::inherited, {}, "No space left on device"},
    {"stdout-closed", Out::closed, In::null, Env::inherited, {}, "Bad file descriptor"},
    {"broken-pipe", Out::broken, In::null, Env::inherited, {}, "Broken pipe", "Invalid argument"},
    {"broken-pipe-signal", Out::severed},
};
// clang-format on

// Seconds a run may take before it counts as waiting on something.
constexpr int limit = 30;
// Milliseconds that the streams may take to end once the program and all it
// started have gone.
constexpr int settle_ms = 2000;

constexpr int skipped = 77;

#ifdef _WIN32
constexpr bool windows = true;
#else
constexpr bool windows = false;
#endif

struct Run {
    std::string failure; // what was wrong with the run itself, if anything
    std::string status;  // how the program ended, as "exit status N" or otherwise
    int code = -1;       // its exit status, where it exited
    std::string out;     // standard output, or all that the terminal received
    std::string err;     // standard error
};

const char *const outlived = "a process it started outlived it";

// What a typed-ahead line holds.
const char *const typed_ahead = "typed ahead\n";

std::string still_running() { return "still running after " + std::to_string(limit) + " s"; }

// Says why the case cannot be run here, and ends it as skipped.
[[noreturn]] void skip(const std::string &why)
{
    std::printf("SKIP: %s\n", why.c_str());
    std::exit(skipped);
}

[[noreturn]] void broken(const std::string &what)
{
    std::fprintf(stderr, "run_case: %s\n", what.c_str());
    std::exit(2);
}

// Each line feed after a carriage return, as a terminal sends a line end
// and Windows stores one in text mode.
std::string crlf(const std::string &bytes)
{
    std::string with_cr;
    for (char c : bytes) {
        if (c == '\n')
            with_cr += '\r';
        with_cr += c;
    }
    return with_cr;
}

// The bytes as they would be stored in text mode.
std::string text_mode(const std::string &bytes) { return windows ? crlf(bytes) : bytes; }

// What the echo writes for ARGS.
std::string framed(const std::vector<std::string> &args)
{
    std::string text;
    for (const std::string &arg : args)
        text += std::to_string(arg.size()) + ':' + arg + '\n';
    return text;
}

// Shows bytes so that line ends ($) and carriage returns (^M) are visible.
void show(const char *what, const std::string &bytes)
{
    std::fprintf(stderr, "--- %s, %zu bytes:\n", what, bytes.size());
    std::string shown;
    for (char byte : bytes) {
        auto c = static_cast<unsigned char>(byte);
        if (c == '\n') {
            shown += "$\n";
        } else if (c < 32 || c == 127) {
            shown += '^';
            shown += static_cast<char>(c ^ 64);
        } else if (c > 127) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            shown += hex;
        } else {
            shown += static_cast<char>(c);
        }
    }
    std::fprintf(stderr, "%s\n", shown.c_str());
}

#ifdef _WIN32

std::wstring wide(const std::string &utf8)
{
    if (utf8.empty())
        return {};
    // Bytes that are not UTF-8 become U+FFFD: a Windows command line is text.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), n);
    return text;
}

std::string utf8(const std::wstring &text)
{
    if (text.empty())
        return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n,
                        nullptr, nullptr);
    return bytes;
}

// What a program started here is given as ARG.
std::string delivered(const std::string &arg) { return utf8(wide(arg)); }

// One argument quoted so that the C runtime's start-up splits the command
// line back into exactly it: backslashes are literal except before a quote,
// where they are doubled, and the quote itself is escaped.
std::wstring quoted(const std::wstring &arg)
{
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return arg;
    std::wstring q = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        q.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        q += c;
    }
    q.append(2 * backslashes, L'\\');
    return q + L"\"";
}

[[noreturn]] void failed_call(const char *what)
{
    broken(std::string(what) + " failed, error " + std::to_string(GetLastError()));
}

std::wstring own_path()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0)
            failed_call("GetModuleFileNameW");
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(2 * path.size());
    }
}

// A handle that a process started here may inherit, where it is named in
// the list of handles that it is given.
HANDLE inheritable(HANDLE h)
{
    if (!SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        failed_call("SetHandleInformation");
    return h;
}

HANDLE open_file(const std::wstring &path, DWORD access, DWORD creation, DWORD flags)
{
    HANDLE h =
        CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, creation, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        failed_call("CreateFileW");
    return h;
}

void make_pipe(HANDLE &read_end, HANDLE &write_end)
{
    if (!CreatePipe(&read_end, &write_end, nullptr, 0))
        failed_call("CreatePipe");
}

using CreatePseudoConsoleFn = HRESULT(WINAPI *)(COORD, HANDLE, HANDLE, DWORD, void **);
using ClosePseudoConsoleFn = void(WINAPI *)(void *);
#ifndef PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE
#define PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE ProcThreadAttributeValue(22, FALSE, TRUE, FALSE)
#endif

// The attributes of a process started here: the only handles it inherits,
// and the pseudo console it is attached to, if any.
class Attributes {
  public:
    Attributes(const std::vector<HANDLE> &handles, void *console) : handles_(handles)
    {
        DWORD count = (handles_.empty() ? 0U : 1U) + (console != nullptr ? 1U : 0U);
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, count, 0, &size);
        buffer_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
        if (!InitializeProcThreadAttributeList(list_, count, 0, &size))
            failed_call("InitializeProcThreadAttributeList");
        bool listed =
            handles_.empty() ||
            UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                      handles_.size() * sizeof(HANDLE), nullptr, nullptr);
        bool attached = console == nullptr ||
                        UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE,
                                                  console, sizeof console, nullptr, nullptr);
        if (!listed || !attached)
            failed_call("UpdateProcThreadAttribute");
    }
    Attributes(const Attributes &) = delete;
    Attributes &operator=(const Attributes &) = delete;
    ~Attributes() { DeleteProcThreadAttributeList(list_); }
    [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

  private:
    std::vector<HANDLE> handles_; // read by CreateProcessW, so kept here
    std::vector<char> buffer_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Starts LINE suspended with the standard handles IN, OUT and ERR (null or
// INVALID_HANDLE_VALUE: none), which are all that it inherits.
PROCESS_INFORMATION start_process(std::wstring line, HANDLE in, HANDLE out, HANDLE err, DWORD flags,
                                  wchar_t *environment, void *console)
{
    std::vector<HANDLE> handed;
    for (HANDLE h : {in, out, err})
        if (h != nullptr && h != INVALID_HANDLE_VALUE &&
            std::find(handed.begin(), handed.end(), h) == handed.end())
            handed.push_back(h);
    Attributes attributes(handed, console);
    STARTUPINFOEXW start{};
    start.StartupInfo.cb = sizeof start;
    start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    start.StartupInfo.hStdInput = in;
    start.StartupInfo.hStdOutput = out;
    start.StartupInfo.hStdError = err;
    start.lpAttributeList = attributes.list();
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, !handed.empty(),
                        flags | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                            EXTENDED_STARTUPINFO_PRESENT,
                        environment, nullptr, &start.StartupInfo, &process))
        broken("cannot start " + utf8(line) + ": error " + std::to_string(GetLastError()));
    return process;
}

// Reads a pipe to its end on a thread of its own, so that no pipe fills up
// while another is waited on.
class Reader {
  public:
    explicit Reader(HANDLE pipe) : pipe_(pipe)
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
    // has not must outlive its thread: see abandon.
    bool ended(DWORD ms) { return WaitForSingleObject(thread_, ms) == WAIT_OBJECT_0; }
    [[nodiscard]] const std::string &bytes() const { return bytes_; }

  private:
    static DWORD WINAPI loop(void *self)
    {
        auto *reader = static_cast<Reader *>(self);
        char chunk[4096];
        DWORD n = 0;
        while (ReadFile(reader->pipe_, chunk, sizeof chunk, &n, nullptr) && n > 0)
            reader->bytes_.append(chunk, n);
        return 0;
    }
    HANDLE pipe_;
    HANDLE thread_ = nullptr;
    std::string bytes_;
};

// Leaves a reader whose pipe another process still holds open to the end of
// this process, as its thread may still be filling it.
void abandon(std::unique_ptr<Reader> reader) { static_cast<void>(reader.release()); }

// Whether any process of JOB other than PROGRAM is left.
bool others_left(HANDLE job, DWORD program)
{
    // The list's header and room for a few dozen processes; a longer list
    // already says that some are left.
    std::vector<ULONG_PTR> buffer(64);
    auto *ids = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST *>(buffer.data());
    if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, ids,
                                   static_cast<DWORD>(buffer.size() * sizeof buffer[0]), nullptr)) {
        if (GetLastError() != ERROR_MORE_DATA)
            failed_call("QueryInformationJobObject");
        return true;
    }
    const ULONG_PTR *listed = ids->ProcessIdList;
    for (DWORD i = 0; i < ids->NumberOfProcessIdsInList; ++i)
        if (listed[i] != program)
            return true;
    return false;
}

// What a driver started inside a pseudo console is told, before the
// command line that it is to run there.
const std::wstring in_console = L" --in-console ";

// Inside the pseudo console: runs the rest of this process's command line
// with the console as its standard input and output and this process's
// standard error, and ends with its exit status.
int run_in_console()
{
    std::wstring line = GetCommandLineW();
    line.erase(0, line.find(in_console) + in_console.size());
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE console_in =
        CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherited, OPEN_EXISTING, 0, nullptr);
    HANDLE console_out =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherited, OPEN_EXISTING, 0, nullptr);
    if (console_in == INVALID_HANDLE_VALUE || console_out == INVALID_HANDLE_VALUE)
        failed_call("CreateFileW CONOUT$");
    DWORD in_before = 0, out_before = 0, in_after = 0, out_after = 0;
    GetConsoleMode(console_in, &in_before);
    GetConsoleMode(console_out, &out_before);
    PROCESS_INFORMATION process = start_process(
        line, console_in, console_out, GetStdHandle(STD_ERROR_HANDLE), 0, nullptr, nullptr);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    GetConsoleMode(console_in, &in_after);
    GetConsoleMode(console_out, &out_after);
    // Said on standard error, which fails the case and shows this.
    if (in_after != in_before || out_after != out_before)
        std::fprintf(stderr, "run_case: the program left the console's modes changed\n");
    return static_cast<int>(code);
}

// The pseudo console passes on no byte of the program's: it draws the screen
// that results, with sequences of its own (clear the screen, place, hide and
// show the cursor, reset the colours, set the title).  So what the program
// wrote that the console absorbed before drawing cannot be seen here: a
// bell, a clear screen or cursor move that changes nothing shown, text that
// one write overwrote ("No.17", a backspace, "6").  What the console drew is
// judged instead: each of its sequences is one of its own, the text it drew
// is the block's, in order and nothing more, and the screen shows the block
// with the cursor right after No.16.

// Whether SEQUENCE, from ESC to its end, is one that the console sends of
// itself.
bool console_own(const std::string &sequence)
{
    if (sequence.compare(0, 4, "\x1b]0;") == 0 || sequence.compare(0, 4, "\x1b]2;") == 0)
        return true; // the title
    if (sequence.size() < 3 || sequence[1] != '[')
        return false;
    std::string params = sequence.substr(2, sequence.size() - 3);
    char kind = sequence.back();
    bool numbers = params.find_first_not_of("0123456789;") == std::string::npos;
    if (kind == 'm') // colours reset, never set
        return params.empty() || params == "0";
    if (kind == 'h' || kind == 'l') // its private modes, the cursor's visibility among them
        return !params.empty() && params[0] == '?' &&
               params.find_first_not_of("0123456789;", 1) == std::string::npos;
    return numbers && kind != '\0' && std::strchr("HfJKXABCDG", kind) != nullptr;
}

// Where the sequence that starts with ESC at I ends (its last byte).
std::size_t sequence_end(const std::string &s, std::size_t i)
{
    if (i + 1 >= s.size())
        return i;
    if (s[i + 1] == ']') { // up to BEL or ESC backslash
        std::size_t end = i + 2;
        while (end < s.size() && s[end] != '\a' && !(s[end] == '\\' && s[end - 1] == '\x1b'))
            ++end;
        return std::min(end, s.size() - 1);
    }
    if (s[i + 1] != '[')
        return i + 1;
    std::size_t end = i + 2;
    while (end < s.size() && !(s[end] >= '@' && s[end] <= '~'))
        ++end;
    return std::min(end, s.size() - 1);
}

// What a screen shows after it was sent OUTPUT: the text of each line,
// without trailing blanks or blank lines, and where its cursor is.
struct Screen {
    std::vector<std::string> lines{1};
    std::size_t row = 0;
    std::size_t column = 0;

    explicit Screen(const std::string &output)
    {
        for (std::size_t i = 0; i < output.size(); ++i) {
            char c = output[i];
            if (c == '\r') {
                column = 0;
            } else if (c == '\n') {
                move_to(row + 1, column);
            } else if (c == '\x1b') {
                std::size_t end = sequence_end(output, i);
                if (output[i + 1 < output.size() ? i + 1 : i] == '[')
                    act(output.substr(i + 2, end - i - 2), output[end]);
                i = end;
            } else if (static_cast<unsigned char>(c) >= 32) {
                std::string &line = lines[row];
                if (line.size() <= column)
                    line.resize(column + 1, ' ');
                line[column++] = c;
            }
        }
    }

    void move_to(std::size_t to_row, std::size_t to_column)
    {
        row = to_row;
        column = to_column;
        if (lines.size() <= row)
            lines.resize(row + 1);
    }

    // Acts on the control sequence with PARAMS that ends in KIND.
    void act(const std::string &params, char kind)
    {
        std::vector<std::size_t> numbers{0};
        for (char c : params) {
            if (c >= '0' && c <= '9')
                numbers.back() = numbers.back() * 10 + static_cast<std::size_t>(c - '0');
            else if (c == ';')
                numbers.push_back(0);
        }
        std::size_t n = numbers[0] > 0 ? numbers[0] : 1;
        std::string &line = lines[row];
        switch (kind) {
        case 'H':
        case 'f':
            move_to(n - 1, numbers.size() > 1 && numbers[1] > 0 ? numbers[1] - 1 : 0);
            break;
        case 'A':
            move_to(row > n ? row - n : 0, column);
            break;
        case 'B':
            move_to(row + n, column);
            break;
        case 'C':
            column += n;
            break;
        case 'D':
            column = column > n ? column - n : 0;
            break;
        case 'G':
            column = n - 1;
            break;
        case 'K': // erase in line: to its end, to the cursor, or all of it
            if (numbers[0] == 0 && line.size() > column)
                line.resize(column);
            else if (numbers[0] == 1)
                line.replace(0, std::min(column + 1, line.size()),
                             std::min(column + 1, line.size()), ' ');
            else if (numbers[0] == 2)
                line.clear();
            break;
        case 'J':
            if (numbers[0] == 2 || numbers[0] == 3) {
                lines.assign(lines.size(), std::string());
            } else if (numbers[0] == 0) {
                if (line.size() > column)
                    line.resize(column);
                lines.resize(row + 1);
            }
            break;
        case 'X': // erase characters
            if (line.size() > column)
                line.replace(column, std::min(n, line.size() - column),
                             std::min(n, line.size() - column), ' ');
            break;
        default:
            break;
        }
    }

    [[nodiscard]] std::string text() const
    {
        std::vector<std::string> shown(lines);
        for (std::string &line : shown)
            line.erase(line.find_last_not_of(' ') + 1);
        while (!shown.empty() && shown.back().empty())
            shown.pop_back();
        std::string joined;
        for (std::size_t i = 0; i < shown.size(); ++i)
            joined += (i > 0 ? "\n" : "") + shown[i];
        return joined;
    }
};

// Why what the pseudo console SENT is not the BLOCK drawn alone; empty if
// it is.
std::string console_fault(const std::string &sent, const std::string &block)
{
    std::string drawn;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        auto c = static_cast<unsigned char>(sent[i]);
        if (c == 0x1b) {
            std::size_t end = sequence_end(sent, i);
            if (!console_own(sent.substr(i, end - i + 1)))
                return "the console passed on a control sequence of the program's";
            i = end;
        } else if (c != '\r' && c != '\n' && (c < 32 || c == 127)) {
            return "the console passed on a control character of the program's";
        } else if (c >= 32) {
            drawn += static_cast<char>(c);
        }
    }
    std::string letters = block;
    letters.erase(std::remove(letters.begin(), letters.end(), '\n'), letters.end());
    if (drawn != letters)
        return "the console drew other text than the block";
    Screen screen(sent);
    std::size_t last = block.size() - (block.rfind('\n') + 1);
    if (screen.text() != block)
        return "the screen does not show the block";
    if (screen.row + 1 != screen.lines.size() || screen.column != last)
        return "the cursor is not right after No.16";
    return {};
}

Run launch(const Case &c, const std::vector<std::string> &command,
           const std::vector<std::string> &args, const std::string &full_device)
{
    std::wstring line;
    for (const std::string &word : command)
        line += (line.empty() ? L"" : L" ") + quoted(wide(word));
    for (const std::string &arg : args)
        line += L" " + quoted(wide(arg));

    // The handles meant for the program: INVALID_HANDLE_VALUE leaves one
    // closed.
    HANDLE out = INVALID_HANDLE_VALUE;
    HANDLE in = INVALID_HANDLE_VALUE;
    HANDLE keep = nullptr; // an end that this driver holds while the program runs
    HANDLE typed_copy = nullptr;
    HANDLE file = nullptr;
    HANDLE out_pipe = nullptr;
    switch (c.out) {
    case Out::file: {
        wchar_t dir[MAX_PATH + 1], name[MAX_PATH + 1];
        if (GetTempPathW(MAX_PATH + 1, dir) == 0 || GetTempFileNameW(dir, L"int", 0, name) == 0)
            failed_call("GetTempFileNameW");
        file = open_file(name, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE);
        out = inheritable(file);
        break;
    }
    case Out::pipe:
        make_pipe(out_pipe, out);
        inheritable(out);
        break;
    case Out::null:
        out = inheritable(open_file(L"NUL", GENERIC_WRITE, OPEN_EXISTING, 0));
        break;
    case Out::closed:
        break;
    case Out::full: {
        if (full_device.empty())
            skip("no full device on this system");
        out = CreateFileW(wide(full_device).c_str(), GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD error = GetLastError();
        if (out == INVALID_HANDLE_VALUE &&
            (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND))
            skip("no full device here: " + full_device + " is missing");
        if (out == INVALID_HANDLE_VALUE)
            failed_call("CreateFileW");
        inheritable(out);
        break;
    }
    case Out::broken: {
        HANDLE reader = nullptr;
        make_pipe(reader, out);
        CloseHandle(reader);
        inheritable(out);
        break;
    }
    case Out::severed:
        skip("no SIGPIPE on Windows: there a write to a pipe whose reader has gone fails, "
             "as broken-pipe checks");
    case Out::terminal:
        break;
    }
    switch (c.in) {
    case In::null:
        if (c.out != Out::terminal)
            in = inheritable(open_file(L"NUL", GENERIC_READ, OPEN_EXISTING, 0));
        break;
    case In::closed:
        break;
    case In::silent:
    case In::typed:
        make_pipe(in, keep);
        inheritable(in);
        if (c.in == In::typed) {
            DWORD length = static_cast<DWORD>(std::strlen(typed_ahead));
            DWORD written = 0;
            if (!WriteFile(keep, typed_ahead, length, &written, nullptr) || written != length)
                failed_call("WriteFile");
            if (!DuplicateHandle(GetCurrentProcess(), in, GetCurrentProcess(), &typed_copy, 0,
                                 FALSE, DUPLICATE_SAME_ACCESS))
                failed_call("DuplicateHandle");
        }
        break;
    }
    HANDLE err_pipe = nullptr, err = nullptr;
    make_pipe(err_pipe, err);
    inheritable(err);

    void *console = nullptr;
    ClosePseudoConsoleFn close_console = nullptr;
    DWORD flags = 0;
    if (c.out == Out::terminal) {
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        auto create_console = reinterpret_cast<CreatePseudoConsoleFn>(
            reinterpret_cast<void *>(GetProcAddress(kernel, "CreatePseudoConsole")));
        close_console = reinterpret_cast<ClosePseudoConsoleFn>(
            reinterpret_cast<void *>(GetProcAddress(kernel, "ClosePseudoConsole")));
        if (create_console == nullptr || close_console == nullptr)
            skip("no pseudo console on this system (Windows 10 1809 or later has one)");
        HANDLE console_in = nullptr, console_out = nullptr;
        make_pipe(console_in, keep);
        make_pipe(out_pipe, console_out);
        HRESULT made = create_console(COORD{80, 25}, console_in, console_out, 0, &console);
        if (FAILED(made)) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(made));
            broken(std::string("CreatePseudoConsole failed, error ") + code);
        }
        CloseHandle(console_in);
        CloseHandle(console_out);
        // A process started in a pseudo console keeps the standard handles
        // of whoever started it (Wine gives it this driver's), so the program
        // is started by this driver again, inside the console, as a command
        // prompt there would start it.
        line = quoted(own_path()) + in_console + line;
        in = nullptr;
    } else {
        // No console of its own, which would be a process of its job.
        flags = DETACHED_PROCESS;
    }
    wchar_t no_variables[2] = {L'\0', L'\0'};

    // A job that ends with this driver, so that nothing it holds survives a
    // driver that is killed.
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION job_limits{};
    job_limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job == nullptr || !SetInformationJobObject(job, JobObjectExtendedLimitInformation,
                                                   &job_limits, sizeof job_limits))
        failed_call("CreateJobObjectW");
    PROCESS_INFORMATION process =
        start_process(line, in, c.out == Out::terminal ? nullptr : out, err, flags,
                      c.env == Env::empty ? no_variables : nullptr, console);
    if (!AssignProcessToJobObject(job, process.hProcess)) {
        TerminateProcess(process.hProcess, 1);
        failed_call("AssignProcessToJobObject");
    }
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    // The program holds its own ends now; the readers see the end of each
    // pipe once it and all it started have gone.
    for (HANDLE h : {out, in, err})
        if (h != INVALID_HANDLE_VALUE && h != nullptr && h != file)
            CloseHandle(h);
    auto err_reader = std::make_unique<Reader>(err_pipe);
    std::unique_ptr<Reader> out_reader;
    if (out_pipe != nullptr)
        out_reader = std::make_unique<Reader>(out_pipe);

    Run run;
    if (WaitForSingleObject(process.hProcess, limit * 1000) != WAIT_OBJECT_0) {
        run.failure = still_running();
        TerminateJobObject(job, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
    } else if (others_left(job, process.dwProcessId)) {
        run.failure = outlived;
        TerminateJobObject(job, 1);
    }
    ULONGLONG settled = GetTickCount64() + settle_ms;
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    run.code = static_cast<int>(code);
    run.status = "exit status " + std::to_string(code);
    if (console != nullptr)
        close_console(console);
    if (keep != nullptr)
        CloseHandle(keep);
    auto left = [&] {
        ULONGLONG now = GetTickCount64();
        return static_cast<DWORD>(now < settled ? settled - now : 0);
    };
    if (out_reader && out_reader->ended(left())) {
        run.out = out_reader->bytes();
    } else if (out_reader) {
        abandon(std::move(out_reader));
        if (run.failure.empty())
            run.failure = c.out == Out::terminal ? "the pseudo console held open after it exited"
                                                 : "standard output held open after it exited";
    }
    if (err_reader->ended(left())) {
        run.err = err_reader->bytes();
    } else {
        abandon(std::move(err_reader));
        if (run.failure.empty())
            run.failure = "standard error held open after it exited";
    }
    CloseHandle(job);
    if (typed_copy != nullptr) {
        // What was typed ahead is for whatever runs next, untouched.
        DWORD unread = 0;
        if (!PeekNamedPipe(typed_copy, nullptr, 0, nullptr, &unread, nullptr))
            failed_call("PeekNamedPipe");
        CloseHandle(typed_copy);
        if (unread != std::strlen(typed_ahead) && run.failure.empty())
            run.failure = "read what was typed ahead on standard input";
    }
    if (file != nullptr) {
        // Where the program left the file pointer that it shares with
        // whatever writes to the file next: after all it wrote.
        LARGE_INTEGER at{}, size{};
        if (!SetFilePointerEx(file, LARGE_INTEGER{}, &at, FILE_CURRENT) ||
            !GetFileSizeEx(file, &size))
            failed_call("SetFilePointerEx");
        if (at.QuadPart != size.QuadPart && run.failure.empty())
            run.failure = "left standard output's file pointer at " + std::to_string(at.QuadPart) +
                          " of " + std::to_string(size.QuadPart) + " bytes";
        char chunk[4096];
        DWORD n = 0;
        SetFilePointer(file, 0, nullptr, FILE_BEGIN);
        while (ReadFile(file, chunk, sizeof chunk, &n, nullptr) && n > 0)
            run.out.append(chunk, n);
        CloseHandle(file);
    }
    return run;
}

std::string read_file(const std::string &path)
{
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        broken("cannot read " + path);
    std::string bytes;
    char chunk[4096];
    DWORD n = 0;
    do {
        if (!ReadFile(h, chunk, sizeof chunk, &n, nullptr))
            broken("cannot read " + path);
        bytes.append(chunk, n);
    } while (n > 0);
    CloseHandle(h);
    return bytes;
}

// The helper that --straggler starts: it leaves behind a child that writes
// to standard output after it has exited.
int leave_child()
{
    PROCESS_INFORMATION process = start_process(
        quoted(own_path()) + L" --late-write", GetStdHandle(STD_INPUT_HANDLE),
        GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE), 0, nullptr, nullptr);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return 0;
}

int late_write()
{
    Sleep(300);
    DWORD n = 0;
    return WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "X", 1, &n, nullptr) ? 0 : 1;
}

int echo(const std::vector<std::string> &args)
{
    // Bytes as they are: no CR before each line feed.
    _setmode(_fileno(stdout), _O_BINARY);
    std::string text = framed(args);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

#else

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

std::string delivered(const std::string &arg) { return arg; }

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

    int out_pipe[2] = {-1, -1};
    int in_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    int terminal = -1;
    int terminal_copy = -1;
    std::string terminal_before;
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
        terminal_before = terminal_state(terminal_copy);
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

    Run run;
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
                run.failure = outlived;
                tree.kill_all();
            }
        } else if (!ended && Clock::now() > deadline) {
            run.failure = still_running();
            tree.kill_all();
            tree.ended(wait_status);
            ended = true;
            settled = Clock::now() + std::chrono::milliseconds(settle_ms);
        }
        if (ended && !open)
            break;
        if (Clock::now() > settled) {
            for (const Stream &s : streams)
                if (s.fd >= 0 && run.failure.empty())
                    run.failure = std::string(s.name) + " held open after it exited";
            break;
        }
    }
    for (const Stream &s : streams)
        if (s.fd >= 0)
            close(s.fd);
    if (in_pipe[1] >= 0)
        close(in_pipe[1]);
    if (terminal_copy >= 0) {
        if (terminal_state(terminal_copy) != terminal_before && run.failure.empty())
            run.failure = "left the terminal's modes or size changed";
        close(terminal_copy);
    }
    if (typed_copy >= 0) {
        // What was typed ahead is for whatever runs next, untouched, and the
        // pipe is as blocking as it was.
        bool flags_kept = checked(fcntl(typed_copy, F_GETFL), "fcntl") == typed_flags;
        checked(fcntl(typed_copy, F_SETFL, typed_flags | O_NONBLOCK), "fcntl");
        std::string left;
        char chunk[64];
        ssize_t n = 0;
        while ((n = read(typed_copy, chunk, sizeof chunk)) > 0)
            left.append(chunk, static_cast<std::size_t>(n));
        close(typed_copy);
        if (run.failure.empty() && left != typed_ahead)
            run.failure = "read what was typed ahead on standard input";
        else if (run.failure.empty() && !flags_kept)
            run.failure = "changed the flags of standard input";
    }

    if (WIFEXITED(wait_status)) {
        run.code = WEXITSTATUS(wait_status);
        run.status = "exit status " + std::to_string(run.code);
    } else if (WIFSIGNALED(wait_status)) {
        run.status = "ended by signal " + std::to_string(WTERMSIG(wait_status));
    }
    if (file != nullptr) {
        // Where the program left the offset that it shares with whatever
        // writes to the file next: after all it wrote.
        off_t at = lseek(fileno(file), 0, SEEK_CUR);
        off_t size = lseek(fileno(file), 0, SEEK_END);
        if (at != size && run.failure.empty())
            run.failure = "left standard output's offset at " + std::to_string(at) + " of " +
                          std::to_string(size) + " bytes";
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

// The helper that --straggler starts: it leaves behind a child that writes
// to standard output after it has exited.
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

#endif

int fail(const std::string &why)
{
    std::fprintf(stderr, "FAIL: %s\n", why.c_str());
    return 1;
}

int check(const Case &c, const Run &run, const std::string &block)
{
    if (!run.failure.empty()) {
        show("stdout", run.out);
        show("stderr", run.err);
        return fail(run.failure);
    }
    if (c.out == Out::terminal) {
        if (run.code != 0) {
            show("terminal", run.out);
            show("stderr", run.err);
            return fail(run.status + ", not 0");
        }
        if (!run.err.empty()) {
            show("stderr", run.err);
            return fail("wrote to standard error");
        }
#ifdef _WIN32
        std::string fault = console_fault(run.out, block);
        if (!fault.empty()) {
            show("expected", block);
            show("got", run.out);
            return fail(fault);
        }
#else
        std::string expected = crlf(block);
        if (run.out != expected) {
            show("expected", expected);
            show("got", run.out);
            return fail("the terminal did not receive the block alone");
        }
#endif
        return 0;
    }
#ifndef _WIN32
    if (c.out == Out::severed) {
        // Ended by the signal, as any program is, with nothing to say.
        std::string expected = "ended by signal " + std::to_string(SIGPIPE);
        if (run.status != expected) {
            show("stderr", run.err);
            return fail(run.status + ", not " + expected + " (SIGPIPE)");
        }
        if (!run.err.empty()) {
            show("stderr", run.err);
            return fail("wrote to standard error");
        }
        return 0;
    }
#endif
    if (c.cause == nullptr) {
        if (run.code != 0) {
            show("stderr", run.err);
            return fail(run.status + ", not 0");
        }
        if (!run.err.empty()) {
            show("stderr", run.err);
            return fail("wrote to standard error");
        }
        std::string expected = text_mode(block);
        if (c.out != Out::null && run.out != expected) {
            show("expected", expected);
            show("got", run.out);
            return fail("standard output is not the block");
        }
        return 0;
    }
    // The block could not be delivered: the program must say so, and why.
    const char *cause = windows && c.windows_cause != nullptr ? c.windows_cause : c.cause;
    std::string message = text_mode(std::string("intro: write error: ") + cause + "\n");
    if (run.code != 1) {
        show("stderr", run.err);
        return fail(run.status + ", not 1");
    }
    if (run.err != message) {
        show("expected", message);
        show("got", run.err);
        return fail("standard error is not the write error");
    }
    return 0;
}

// The echo, started as the program was, must have been given the row's
// arguments exactly.
int check_echo(const Case &c, const Run &run)
{
    std::vector<std::string> args;
    std::transform(c.args.begin(), c.args.end(), std::back_inserter(args), delivered);
    std::string expected = framed(args);
    if (!run.failure.empty() || run.code != 0 || !run.err.empty()) {
        show("stderr", run.err);
        return fail("the echo: " + (run.failure.empty() ? run.status : run.failure));
    }
    if (run.out != expected) {
        show("expected", expected);
        show("got", run.out);
        return fail("the arguments did not arrive as given");
    }
    return 0;
}

int registered(const std::vector<std::string> &names)
{
    int status = 0;
    for (const Case &c : cases) {
        auto named = [&](const Case &other) { return std::strcmp(other.name, c.name) == 0; };
        if (std::count_if(std::begin(cases), std::end(cases), named) > 1)
            status = fail(std::string("more than one row is named ") + c.name);
        if (std::count(names.begin(), names.end(), c.name) != 1)
            status = fail(std::string("row ") + c.name + " is not registered as one test");
    }
    for (const std::string &name : names)
        if (std::none_of(std::begin(cases), std::end(cases),
                         [&](const Case &c) { return name == c.name; }))
            status = fail("test " + name + " is no row of the table");
    return status;
}

int straggler(std::vector<std::string> command)
{
    command.emplace_back("--leave-child");
    Run run = launch(Case{"straggler", Out::pipe}, command, {}, "");
    if (run.failure == outlived)
        return 0;
    show("stdout", run.out);
    show("stderr", run.err);
    return fail("a program whose child wrote after it exited got " +
                (run.failure.empty() ? run.status : run.failure) + ", not: " + outlived);
}

// SELF is this driver, as the words before the program in COMMAND start it.
int drive(const std::vector<std::string> &args, const std::string &self)
{
    if (!args.empty() && args[0] == "--registered")
        return registered({args.begin() + 1, args.end()});
    if (!args.empty() && args[0] == "--straggler") {
        std::vector<std::string> command(args.begin() + 1, args.end());
        command.push_back(self);
        return straggler(command);
    }
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: run_case CASE EXPECTED [--full-device=PATH] COMMAND...\n");
        return 2;
    }
    const Case *chosen = std::find_if(std::begin(cases), std::end(cases),
                                      [&](const Case &c) { return args[0] == c.name; });
    if (chosen == std::end(cases))
        broken("no such case: " + args[0]);
    // Read and closed before the program starts.
    std::string block = read_file(args[1]);
    std::string full_device; // none where empty
    std::size_t first = 2;
    const std::string option = "--full-device=";
    for (; first < args.size(); ++first) {
        if (args[first].compare(0, option.size(), option) == 0)
            full_device = args[first].substr(option.size());
        else if (!args[first].empty()) // an option that a build system left out
            break;
    }
    std::vector<std::string> command(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
    if (command.empty())
        broken("no command to run");

    int status = check(*chosen, launch(*chosen, command, chosen->args, full_device), block);
    if (status == 0 && !chosen->args.empty()) {
        command.back() = self;
        command.emplace_back("--echo");
        status = check_echo(*chosen, launch(*chosen, command, chosen->args, full_device));
    }
    return status;
}

} // namespace

#ifdef _WIN32
// cppcheck-suppress unusedFunction ; the entry point where -municode links
int wmain(int argc, wchar_t **argv)
{
    if (argc > 1 && std::wcscmp(argv[1], L"--in-console") == 0)
        return run_in_console();
    if (argc > 1 && std::wcscmp(argv[1], L"--late-write") == 0)
        return late_write();
    std::vector<std::string> args;
    std::transform(argv + 1, argv + argc, std::back_inserter(args),
                   [](const wchar_t *arg) { return utf8(arg); });
    if (!args.empty() && args[0] == "--echo")
        return echo({args.begin() + 1, args.end()});
    if (!args.empty() && args[0] == "--leave-child")
        return leave_child();
    return drive(args, utf8(own_path()));
}
#else
int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--echo")
        return echo({args.begin() + 1, args.end()});
    if (!args.empty() && args[0] == "--leave-child")
        return leave_child();
    // Whatever started this driver, its own descriptors 0 to 2 are open, so
    // that none it opens for the program can take their numbers; a child
    // that has ended waits to be reaped; and a reader that has gone is a
    // failed write.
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
    return drive(args, find_program(argv[0]));
}
#endif
