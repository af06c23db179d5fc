// SPDX-License-Identifier: MIT
// How the case driver starts a program on Windows: CreateProcessW with its
// standard handles, in a job object of its own, and inside a pseudo console
// (CreatePseudoConsole, Windows 10 1809 and later) for the cases that run it
// in a terminal, where the system's command interpreter may start it too.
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
#include <cstdlib>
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

// Windows has no signals to send a program; a console sends its programs
// events, and one that no handler of the program's takes ends it with
// STATUS_CONTROL_C_EXIT.  Ctrl-Break is the one that a starter may send to
// the process group that it started alone, as SIGTERM is sent; nothing that
// a program can be sent stands for a hang-up.
Stopper stopper(Stop stop)
{
    auto ended = static_cast<int>(STATUS_CONTROL_C_EXIT);
    switch (stop) {
    case Stop::terminate:
        return {"Ctrl-Break", 0, ended};
    case Stop::interrupt:
        return {"Ctrl-C", 0, ended};
    case Stop::hang_up:
    case Stop::none:
        break;
    }
    return {"nothing", 0, 0};
}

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

// WORDS as a command line that the C runtime splits back into them.
std::wstring command_line(const std::vector<std::string> &words)
{
    std::wstring line;
    for (const std::string &word : words)
        line += (line.empty() ? L"" : L" ") + quoted(wide(word));
    return line;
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

// A pipe that keeps each write apart, as one message: a message-mode named
// pipe, whose reading end this driver holds and whose writing end it opens
// as a client, with the rights of an anonymous pipe's writing end.  Its name
// is this driver's own, taken only once, so that nothing else connects; it
// holds as much as an anonymous pipe does, so that a write waits no longer.
void make_message_pipe(HANDLE &read_end, HANDLE &write_end)
{
    static unsigned made = 0;
    std::wstring name = L"\\\\.\\pipe\\intro-case-" + std::to_wstring(GetCurrentProcessId()) +
                        L"-" + std::to_wstring(++made);
    read_end = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT |
                                    PIPE_REJECT_REMOTE_CLIENTS,
                                1, 0, 4096, 0, nullptr);
    if (read_end == INVALID_HANDLE_VALUE)
        failed_call("CreateNamedPipeW");
    write_end = open_file(name, GENERIC_WRITE | FILE_READ_ATTRIBUTES, OPEN_EXISTING, 0);
}

// Milliseconds from now to DEADLINE, a time of GetTickCount64's; 0 once it
// has passed.
DWORD until(ULONGLONG deadline)
{
    ULONGLONG now = GetTickCount64();
    return static_cast<DWORD>(now < deadline ? deadline - now : 0);
}

// Whether a write to the pipe whose writing end is H waits for room
// (PIPE_WAIT) or takes only what fits (PIPE_NOWAIT), for whoever holds it.
void set_pipe_mode(HANDLE h, DWORD mode)
{
    if (!SetNamedPipeHandleState(h, &mode, nullptr, nullptr))
        failed_call("SetNamedPipeHandleState");
}

// Fills the pipe whose writing end is H to the last byte, as the output of
// an earlier writer that the reader has not taken yet fills it, so that
// the program's first write waits, however small; gives what it wrote.
// Only a pipe that does not wait says where its room ends, so it waits
// again before anything else is given it.
std::string fill(HANDLE h)
{
    std::string lines;
    for (int line = 1; lines.size() < 4096; ++line)
        lines += "line " + std::to_string(line) + " of an earlier writer's, still unread\n";
    set_pipe_mode(h, PIPE_NOWAIT);
    std::string filler;
    for (std::size_t piece : {lines.size(), std::size_t{1}}) {
        for (;;) {
            DWORD n = 0;
            if (!WriteFile(h, lines.data(), static_cast<DWORD>(piece), &n, nullptr))
                failed_call("WriteFile to a pipe that does not wait");
            if (n == 0)
                break;
            filler.append(lines, 0, n);
        }
    }
    set_pipe_mode(h, PIPE_WAIT);
    return filler;
}

// Whether a write waits on the pipe whose reading end is H, which holds
// FILLED bytes where it is full: what a waiting write would add counts as
// held already.
bool write_waits(HANDLE h, std::size_t filled)
{
    DWORD held = 0;
    return PeekNamedPipe(h, nullptr, 0, nullptr, &held, nullptr) && held > filled;
}

// A thread's one-byte write to PIPE, a writing end, which waits where the
// pipe is full.
DWORD WINAPI write_a_byte(void *pipe)
{
    DWORD n = 0;
    return WriteFile(static_cast<HANDLE>(pipe), "x", 1, &n, nullptr) ? 0 : 1;
}

// Skips a stalled case unless this driver sees a write of its own wait on
// a full pipe: a reader that cannot tell when the program's write waits
// would never come back until the time limit.  A write that has gone
// through a moment after it was seen did not wait at all.  The pipe is
// emptied until the write has gone through, so that the thread ends; one
// that does not end in time keeps the pipe to the end of this driver.
void skip_unless_stall_seen()
{
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    make_pipe(read_end, write_end);
    std::size_t filled = fill(write_end).size();
    HANDLE writer = CreateThread(nullptr, 0, &write_a_byte, write_end, 0, nullptr);
    if (writer == nullptr)
        failed_call("CreateThread");
    ULONGLONG give_up = GetTickCount64() + 5000;
    bool seen = false;
    while (!seen && until(give_up) > 0) {
        Sleep(5);
        seen = write_waits(read_end, filled);
    }
    seen = seen && WaitForSingleObject(writer, 100) == WAIT_TIMEOUT;
    give_up = GetTickCount64() + 5000;
    bool ended = false;
    while (!ended && until(give_up) > 0) {
        DWORD held = 0;
        if (PeekNamedPipe(read_end, nullptr, 0, nullptr, &held, nullptr) && held > 0) {
            char chunk[4096];
            DWORD n = 0;
            ReadFile(read_end, chunk, std::min<DWORD>(held, sizeof chunk), &n, nullptr);
        }
        ended = WaitForSingleObject(writer, 5) == WAIT_OBJECT_0;
    }
    if (ended) {
        CloseHandle(writer);
        CloseHandle(write_end);
        CloseHandle(read_end);
    }
    if (!seen)
        skip("this system does not show a write that waits on a full pipe as bytes that the "
             "pipe holds (PeekNamedPipe), so nothing here can tell when the program's write "
             "waits");
}

// A pipe that another writer has already filled, whose next write waits;
// gives what filled it.  Skips first where that wait cannot be seen.
std::string make_full_pipe(HANDLE &read_end, HANDLE &write_end)
{
    skip_unless_stall_seen();
    make_pipe(read_end, write_end);
    return fill(write_end);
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
// INVALID_HANDLE_VALUE: none), which are all that it inherits with ALSO:
// handles that its command line names; in FOLDER, where not null.  Where
// all three are null and it starts in a pseudo console, it is given that
// console's, and none of this driver's.
PROCESS_INFORMATION start_process(std::wstring line, HANDLE in, HANDLE out, HANDLE err, DWORD flags,
                                  wchar_t *environment, void *console,
                                  const std::vector<HANDLE> &also = {},
                                  const wchar_t *folder = nullptr)
{
    std::vector<HANDLE> given{in, out, err};
    given.insert(given.end(), also.begin(), also.end());
    std::vector<HANDLE> handed;
    for (HANDLE h : given)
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
                           environment, folder, &start.StartupInfo, &process))
            return process;
        DWORD error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR || tries == 3)
            broken("cannot start " + utf8(line) + ": error " + std::to_string(error));
        Sleep(100);
    }
}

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
    // has not must outlive its thread: see abandon.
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

// Leaves a reader whose pipe another process still holds open to the end of
// this process, as its thread may still be filling it.
void abandon(std::unique_ptr<Reader> reader) { static_cast<void>(reader.release()); }

// The processes of JOB other than PROGRAM, into LEFT; false where there
// are more than the list's room for a few dozen, which already says that
// some are left.
bool others_in(HANDLE job, DWORD program, std::vector<DWORD> &left)
{
    std::vector<ULONG_PTR> buffer(64);
    auto *ids = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST *>(buffer.data());
    if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, ids,
                                   static_cast<DWORD>(buffer.size() * sizeof buffer[0]), nullptr)) {
        if (GetLastError() != ERROR_MORE_DATA)
            failed_call("QueryInformationJobObject");
        return false;
    }
    const ULONG_PTR *listed = ids->ProcessIdList;
    for (DWORD i = 0; i < ids->NumberOfProcessIdsInList; ++i)
        if (listed[i] != program)
            left.push_back(static_cast<DWORD>(listed[i]));
    return true;
}

// Whether any process of JOB other than PROGRAM is left.
bool others_left(HANDLE job, DWORD program)
{
    std::vector<DWORD> left;
    return !others_in(job, program, left) || !left.empty();
}

// Whether PROCESS runs the system's console host, whatever its folder.
bool console_host(HANDLE process)
{
    wchar_t path[MAX_PATH + 1];
    DWORD size = MAX_PATH + 1;
    if (!QueryFullProcessImageNameW(process, 0, path, &size))
        return false;
    std::wstring name(path, size);
    name.erase(0, name.find_last_of(L'\\') + 1);
    return CompareStringOrdinal(name.c_str(), -1, L"conhost.exe", -1, TRUE) == CSTR_EQUAL;
}

// Waits, as long as the streams may take to settle, for the console hosts
// of JOB where they are all that is left of it beside PROGRAM: the system
// starts one in the job for a console of a program's own that has no
// window (CREATE_NO_WINDOW), and it goes a moment after the last program
// there.  Where any other process is left, none is waited for: it is seen
// at once, with the host that it keeps.
void let_console_hosts_go(HANDLE job, DWORD program)
{
    std::vector<DWORD> left;
    if (!others_in(job, program, left))
        return;
    std::vector<HANDLE> opened;
    bool others = false;
    for (DWORD id : left) {
        HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
        if (process == nullptr)
            continue; // gone already
        others = others || !console_host(process);
        opened.push_back(process);
    }
    if (!others && !opened.empty())
        WaitForMultipleObjects(static_cast<DWORD>(opened.size()), opened.data(), TRUE, settle_ms);
    for (HANDLE process : opened)
        CloseHandle(process);
}

// Writes all of BYTES to H; ends the driver where it cannot.
void write_all(HANDLE h, const std::string &bytes, const char *where)
{
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size())
        failed_call(where);
}

// All that H gives until its end.
std::string read_all(HANDLE h)
{
    std::string bytes;
    char chunk[4096];
    DWORD n = 0;
    while (ReadFile(h, chunk, sizeof chunk, &n, nullptr) && n > 0)
        bytes.append(chunk, n);
    return bytes;
}

// The name of a new empty file in the temporary folder.
std::wstring temp_file()
{
    wchar_t dir[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    if (GetTempPathW(MAX_PATH + 1, dir) == 0 || GetTempFileNameW(dir, L"int", 0, name) == 0)
        failed_call("GetTempFileNameW");
    return name;
}

// What a driver started inside a pseudo console is told, before the pipe
// that it reports on, the handles that the program is to have as standard
// output and error, whether it runs the command interpreter, and the
// command line that it is to run there.
const std::wstring in_console = L" --in-console ";

// The number that starts LINE, which loses it and the space after.
std::uintptr_t next_number(std::wstring &line)
{
    std::size_t end = line.find(L' ');
    auto n = static_cast<std::uintptr_t>(std::wcstoull(line.c_str(), nullptr, 10));
    line.erase(0, end == std::wstring::npos ? line.size() : end + 1);
    return n;
}

HANDLE next_handle(std::wstring &line) { return reinterpret_cast<HANDLE>(next_number(line)); }

// The system's own command interpreter, from its folder, quoted: the
// environment may name another.
std::wstring interpreter()
{
    wchar_t system[MAX_PATH + 1];
    UINT n = GetSystemDirectoryW(system, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH)
        failed_call("GetSystemDirectoryW");
    return quoted(std::wstring(system, n) + L"\\cmd.exe");
}

// The console's state, one facet a line as "what=value", each named as a
// verdict names it.  Only the window's size counts, not where it is: the
// console moves it down as text fills the screen.  A state that cannot be
// read ends this helper, as a state not read is no state kept.
std::string console_state(HANDLE in, HANDLE out)
{
    DWORD in_mode = 0;
    DWORD out_mode = 0;
    if (!GetConsoleMode(in, &in_mode) || !GetConsoleMode(out, &out_mode))
        failed_call("GetConsoleMode");
    UINT in_page = GetConsoleCP();
    UINT out_page = GetConsoleOutputCP();
    if (in_page == 0 || out_page == 0)
        failed_call("GetConsoleCP");
    CONSOLE_SCREEN_BUFFER_INFO screen{};
    if (!GetConsoleScreenBufferInfo(out, &screen))
        failed_call("GetConsoleScreenBufferInfo");
    // An empty title reads as 0 characters too, so only the error says
    // that it could not be read.
    std::wstring title(32768, L'\0');
    SetLastError(ERROR_SUCCESS);
    DWORD title_length = GetConsoleTitleW(title.data(), static_cast<DWORD>(title.size()));
    if (title_length == 0 && GetLastError() != ERROR_SUCCESS)
        failed_call("GetConsoleTitleW");
    title.resize(std::min<std::size_t>(title_length, title.size()));
    CONSOLE_CURSOR_INFO cursor{};
    if (!GetConsoleCursorInfo(out, &cursor))
        failed_call("GetConsoleCursorInfo");
    const SMALL_RECT &window = screen.srWindow;
    auto pair = [](const char *what, unsigned long in_value, unsigned long out_value) {
        return std::string(what) + "=input " + std::to_string(in_value) + ", output " +
               std::to_string(out_value) + "\n";
    };
    return pair("modes", in_mode, out_mode) + pair("code pages", in_page, out_page) +
           "colours=" + std::to_string(screen.wAttributes) + "\n" +
           "screen buffer or window size=buffer " + std::to_string(screen.dwSize.X) + "x" +
           std::to_string(screen.dwSize.Y) + ", window " +
           std::to_string(window.Right - window.Left + 1) + "x" +
           std::to_string(window.Bottom - window.Top + 1) + "\n" + "title=" + utf8(title) + "\n" +
           "cursor=size " + std::to_string(cursor.dwSize) +
           (cursor.bVisible ? ", shown" : ", hidden") + "\n";
}

// How the driver inside the pseudo console starts the program, for MODE:
// with none of that console, as a program that holds one starts a helper
// whose output it takes (3: DETACHED_PROCESS, 4: CREATE_NO_WINDOW), or
// else as a program there.
DWORD console_flags(std::uintptr_t mode)
{
    return mode == 3 ? DETACHED_PROCESS : mode == 4 ? CREATE_NO_WINDOW : 0;
}

// Inside the pseudo console: runs the command line that follows the report
// pipe and the two handles in this process's own, with the console as its
// standard input, those handles as its standard output and error (0: the
// console), and ends with its exit status; a program started detached has
// the null device as its standard input instead.  It writes the console's
// state before the run, a blank line, and the state after it to the report
// pipe, for the driver outside to compare.
int run_in_console()
{
    std::wstring line = GetCommandLineW();
    line.erase(0, line.find(in_console) + in_console.size());
    HANDLE report = next_handle(line);
    HANDLE out = next_handle(line);
    HANDLE err = next_handle(line);
    std::uintptr_t mode = next_number(line);
    bool shell = mode == 1;
    bool alone = mode == 2;
    DWORD detached = console_flags(mode);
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
    if (shell) {
        // The interpreter may leave the console's modes as it set them up
        // for itself (Windows' own turns virtual terminal output on), as
        // they are in every console where a person has typed a command:
        // that is the state in which the program starts, and must keep.
        PROCESS_INFORMATION first = start_process(interpreter() + L" /d /c rem", console_in,
                                                  console_out, console_out, 0, nullptr, nullptr);
        ResumeThread(first.hThread);
        CloseHandle(first.hThread);
        WaitForSingleObject(first.hProcess, INFINITE);
        CloseHandle(first.hProcess);
    }
    // Said at once, so that a helper ended during the run leaves the state
    // from before it alone, which the verdict reads as unknown.
    if (!alone)
        write_all(report, console_state(console_in, console_out) + "\n",
                  "WriteFile to the report pipe");
    HANDLE in = console_in;
    if (detached != 0) {
        in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                         OPEN_EXISTING, 0, nullptr);
        if (in == INVALID_HANDLE_VALUE)
            failed_call("CreateFileW NUL");
    }
    PROCESS_INFORMATION process =
        start_process(line, in, out != nullptr ? out : console_out,
                      err != nullptr ? err : console_out, detached, nullptr, nullptr);
    if (alone) {
        // This helper leaves the console before the program runs, so that
        // the program finds itself the only process there, as a program
        // started by a double-click does.
        CloseHandle(console_in);
        CloseHandle(console_out);
        FreeConsole();
    }
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    if (!alone) {
        write_all(report, console_state(console_in, console_out), "WriteFile to the report pipe");
        CloseHandle(report);
    }
    return static_cast<int>(code);
}

// The child that --leave-child leaves behind: --late-write.
int late_write()
{
    Sleep(300);
    DWORD n = 0;
    return WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "X", 1, &n, nullptr) ? 0 : 1;
}

// The handles of one run: those that the program, or the driver inside its
// pseudo console, is given, which this driver closes once it has started;
// and those that this driver keeps, to read once the run is over.
struct Streams {
    // Given.  INVALID_HANDLE_VALUE leaves a standard handle closed.
    HANDLE in = INVALID_HANDLE_VALUE;
    HANDLE out = INVALID_HANDLE_VALUE;
    HANDLE err = INVALID_HANDLE_VALUE;
    std::vector<HANDLE> also; // others that the command line names
    // Kept.
    HANDLE keep = nullptr;       // the writing end of standard input's pipe or the console's
    HANDLE typed_copy = nullptr; // standard input's pipe, where a line was typed ahead
    HANDLE file = nullptr;       // standard output's file, to read
    HANDLE written = nullptr;    // the program's handle to that file, whose pointer it shares
    HANDLE out_pipe = nullptr;   // what standard output's pipe sends
    bool packets = false;        // that pipe keeps each write apart, to count
    // What filled that pipe before the program started, which is taken off
    // the front of what it sends.
    std::string filler;
    HANDLE err_pipe = nullptr;
    HANDLE console_pipe = nullptr; // what the pseudo console sends
    HANDLE report = nullptr;       // what the driver inside the pseudo console reports
    void *console = nullptr;
    ClosePseudoConsoleFn close_console = nullptr;
    // What the command interpreter writes: the program's output, and the
    // exit status of each of its runs.
    std::wstring shell_file;
    std::wstring statuses_file;
    // The program's working folder and home, where the row gives it one.
    std::wstring folder;
};

// A file that holds earlier_text, for the program to append to
// (Out::appended) or to write with its pointer at the end of that text.
void set_up_file_with_text(const Case &c, Streams &s)
{
    std::wstring name = temp_file();
    s.file = open_file(name, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE);
    write_all(s.file, earlier_text, "WriteFile to the file");
    s.written = s.file;
    if (c.out == Out::appended) {
        // The right to append and not to write, as ">>" opens a file: each
        // write goes to the end, wherever the file pointer was.
        s.written = open_file(name, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_EXISTING, 0);
    }
    s.out = inheritable(s.written);
}

// Standard output as case C asks for it, but for a terminal's and the
// command interpreter's, which their own set-ups give.
void set_up_output(const Case &c, const std::string &full_device, Streams &s)
{
    switch (c.out) {
    case Out::file:
        s.file = open_file(temp_file(), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE);
        s.written = s.file;
        s.out = inheritable(s.file);
        break;
    case Out::appended:
    case Out::after_text:
        set_up_file_with_text(c, s);
        break;
    case Out::pipe:
        make_pipe(s.out_pipe, s.out);
        inheritable(s.out);
        break;
    case Out::null:
        s.out = inheritable(open_file(L"NUL", GENERIC_WRITE, OPEN_EXISTING, 0));
        break;
    case Out::closed:
        break;
    case Out::full: {
        if (full_device.empty())
            skip("no full device on this system");
        s.out = CreateFileW(wide(full_device).c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD error = GetLastError();
        if (s.out == INVALID_HANDLE_VALUE &&
            (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND))
            skip("no full device here: " + full_device + " is missing");
        if (s.out == INVALID_HANDLE_VALUE)
            failed_call("CreateFileW");
        inheritable(s.out);
        break;
    }
    case Out::broken: {
        HANDLE reader = nullptr;
        make_pipe(reader, s.out);
        CloseHandle(reader);
        inheritable(s.out);
        break;
    }
    case Out::severed:
        skip("no SIGPIPE on Windows: there a write to a pipe whose reader has gone fails, "
             "as broken-pipe checks");
    case Out::socket:
        skip("no program is handed a socket as its standard output on Windows: a service "
             "there has none, and a service manager's log is no stream");
    case Out::packets:
        make_message_pipe(s.out_pipe, s.out);
        inheritable(s.out);
        s.packets = true;
        break;
    case Out::stalled:
        if (c.stop == Stop::hang_up)
            skip("Windows has no hang-up that a program can be sent: GenerateConsoleCtrlEvent "
                 "sends only Ctrl-C and Ctrl-Break, and a console sends CTRL_CLOSE_EVENT only "
                 "as it goes away with every program in it");
        if (c.stop != Stop::none)
            skip("this driver sends no console event to a program whose write waits: Wine, "
                 "where it is tested, ends a program on Ctrl-C with exit status 0, not "
                 "STATUS_CONTROL_C_EXIT, or not at all while it waits in a C runtime write, and "
                 "cannot send Ctrl-Break");
        // Full before the program is given it; launch reads it only once
        // the program's write has waited there.
        s.filler = make_full_pipe(s.out_pipe, s.out);
        inheritable(s.out);
        break;
    case Out::terminal:
        break;
    case Out::shell:
        break;
    }
}

// The folder that case C runs the program in, where it names one: a new
// empty folder as its working folder and home.  No access rule is set on
// it, so here the program can write even the one that it could not write
// elsewhere, and what holds for both is that it leaves the folder empty.
void set_up_folder(const Case &c, Streams &s)
{
    switch (c.dir) {
    case Dir::inherited:
        break;
    case Dir::unwritable:
    case Dir::fresh:
        s.folder = temp_file();
        if (!DeleteFileW(s.folder.c_str()) || !CreateDirectoryW(s.folder.c_str(), nullptr))
            failed_call("CreateDirectoryW");
        break;
    case Dir::removed:
        skip("Windows keeps a folder from being removed while a process works in it");
    }
}

// Whether case C starts the program from inside a pseudo console: in it,
// as a terminal, or from a program there that holds it, detached.
bool inside_console(const Case &c) { return in_terminal(c) || c.detach != Detach::none; }

// Standard input as case C asks for it, but for one that the driver inside
// the pseudo console gives: the console, or the null device of a program
// that it starts detached.
void set_up_input(const Case &c, Streams &s, Run &run)
{
    switch (c.in) {
    case In::null:
        if (!inside_console(c))
            s.in = inheritable(open_file(L"NUL", GENERIC_READ, OPEN_EXISTING, 0));
        break;
    case In::socket: // Out::socket skips the case first
    case In::closed:
    case In::terminal:
        break;
    case In::silent:
    case In::typed:
        make_pipe(s.in, s.keep);
        inheritable(s.in);
        if (c.in == In::typed) {
            write_all(s.keep, typed_ahead, "WriteFile");
            if (!DuplicateHandle(GetCurrentProcess(), s.in, GetCurrentProcess(), &s.typed_copy, 0,
                                 FALSE, DUPLICATE_SAME_ACCESS))
                failed_call("DuplicateHandle");
            run.typed = true;
        }
        break;
    }
}

// Standard error as case C asks for it: a pipe of its own, or none.  Where
// the program runs at a prompt, the driver inside the pseudo console gives
// it the console instead, and this pipe is that driver's own, which says
// what went wrong there.
void set_up_error(const Case &c, Streams &s)
{
    switch (c.err) {
    case Err::pipe:
        make_pipe(s.err_pipe, s.err);
        inheritable(s.err);
        break;
    case Err::closed:
        s.err = INVALID_HANDLE_VALUE;
        break;
    }
}

// WORD quoted for the command interpreter as well as for the C runtime.
// Inside quotes the interpreter still expands % and, with delayed expansion
// on, !, and no escape holds them on its command line, so a word with
// either cannot be passed.
std::wstring shell_quoted(const std::wstring &word)
{
    if (word.find_first_of(L"%!\"") != std::wstring::npos)
        broken("cannot pass " + utf8(word) + " to the command interpreter: it holds % ! or \"");
    std::size_t backslashes = word.size() - (word.find_last_not_of(L'\\') + 1);
    return L"\"" + word + std::wstring(backslashes, L'\\') + L"\"";
}

// Gives WORDS, a command, to the system's command interpreter, which runs
// it twice as a person types it at its prompt, "> FILE" and then ">> FILE",
// and records %ERRORLEVEL% after each in a file of its own; returns the
// interpreter's command line.  Delayed expansion (/v:on, !ERRORLEVEL!)
// reads each status when it is recorded, not when the line is read; the
// redirection comes first, as "echo 0>>f" redirects handle 0; and a
// recording last leaves the interpreter's own status that of the runs.
// /d: none of the commands that the registry may add to every start.  /s:
// the outer quotes come off, and nothing else.
std::wstring set_up_shell(const std::vector<std::string> &words, Streams &s)
{
    s.shell_file = temp_file();
    s.statuses_file = temp_file();
    std::wstring program;
    for (const std::string &word : words)
        program += (program.empty() ? L"" : L" ") + shell_quoted(wide(word));
    std::wstring record = L" & >>\"" + s.statuses_file + L"\" echo !ERRORLEVEL!";
    std::wstring twice = program + L" >\"" + s.shell_file + L"\"" + record + L" & " + program +
                         L" >>\"" + s.shell_file + L"\"" + record;
    return interpreter() + L" /d /v:on /s /c \"" + twice + L"\"";
}

// Makes the pseudo console for case C, and returns the command line that
// starts this driver again inside it to run LINE there.  A process started
// in a pseudo console keeps the standard handles of whoever started it (Wine
// gives it this driver's), so the program is started by the driver inside,
// as a command prompt there would start it, with the console as its
// standard input; or, where the row starts it detached, as a build tool
// there would start a helper, with the null device.  Its standard output is
// the console in the terminal case and for the command interpreter, and
// otherwise what the row says; its standard error is the console where it
// runs at a prompt, and otherwise what the row says, so that in the
// terminal case the console receives standard output alone.
std::wstring set_up_console(const Case &c, Streams &s, const std::wstring &line)
{
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto create_console = reinterpret_cast<CreatePseudoConsoleFn>(
        reinterpret_cast<void *>(GetProcAddress(kernel, "CreatePseudoConsole")));
    s.close_console = reinterpret_cast<ClosePseudoConsoleFn>(
        reinterpret_cast<void *>(GetProcAddress(kernel, "ClosePseudoConsole")));
    if (create_console == nullptr || s.close_console == nullptr)
        skip("no pseudo console on this system (Windows 10 1809 or later has one)");
    if (c.unsized)
        skip("a Windows console always has a size");
    if (c.background)
        skip("a Windows console has no process group that runs behind the one in front");
    HANDLE console_in = nullptr;
    HANDLE console_out = nullptr;
    make_pipe(console_in, s.keep);
    make_pipe(s.console_pipe, console_out);
    HRESULT made = create_console(COORD{80, 25}, console_in, console_out, 0, &s.console);
    if (FAILED(made)) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(made));
        broken(std::string("CreatePseudoConsole failed, error ") + code);
    }
    CloseHandle(console_in);
    CloseHandle(console_out);

    // A console of the program's own goes with it, so nothing of its state
    // is reported.
    HANDLE report_writer = nullptr;
    if (!c.alone) {
        make_pipe(s.report, report_writer);
        s.also = {inheritable(report_writer)};
    }
    HANDLE out = c.out == Out::terminal || c.out == Out::shell ? nullptr : s.out;
    HANDLE err = c.in != In::terminal ? s.err : nullptr;
    if (out != nullptr)
        s.also.push_back(out);
    s.in = nullptr;
    s.out = nullptr;
    auto number = [](HANDLE h) { return std::to_wstring(reinterpret_cast<std::uintptr_t>(h)); };
    const wchar_t *mode = c.out == Out::shell             ? L" 1 "
                          : c.alone                       ? L" 2 "
                          : c.detach == Detach::detached  ? L" 3 "
                          : c.detach == Detach::no_window ? L" 4 "
                                                          : L" 0 ";
    return quoted(own_path()) + in_console + number(report_writer) + L" " + number(out) + L" " +
           number(err) + mode + line;
}

// The environment block for case C: the one that this driver inherited with
// the row's changes, sorted by name without regard to case, as Windows keeps
// one; empty where the program is to inherit it unchanged.
std::vector<wchar_t> environment_of(const Case &c, const std::wstring &folder)
{
    if (c.env == Env::empty)
        return {L'\0', L'\0'};
    std::string named = utf8(folder);
    std::vector<Variable> changed = changed_variables(c, named);
    std::vector<std::wstring> entries;
    wchar_t *inherited = GetEnvironmentStringsW();
    if (inherited == nullptr)
        failed_call("GetEnvironmentStringsW");
    for (const wchar_t *entry = inherited; *entry != L'\0'; entry += std::wcslen(entry) + 1)
        entries.emplace_back(entry);
    FreeEnvironmentStringsW(inherited);
    // A name may start with "=", as the current folder of each drive does.
    auto name_of = [](const std::wstring &entry) { return entry.substr(0, entry.find(L'=', 1)); };
    auto same = [](const std::wstring &a, const std::wstring &b) {
        return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
    };
    for (const Variable &variable : changed) {
        std::wstring name = wide(variable.name);
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const std::wstring &e) { return same(name_of(e), name); }),
                      entries.end());
        if (variable.value != nullptr)
            entries.push_back(name + L"=" + wide(variable.value));
    }
    std::stable_sort(
        entries.begin(), entries.end(), [&](const std::wstring &a, const std::wstring &b) {
            std::wstring x = name_of(a), y = name_of(b);
            return CompareStringOrdinal(x.c_str(), -1, y.c_str(), -1, TRUE) == CSTR_LESS_THAN;
        });
    std::vector<wchar_t> block;
    for (const std::wstring &entry : entries) {
        block.insert(block.end(), entry.begin(), entry.end());
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    if (entries.empty())
        block.push_back(L'\0');
    return block;
}

// A job that ends with this driver, so that nothing it holds survives a
// driver that is killed.
HANDLE make_job()
{
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION job_limits{};
    job_limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job == nullptr || !SetInformationJobObject(job, JobObjectExtendedLimitInformation,
                                                   &job_limits, sizeof job_limits))
        failed_call("CreateJobObjectW");
    return job;
}

// Whether the write of PROCESS is seen waiting on the pipe whose reading
// end is PIPE, filled with FILLED bytes, before DEADLINE; false where it
// ends first.
bool seen_waiting(HANDLE pipe, std::size_t filled, HANDLE process, ULONGLONG deadline)
{
    while (WaitForSingleObject(process, std::min<DWORD>(10, until(deadline))) == WAIT_TIMEOUT) {
        if (write_waits(pipe, filled))
            return true;
        if (until(deadline) == 0)
            return false;
    }
    return false;
}

// Waits for the PROCESS of JOB until DEADLINE, the time limit, and kills
// the job where it is still running or has left another process; says so
// in RUN, with how the process ended.
void wait_for(HANDLE job, PROCESS_INFORMATION process, ULONGLONG deadline, Run &run)
{
    if (WaitForSingleObject(process.hProcess, until(deadline)) != WAIT_OBJECT_0) {
        run.timed_out = true;
        TerminateJobObject(job, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
    } else {
        let_console_hosts_go(job, process.dwProcessId);
        if (others_left(job, process.dwProcessId)) {
            run.outlived = true;
            TerminateJobObject(job, 1);
        }
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    run.code = static_cast<int>(code);
    run.status = "exit status " + std::to_string(code);
}

// The console's state before the run and after it, as the driver inside
// reported it: a facet a line, and a blank line after those from before.
// The driver inside says the state from before as it starts the program,
// so a report without it is that driver's failure, not the program's,
// unless the time limit ended it.
void read_report(HANDLE report, Run &run)
{
    std::string text = read_all(report);
    CloseHandle(report);
    std::vector<Facet> *facets = &run.terminal_before;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = std::min(text.find('\n', start), text.size());
        std::string row = text.substr(start, end - start);
        start = end + 1;
        if (row.empty()) {
            facets = &run.terminal_after;
            continue;
        }
        std::size_t equals = row.find('=');
        facets->push_back(
            {row.substr(0, equals), equals == std::string::npos ? "" : row.substr(equals + 1)});
    }
    if (run.terminal_before.empty() && !run.timed_out)
        broken("the driver inside the pseudo console ended, with " + run.status +
               ", before it started the program: " + run.err);
    if (run.terminal_after.empty() && !run.timed_out)
        broken("the driver inside the pseudo console ended, with " + run.status +
               ", before it saw the program end: " + run.err);
}

// What is left of the line typed ahead, looked at but not taken.  The
// writing end is closed by now, so a pipe that the program emptied says so
// as a broken pipe.
void read_typed_left(HANDLE typed_copy, Run &run)
{
    char unread[64];
    DWORD n = 0;
    if (!PeekNamedPipe(typed_copy, unread, sizeof unread, &n, nullptr, nullptr) &&
        GetLastError() != ERROR_BROKEN_PIPE)
        failed_call("PeekNamedPipe");
    CloseHandle(typed_copy);
    run.typed_left.assign(unread, n);
}

// Standard output's file: all that it holds, and where the program left the
// file pointer that it shares with whatever writes to the file next.  Under
// Wine as on Windows, a handle that may only append has its pointer moved
// to the end by each write, so it reports that honestly too.
void read_output_file(const Streams &s, Run &run)
{
    LARGE_INTEGER at{};
    LARGE_INTEGER size{};
    if (!SetFilePointerEx(s.written, LARGE_INTEGER{}, &at, FILE_CURRENT) ||
        !GetFileSizeEx(s.file, &size))
        failed_call("SetFilePointerEx");
    run.offset = at.QuadPart;
    run.size = size.QuadPart;
    if (!SetFilePointerEx(s.file, LARGE_INTEGER{}, nullptr, FILE_BEGIN))
        failed_call("SetFilePointerEx");
    run.out = read_all(s.file);
    if (s.written != s.file)
        CloseHandle(s.written);
    CloseHandle(s.file);
}

// The whole file at NAME, which is deleted once read.
std::string take_file(const std::wstring &name)
{
    HANDLE h = open_file(name, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE);
    std::string bytes = read_all(h);
    CloseHandle(h);
    return bytes;
}

// What the command interpreter left: the file that its two runs wrote, and
// the exit status that it recorded after each.
void read_shell_files(const Streams &s, Run &run)
{
    run.out = take_file(s.shell_file);
    std::string recorded = take_file(s.statuses_file);
    const char *next = recorded.c_str();
    for (;;) {
        char *end = nullptr;
        long status = std::strtol(next, &end, 10);
        if (end == next)
            break;
        run.statuses.push_back(static_cast<int>(status));
        next = end;
    }
}

// Removes PATH and all below it.
void remove_tree(const std::wstring &path)
{
    WIN32_FIND_DATAW found{};
    HANDLE listing = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (listing != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            std::wstring below = path + L"\\" + name;
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                remove_tree(below);
            else
                DeleteFileW(below.c_str());
        } while (FindNextFileW(listing, &found));
        FindClose(listing);
    }
    RemoveDirectoryW(path.c_str());
}

// What the program left in FOLDER, its working folder and home; then
// removes it, whatever is in it.
void leave_folder(const std::wstring &folder, Run &run)
{
    WIN32_FIND_DATAW found{};
    HANDLE listing = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (listing != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name != L"." && name != L"..") {
                run.left_in_folder = utf8(name);
                break;
            }
        } while (FindNextFileW(listing, &found));
        FindClose(listing);
    }
    remove_tree(folder);
}

// Lets PROCESS, started suspended, run in JOB, so that nothing of it runs
// outside the job.
void run_in_job(HANDLE job, const PROCESS_INFORMATION &process)
{
    if (!AssignProcessToJobObject(job, process.hProcess)) {
        TerminateProcess(process.hProcess, 1);
        failed_call("AssignProcessToJobObject");
    }
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
}

// Starts LINE in JOB with the handles of S and ENVIRONMENT (empty: this
// driver's), and closes the handles that it was given, so that the readers
// see the end of each pipe once it and all it started have gone.
PROCESS_INFORMATION start_in_job(HANDLE job, const std::wstring &line, const Streams &s,
                                 std::vector<wchar_t> environment)
{
    // Outside a pseudo console, no console of its own, which would be a
    // process of its job.
    PROCESS_INFORMATION process =
        start_process(line, s.in, s.out, s.err, s.console != nullptr ? 0 : DETACHED_PROCESS,
                      environment.empty() ? nullptr : environment.data(), s.console, s.also,
                      s.folder.empty() ? nullptr : s.folder.c_str());
    run_in_job(job, process);
    std::vector<HANDLE> given{s.in, s.out, s.err};
    given.insert(given.end(), s.also.begin(), s.also.end());
    for (HANDLE h : given)
        if (h != INVALID_HANDLE_VALUE && h != nullptr && h != s.written)
            CloseHandle(h);
    return process;
}

// Another copy of the program, running beside it in a job of its own, so
// that it is never counted among what the program left; and the reading
// end of its pipe, which nobody reads.  All null where there is none.
struct Copy {
    HANDLE job = nullptr;
    HANDLE process = nullptr;
    HANDLE reader = nullptr;
};

// Starts LINE, the program's own command, in FOLDER of S, with S's standard
// input and ENVIRONMENT, the null device for its standard error and a pipe
// that another writer has filled for its output, as a copy whose reader is
// busy; returns once its write is seen waiting there, or it has ended,
// which a copy of a sound program does not, or the time limit has passed.
Copy start_waiting_copy(const std::wstring &line, const Streams &s,
                        std::vector<wchar_t> environment)
{
    Copy copy;
    HANDLE writer = nullptr;
    std::size_t filled = make_full_pipe(copy.reader, writer).size();
    HANDLE null = open_file(L"NUL", GENERIC_WRITE, OPEN_EXISTING, 0);
    copy.job = make_job();
    PROCESS_INFORMATION process =
        start_process(line, s.in, inheritable(writer), inheritable(null), DETACHED_PROCESS,
                      environment.empty() ? nullptr : environment.data(), nullptr, {},
                      s.folder.empty() ? nullptr : s.folder.c_str());
    run_in_job(copy.job, process);
    copy.process = process.hProcess;
    CloseHandle(writer);
    CloseHandle(null);
    seen_waiting(copy.reader, filled, copy.process, GetTickCount64() + limit * 1000ULL);
    return copy;
}

// Kills COPY, where there is one, and waits for it, so that nothing of it
// outlives the run; a copy that cannot be ended ends the driver, whose
// closing of the job kills it then.
void end_copy(const Copy &copy)
{
    if (copy.job == nullptr)
        return;
    TerminateJobObject(copy.job, 1);
    if (WaitForSingleObject(copy.process, 10000) != WAIT_OBJECT_0)
        broken("cannot end the other copy of the program");
    CloseHandle(copy.process);
    CloseHandle(copy.reader);
    CloseHandle(copy.job);
}

// The readers of one run's pipes; each is missing where its pipe is.
struct Readers {
    std::unique_ptr<Reader> console;
    std::unique_ptr<Reader> out;
    std::unique_ptr<Reader> err;
};

// Starts reading standard output's and standard error's pipes of S, of
// those that there are.
void start_reading(const Streams &s, Readers &readers)
{
    if (s.out_pipe != nullptr)
        readers.out = std::make_unique<Reader>(s.out_pipe, s.packets);
    if (s.err_pipe != nullptr)
        readers.err = std::make_unique<Reader>(s.err_pipe);
}

// Once the run is over: what came through the pseudo console, standard
// output's pipe and standard error's, of those that there are, where each
// has ended within the time that they may take to settle; otherwise the
// first stream that was held open.  What the console sent is standard
// output only in the terminal case.  Where standard output's pipe keeps
// each write apart, how many writes came.
void read_pipes(const Case &c, const Streams &s, Readers readers, Run &run)
{
    ULONGLONG settled = GetTickCount64() + settle_ms;
    if (s.console != nullptr)
        s.close_console(s.console);
    if (s.keep != nullptr)
        CloseHandle(s.keep);
    auto take = [&](std::unique_ptr<Reader> &reader, std::string &bytes, const char *stream) {
        if (!reader)
            return;
        if (reader->ended(until(settled))) {
            bytes = reader->bytes();
            return;
        }
        abandon(std::move(reader));
        if (run.held_open.empty())
            run.held_open = stream;
    };
    take(readers.console, c.out == Out::terminal ? run.out : run.screen, "the pseudo console");
    take(readers.out, run.out, "standard output");
    // What filled a stalled pipe is no write of the program's.
    if (run.out.compare(0, s.filler.size(), s.filler) == 0)
        run.out.erase(0, s.filler.size());
    take(readers.err, run.err, "standard error");
    if (s.packets && readers.out)
        run.writes = readers.out->writes();
}

} // namespace

std::string delivered(const std::string &arg) { return utf8(wide(arg)); }

Run launch(const Case &c, const std::vector<std::string> &command,
           const std::vector<std::string> &args, const std::string &full_device)
{
    if (c.filter != Filter::none)
        skip("Windows has no system call filter of Linux's kind (seccomp) to start a program "
             "under");
    if (c.limited)
        skip("the sandbox's limits are POSIX resource limits (setrlimit), which Windows has no "
             "counterpart of for a single program started this way: a job object limits its "
             "memory and processor time, but not its handles or the size of the files it "
             "writes");
    std::vector<std::string> words(command);
    words.insert(words.end(), args.begin(), args.end());
    Run run;
    Streams s;
    set_up_folder(c, s);
    set_up_output(c, full_device, s);
    set_up_input(c, s, run);
    set_up_error(c, s);
    std::vector<wchar_t> environment = environment_of(c, s.folder);
    // Before the pseudo console takes standard input over, which the copy
    // shares with the program.
    Copy copy;
    if (c.copy_waiting)
        copy = start_waiting_copy(command_line(words), s, environment);
    std::wstring line = c.out == Out::shell ? set_up_shell(words, s) : command_line(words);
    if (inside_console(c))
        line = set_up_console(c, s, line);

    HANDLE job = make_job();
    PROCESS_INFORMATION process = start_in_job(job, line, s, environment);
    ULONGLONG deadline = GetTickCount64() + limit * 1000ULL;
    Readers readers;
    // A pseudo console draws only while what it sends is taken.
    if (s.console_pipe != nullptr)
        readers.console = std::make_unique<Reader>(s.console_pipe);
    // As a starter that waits and then reads, nothing is taken from the
    // program's pipes until it and all it started have gone.  A reader
    // busy elsewhere takes nothing from a stalled pipe either, unless it
    // comes back, busy_reader seconds after the program's write was seen
    // waiting there.
    bool read_late = c.read_after || c.out == Out::stalled;
    if (!read_late)
        start_reading(s, readers);
    if (c.out == Out::stalled && !c.read_after &&
        seen_waiting(s.out_pipe, s.filler.size(), process.hProcess, deadline)) {
        Sleep(std::min<DWORD>(busy_reader * 1000, until(deadline)));
        start_reading(s, readers);
        read_late = false;
    }
    wait_for(job, process, deadline, run);
    end_copy(copy);
    if (read_late)
        start_reading(s, readers);
    read_pipes(c, s, std::move(readers), run);
    CloseHandle(job);

    if (s.report != nullptr)
        read_report(s.report, run);
    if (s.typed_copy != nullptr)
        read_typed_left(s.typed_copy, run);
    if (s.file != nullptr)
        read_output_file(s, run);
    if (c.out == Out::shell)
        read_shell_files(s, run);
    if (!s.folder.empty())
        leave_folder(s.folder, run);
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
