// SPDX-License-Identifier: MIT
// How the case driver starts a program on Windows: CreateProcessW with its
// standard handles, in a job object of its own, and inside a pseudo console
// (CreatePseudoConsole, Windows 10 1809 and later) for the terminal case.
// It reports what the run did (Run) and judges none of it: that is
// verdict.cpp's.  The entry point, wmain, is here too.
#ifndef NOMINMAX
#define NOMINMAX // std::min, not the macro
#endif
#define WIN32_LEAN_AND_MEAN
#include "driver.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <iterator>
#include <memory>
#include <string>
#include <vector>
#include <windows.h>

namespace driver {

const Platform platform{true, 0};

namespace {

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
// INVALID_HANDLE_VALUE: none), which are all that it inherits, with ALSO if
// that is not null: a handle that its command line names.
PROCESS_INFORMATION start_process(std::wstring line, HANDLE in, HANDLE out, HANDLE err, DWORD flags,
                                  wchar_t *environment, void *console, HANDLE also = nullptr)
{
    std::vector<HANDLE> handed;
    for (HANDLE h : {in, out, err, also})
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
    // Wine now and then fails to create a process with an internal error
    // (ERROR_INTERNAL_ERROR) while many start at once.  Nothing of the
    // program has run then, so another try judges the same program.
    for (int tries = 1;; ++tries) {
        if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, !handed.empty(),
                           flags | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                               EXTENDED_STARTUPINFO_PRESENT,
                           environment, nullptr, &start.StartupInfo, &process))
            return process;
        DWORD error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR || tries == 3)
            broken("cannot start " + utf8(line) + ": error " + std::to_string(error));
        Sleep(100);
    }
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

// What a driver started inside a pseudo console is told, before the pipe
// that it reports on and the command line that it is to run there.
const std::wstring in_console = L" --in-console ";

// Inside the pseudo console: runs the command line that follows the report
// handle in this process's own, with the console as its standard input and
// output and this process's standard error, and ends with its exit status.
// It writes the console's input and output modes, before the run and after
// it, one line each, to the report pipe, for the driver outside to compare.
int run_in_console()
{
    std::wstring line = GetCommandLineW();
    line.erase(0, line.find(in_console) + in_console.size());
    std::size_t digits = line.find(L' ');
    auto report = reinterpret_cast<HANDLE>(
        static_cast<std::uintptr_t>(std::wcstoull(line.c_str(), nullptr, 10)));
    line.erase(0, digits == std::wstring::npos ? line.size() : digits + 1);
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE console_in =
        CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherited, OPEN_EXISTING, 0, nullptr);
    if (console_in == INVALID_HANDLE_VALUE)
        failed_call("CreateFileW CONIN$");
    HANDLE console_out =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherited, OPEN_EXISTING, 0, nullptr);
    if (console_out == INVALID_HANDLE_VALUE)
        failed_call("CreateFileW CONOUT$");
    auto modes = [&] {
        DWORD in = 0, out = 0;
        GetConsoleMode(console_in, &in);
        GetConsoleMode(console_out, &out);
        return "input " + std::to_string(in) + ", output " + std::to_string(out) + "\n";
    };
    std::string before = modes();
    PROCESS_INFORMATION process = start_process(
        line, console_in, console_out, GetStdHandle(STD_ERROR_HANDLE), 0, nullptr, nullptr);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    std::string states = before + modes();
    DWORD written = 0;
    if (!WriteFile(report, states.data(), static_cast<DWORD>(states.size()), &written, nullptr))
        failed_call("WriteFile to the report pipe");
    CloseHandle(report);
    return static_cast<int>(code);
}

// The child that --leave-child leaves behind: --late-write.
int late_write()
{
    Sleep(300);
    DWORD n = 0;
    return WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "X", 1, &n, nullptr) ? 0 : 1;
}

} // namespace

std::string delivered(const std::string &arg) { return utf8(wide(arg)); }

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
    HANDLE report = nullptr;        // where the driver inside the pseudo console reports
    HANDLE report_writer = nullptr; // its end of that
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
        make_pipe(report, report_writer);
        inheritable(report_writer);
        line = quoted(own_path()) + in_console +
               std::to_wstring(reinterpret_cast<std::uintptr_t>(report_writer)) + L" " + line;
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
                      c.env == Env::empty ? no_variables : nullptr, console, report_writer);
    if (!AssignProcessToJobObject(job, process.hProcess)) {
        TerminateProcess(process.hProcess, 1);
        failed_call("AssignProcessToJobObject");
    }
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    // The program holds its own ends now; the readers see the end of each
    // pipe once it and all it started have gone.
    for (HANDLE h : {out, in, err, report_writer})
        if (h != INVALID_HANDLE_VALUE && h != nullptr && h != file)
            CloseHandle(h);
    auto err_reader = std::make_unique<Reader>(err_pipe);
    std::unique_ptr<Reader> out_reader;
    if (out_pipe != nullptr)
        out_reader = std::make_unique<Reader>(out_pipe);

    Run run;
    if (WaitForSingleObject(process.hProcess, limit * 1000) != WAIT_OBJECT_0) {
        run.timed_out = true;
        TerminateJobObject(job, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
    } else if (others_left(job, process.dwProcessId)) {
        run.outlived = true;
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
        run.held_open = c.out == Out::terminal ? "the pseudo console" : "standard output";
    }
    if (err_reader->ended(left())) {
        run.err = err_reader->bytes();
    } else {
        abandon(std::move(err_reader));
        if (run.held_open.empty())
            run.held_open = "standard error";
    }
    CloseHandle(job);
    if (report != nullptr) {
        // The console's modes from before the run and after it, a line each;
        // nothing where the driver inside was ended before it could say.
        std::string states;
        char chunk[256];
        DWORD n = 0;
        while (ReadFile(report, chunk, sizeof chunk, &n, nullptr) && n > 0)
            states.append(chunk, n);
        CloseHandle(report);
        std::size_t first_end = states.find('\n');
        if (first_end != std::string::npos) {
            run.terminal_before = states.substr(0, first_end);
            run.terminal_after = states.substr(first_end + 1);
            if (!run.terminal_after.empty() && run.terminal_after.back() == '\n')
                run.terminal_after.pop_back();
        }
    }
    if (typed_copy != nullptr) {
        // What is left of the line typed ahead, looked at but not taken.
        // The writing end is closed by now, so a pipe that the program
        // emptied says so as a broken pipe.
        char unread[64];
        DWORD n = 0;
        if (!PeekNamedPipe(typed_copy, unread, sizeof unread, &n, nullptr, nullptr) &&
            GetLastError() != ERROR_BROKEN_PIPE)
            failed_call("PeekNamedPipe");
        CloseHandle(typed_copy);
        run.typed_left.assign(unread, n);
    }
    if (file != nullptr) {
        // Where the program left the file pointer that it shares with
        // whatever writes to the file next.
        LARGE_INTEGER at{}, size{};
        if (!SetFilePointerEx(file, LARGE_INTEGER{}, &at, FILE_CURRENT) ||
            !GetFileSizeEx(file, &size))
            failed_call("SetFilePointerEx");
        run.offset = at.QuadPart;
        run.size = size.QuadPart;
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

int echo(const std::vector<std::string> &args)
{
    // Bytes as they are: no CR before each line feed.
    _setmode(_fileno(stdout), _O_BINARY);
    std::string text = framed(args);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace driver

// cppcheck-suppress unusedFunction ; the entry point where -municode links
int wmain(int argc, wchar_t **argv)
{
    // The two helpers that only this file starts.
    if (argc > 1 && std::wcscmp(argv[1], L"--in-console") == 0)
        return driver::run_in_console();
    if (argc > 1 && std::wcscmp(argv[1], L"--late-write") == 0)
        return driver::late_write();
    std::vector<std::string> args;
    std::transform(argv + 1, argv + argc, std::back_inserter(args),
                   [](const wchar_t *arg) { return driver::utf8(arg); });
    return driver::run_case(args, driver::utf8(driver::own_path()));
}
