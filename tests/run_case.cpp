// SPDX-License-Identifier: MIT
// Black-box cases for intro, one row each in the table below.  Each case
// starts the program as a shell or another program would (fork and exec, or
// CreateProcessW with its standard handles), gives it the standard input,
// output and error, arguments and environment of its row, and compares what
// comes out byte for byte.
//
//   run_case CASE EXPECTED [--full-device=PATH] COMMAND...
//   run_case --registered NAME...
//
// EXPECTED holds the block as written with bare line feeds; on Windows the C
// runtime's text mode stores each as CR LF.  COMMAND starts the program,
// with any launcher (such as valgrind) in front of it.  A run that is still
// going after the time limit is ended and fails.  Exit status: 0 passed,
// 1 failed, 77 skipped (what the case needs is not on this system), 2 usage.
// With --registered, it fails unless the NAMEs, the tests that the build
// registered, are exactly the rows of the table.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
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
extern char **environ; // NOLINT: the process's environment, as POSIX names it
#endif

namespace {

// What the program is given as standard output.  A terminal is its standard
// input and error too, as in an interactive shell.
enum class Out { file, pipe, null, closed, full, broken, terminal };
// What it is given as standard input, where standard output is no terminal.
enum class In { null, closed, silent };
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
    {"terminal", Out::terminal},
    {"dev-full", Out::full, In::null, Env::inherited, {}, "No space left on device"},
    {"stdout-closed", Out::closed, In::null, Env::inherited, {}, "Bad file descriptor"},
    {"broken-pipe", Out::broken, In::null, Env::inherited, {}, "Broken pipe", "Invalid argument"},
};
// clang-format on

// Seconds a run may take before it counts as waiting on something.
constexpr int limit = 30;

constexpr int skipped = 77;

#ifdef _WIN32
constexpr bool windows = true;
#else
constexpr bool windows = false;
#endif

struct Run {
    bool finished = true;
    std::string status; // how it ended, as "exit status N" or otherwise
    int code = -1;      // its exit status, where it exited
    std::string out;    // standard output, where it was read
    std::string err;    // standard error (a terminal: all it showed)
};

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

// The bytes as they would be stored in text mode.
std::string text_mode(const std::string &bytes)
{
    if (!windows)
        return bytes;
    std::string stored;
    for (char c : bytes) {
        if (c == '\n')
            stored += '\r';
        stored += c;
    }
    return stored;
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

// What a terminal shows after it was sent OUTPUT: the text of each line,
// without trailing blanks or blank lines, and where its cursor is.  It
// follows the carriage returns, line feeds and cursor moves that a terminal
// or a pseudo console sends, and passes over other control sequences.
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
            } else if (c == '\b') {
                column -= column > 0 ? 1 : 0;
            } else if (c == '\x1b') {
                i = escape(output, i + 1);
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

    // Acts on the sequence that starts after ESC at I; returns where it ends.
    std::size_t escape(const std::string &s, std::size_t i)
    {
        if (i >= s.size())
            return i;
        if (s[i] == ']') { // a title or the like, up to BEL or ESC backslash
            while (++i < s.size() && s[i] != '\a' && !(s[i] == '\\' && s[i - 1] == '\x1b'))
                ;
            return i;
        }
        if (s[i] != '[')
            return i;
        std::vector<std::size_t> numbers{0};
        while (++i < s.size() && !(s[i] >= '@' && s[i] <= '~')) {
            if (s[i] >= '0' && s[i] <= '9')
                numbers.back() = numbers.back() * 10 + static_cast<std::size_t>(s[i] - '0');
            else if (s[i] == ';')
                numbers.push_back(0);
        }
        if (i >= s.size())
            return i;
        std::size_t n = numbers[0] > 0 ? numbers[0] : 1;
        std::string &line = lines[row];
        switch (s[i]) {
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
            if (numbers[0] == 2 || numbers[0] == 3)
                lines.assign(lines.size(), std::string());
            else if (numbers[0] == 0) {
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
        return i;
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

// A handle that the started program inherits.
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

// Reads a pipe to its end on a thread of its own, so that no pipe fills up
// while another is waited on.
struct Reader {
    HANDLE pipe;
    std::string bytes;
    HANDLE thread = nullptr;

    explicit Reader(HANDLE h) : pipe(h)
    {
        thread = CreateThread(nullptr, 0, &Reader::loop, this, 0, nullptr);
        if (thread == nullptr)
            failed_call("CreateThread");
    }
    static DWORD WINAPI loop(void *self)
    {
        auto *reader = static_cast<Reader *>(self);
        char chunk[4096];
        DWORD n = 0;
        while (ReadFile(reader->pipe, chunk, sizeof chunk, &n, nullptr) && n > 0)
            reader->bytes.append(chunk, n);
        return 0;
    }
    // The bytes read, once the writers have gone or the wait has run out.
    std::string finish(DWORD wait_ms)
    {
        if (WaitForSingleObject(thread, wait_ms) != WAIT_OBJECT_0)
            broken("a pipe stayed open after the program ended");
        CloseHandle(thread);
        CloseHandle(pipe);
        return bytes;
    }
};

// What a driver started inside a pseudo console is told, before the
// command line that it is to run there.
const std::wstring in_console = L" --in-console ";

// Inside the pseudo console: runs the rest of this process's command line
// with the console as its standard input, output and error, and ends with
// its exit status.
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
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = console_in;
    start.hStdOutput = console_out;
    start.hStdError = console_out;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                        &process))
        failed_call("CreateProcessW");
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    return static_cast<int>(code);
}

using CreatePseudoConsoleFn = HRESULT(WINAPI *)(COORD, HANDLE, HANDLE, DWORD, void **);
using ClosePseudoConsoleFn = void(WINAPI *)(void *);
#ifndef PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE
#define PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE ProcThreadAttributeValue(22, FALSE, TRUE, FALSE)
#endif

Run launch(const Case &c, const std::vector<std::string> &command, const std::string &full_device)
{
    std::wstring line;
    for (const std::string &word : command)
        line += (line.empty() ? L"" : L" ") + quoted(wide(word));
    for (const std::string &arg : c.args)
        line += L" " + quoted(wide(arg));

    // Only the handles meant for the program are made inheritable.
    HANDLE out = INVALID_HANDLE_VALUE;
    HANDLE in = INVALID_HANDLE_VALUE;
    HANDLE keep = nullptr; // an end that this driver holds while the program runs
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
    case Out::full:
        if (full_device.empty())
            skip("no full device on this system");
        out = inheritable(open_file(wide(full_device), GENERIC_WRITE, OPEN_EXISTING, 0));
        break;
    case Out::broken: {
        HANDLE reader = nullptr;
        make_pipe(reader, out);
        CloseHandle(reader);
        inheritable(out);
        break;
    }
    case Out::terminal:
        break;
    }
    switch (c.in) {
    case In::null:
        in = inheritable(open_file(L"NUL", GENERIC_READ, OPEN_EXISTING, 0));
        break;
    case In::closed:
        break;
    case In::silent:
        make_pipe(in, keep);
        inheritable(in);
        break;
    }
    HANDLE err_pipe = nullptr, err = nullptr;
    make_pipe(err_pipe, err);
    inheritable(err);

    STARTUPINFOEXW start{};
    start.StartupInfo.cb = sizeof start;
    DWORD flags = CREATE_UNICODE_ENVIRONMENT;
    BOOL inherit = TRUE;
    void *console = nullptr;
    ClosePseudoConsoleFn close_console = nullptr;
    // Read by CreateProcessW below, so it lives as long as this function.
    // cppcheck-suppress variableScope
    std::vector<char> attributes;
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
        if (FAILED(create_console(COORD{80, 25}, console_in, console_out, 0, &console)))
            skip("a pseudo console could not be made");
        CloseHandle(console_in);
        CloseHandle(console_out);
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributes.resize(size);
        start.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
        if (!InitializeProcThreadAttributeList(start.lpAttributeList, 1, 0, &size) ||
            !UpdateProcThreadAttribute(start.lpAttributeList, 0,
                                       PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console, sizeof console,
                                       nullptr, nullptr))
            failed_call("UpdateProcThreadAttribute");
        flags |= EXTENDED_STARTUPINFO_PRESENT;
        // A process started in a pseudo console keeps the standard handles
        // of whoever started it (Wine gives it this driver's), so the program
        // is started by this driver again, inside the console, as a command
        // prompt there would start it.
        wchar_t self[MAX_PATH + 1];
        if (GetModuleFileNameW(nullptr, self, MAX_PATH + 1) == 0)
            failed_call("GetModuleFileNameW");
        line = quoted(self) + in_console + line;
        inherit = FALSE;
    } else {
        start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        start.StartupInfo.hStdInput = in;
        start.StartupInfo.hStdOutput = out;
        start.StartupInfo.hStdError = err;
        flags |= CREATE_NO_WINDOW;
    }
    wchar_t no_variables[2] = {L'\0', L'\0'};

    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit, flags,
                        c.env == Env::empty ? no_variables : nullptr, nullptr, &start.StartupInfo,
                        &process))
        broken("cannot start " + command[0] + ": error " + std::to_string(GetLastError()));
    CloseHandle(process.hThread);
    // The program holds its own ends now; the readers see the end of each
    // pipe once it has gone.
    for (HANDLE h : {out, in, err})
        if (h != INVALID_HANDLE_VALUE && h != file)
            CloseHandle(h);
    Reader err_reader(err_pipe);
    std::unique_ptr<Reader> out_reader;
    if (out_pipe != nullptr)
        out_reader = std::make_unique<Reader>(out_pipe);

    Run run;
    if (WaitForSingleObject(process.hProcess, limit * 1000) != WAIT_OBJECT_0) {
        run.finished = false;
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    run.code = static_cast<int>(code);
    run.status = "exit status " + std::to_string(code);
    if (console != nullptr)
        close_console(console);
    if (keep != nullptr)
        CloseHandle(keep);
    if (out_reader)
        run.out = out_reader->finish(10000);
    run.err = err_reader.finish(10000);
    if (file != nullptr) {
        char chunk[4096];
        DWORD n = 0;
        SetFilePointer(file, 0, nullptr, FILE_BEGIN);
        while (ReadFile(file, chunk, sizeof chunk, &n, nullptr) && n > 0)
            run.out.append(chunk, n);
        CloseHandle(file);
    }
    if (c.out == Out::terminal)
        std::swap(run.out, run.err);
    return run;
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

Run launch(const Case &c, const std::vector<std::string> &command, const std::string &full_device)
{
    std::vector<std::string> words(command);
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    std::transform(words.begin(), words.end(), std::back_inserter(argv),
                   [](std::string &word) { return word.data(); });
    argv.push_back(nullptr);
    std::string program = find_program(command[0]);
    char *no_variables[] = {nullptr};
    char **envp = c.env == Env::empty ? no_variables : environ;

    // What the child makes of its standard descriptors: -1 closes one.
    int child_in = -1;
    int child_out = -1;
    int out_pipe[2] = {-1, -1};
    int in_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    std::FILE *file = nullptr;
    switch (c.out) {
    case Out::file:
        file = std::tmpfile();
        if (file == nullptr)
            failed_call("tmpfile");
        child_out = private_fd(fileno(file));
        break;
    case Out::pipe:
    case Out::broken:
        make_pipe(out_pipe);
        child_out = out_pipe[1];
        if (c.out == Out::broken) {
            close(out_pipe[0]);
            out_pipe[0] = -1;
        }
        break;
    case Out::null:
        child_out = open_private("/dev/null", O_WRONLY);
        break;
    case Out::closed:
    case Out::terminal:
        break;
    case Out::full:
        if (full_device.empty())
            skip("no full device on this system");
        child_out = open_private(full_device.c_str(), O_WRONLY);
        break;
    }
    switch (c.in) {
    case In::null:
        child_in = open_private("/dev/null", O_RDONLY);
        break;
    case In::closed:
        break;
    case In::silent:
        make_pipe(in_pipe);
        child_in = in_pipe[0];
        break;
    }

    pid_t pid = -1;
    int terminal = -1;
    if (c.out == Out::terminal) {
#ifdef INTRO_HAVE_FORKPTY
        winsize size{};
        size.ws_row = 25;
        size.ws_col = 80;
        pid = checked(forkpty(&terminal, nullptr, nullptr, &size), "forkpty");
        if (pid == 0) {
            execve(program.c_str(), argv.data(), envp);
            _exit(127);
        }
        private_fd(terminal);
#else
        skip("no pseudo-terminal (forkpty) on this system");
#endif
    } else {
        make_pipe(err_pipe);
        pid = checked(fork(), "fork");
        if (pid == 0) {
            // Descriptors 0 to 2 of this driver are always open, so none of
            // these is one of them, and dup2 leaves each copy inheritable.
            const int from[] = {child_in, child_out, err_pipe[1]};
            for (int fd = 0; fd < 3; ++fd) {
                if (from[fd] < 0)
                    close(fd);
                else if (dup2(from[fd], fd) < 0)
                    _exit(126);
            }
            // The program meets a pipe whose reader has gone as a failed
            // write, not as a signal, where the case asks for that.
            signal(SIGPIPE, c.out == Out::broken ? SIG_IGN : SIG_DFL);
            execve(program.c_str(), argv.data(), envp);
            _exit(127);
        }
    }
    for (int fd : {child_in, child_out, err_pipe[1]})
        if (fd >= 0 && !(file != nullptr && fd == fileno(file)))
            close(fd);

    // Reads the pipes (or the terminal) as the program writes, until it ends
    // or the time is up.
    Run run;
    std::string *sinks[] = {&run.out, &run.err};
    std::vector<pollfd> watched;
    for (int fd : {c.out == Out::terminal ? terminal : out_pipe[0], err_pipe[0]}) {
        watched.push_back(pollfd{fd, POLLIN, 0});
        if (fd >= 0)
            checked(fcntl(fd, F_SETFL, O_NONBLOCK), "fcntl");
    }
    auto drain = [&] {
        char chunk[4096];
        for (std::size_t i = 0; i < watched.size(); ++i) {
            ssize_t n = 0;
            while (watched[i].fd >= 0 && (n = read(watched[i].fd, chunk, sizeof chunk)) > 0)
                sinks[i]->append(chunk, static_cast<std::size_t>(n));
            // The end of the pipe, or a terminal with nobody left on it.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                close(watched[i].fd);
                watched[i].fd = -1;
            }
        }
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
    int wait_status = 0;
    for (;;) {
        poll(watched.data(), watched.size(), 20);
        drain();
        pid_t ended = waitpid(pid, &wait_status, WNOHANG);
        if (ended == pid)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            run.finished = false;
            kill(pid, SIGKILL);
            waitpid(pid, &wait_status, 0);
            break;
        }
    }
    drain();
    for (pollfd &p : watched)
        if (p.fd >= 0)
            close(p.fd);
    if (in_pipe[1] >= 0)
        close(in_pipe[1]);

    if (WIFEXITED(wait_status)) {
        run.code = WEXITSTATUS(wait_status);
        run.status = "exit status " + std::to_string(run.code);
    } else if (WIFSIGNALED(wait_status)) {
        run.status = "ended by signal " + std::to_string(WTERMSIG(wait_status));
    }
    if (file != nullptr) {
        std::rewind(file);
        char chunk[4096];
        std::size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
            run.out.append(chunk, n);
        std::fclose(file);
    }
    if (c.out == Out::terminal)
        std::swap(run.out, run.err);
    return run;
}

#endif

int fail(const std::string &why)
{
    std::fprintf(stderr, "FAIL: %s\n", why.c_str());
    return 1;
}

int check(const Case &c, const Run &run, const std::string &block)
{
    if (!run.finished)
        return fail("still running after " + std::to_string(limit) + " s");
    if (c.out == Out::terminal) {
        // The screen shows the block, and the cursor stands right after
        // "No.16", where the next prompt would follow it.
        Screen screen(run.err);
        std::size_t last = block.size() - (block.rfind('\n') + 1);
        bool cursor_after = screen.row + 1 == screen.lines.size() && screen.column == last;
        if (run.code != 0) {
            show("terminal", run.err);
            return fail(run.status + ", not 0");
        }
        if (screen.text() != block || !cursor_after) {
            show("expected", block);
            show("got", run.err);
            show("which shows", screen.text());
            return fail(cursor_after ? "the terminal does not show the block"
                                     : "the cursor is not right after No.16");
        }
        return 0;
    }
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

} // namespace

int main(int argc, char **argv)
{
#ifndef _WIN32
    // Whatever started this driver, its own descriptors 0 to 2 are open, so
    // that none it opens for the program can take their numbers.
    for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd)
            failed_call("open /dev/null");
    signal(SIGPIPE, SIG_IGN);
#endif
#ifdef _WIN32
    if (argc > 1 && std::strcmp(argv[1], "--in-console") == 0)
        return run_in_console();
#endif
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--registered")
        return registered({args.begin() + 1, args.end()});
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: run_case CASE EXPECTED [--full-device=PATH] COMMAND...\n");
        return 2;
    }
    const Case *chosen = std::find_if(std::begin(cases), std::end(cases),
                                      [&](const Case &c) { return args[0] == c.name; });
    if (chosen == std::end(cases))
        broken("no such case: " + args[0]);

    std::ifstream expected_file(args[1], std::ios::binary);
    std::string block((std::istreambuf_iterator<char>(expected_file)),
                      std::istreambuf_iterator<char>());
    if (!expected_file)
        broken("cannot read " + args[1]);
    std::string full_device;
    std::size_t first = 2;
    const std::string option = "--full-device=";
    if (args[first].compare(0, option.size(), option) == 0)
        full_device = args[first++].substr(option.size());
    std::vector<std::string> command(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
    if (command.empty())
        broken("no command to run");

    return check(*chosen, launch(*chosen, command, full_device), block);
}
