// SPDX-License-Identifier: MIT
// The pseudo console that a case runs the program in, and the system's
// command interpreter that runs it there in one case.  This driver starts
// itself again inside the console (--in-console), to start the program as
// a program there would and to report the console's state before and after
// the run.
#include "win.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace driver {

namespace {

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

// What the console screen buffer OUT holds as text: each of its rows with
// the spaces that fill out its width taken off, one a line, with no line
// feed after the last, and without the empty rows below what was written.
// A buffer that cannot be read ends this helper, as one not read was never
// seen.
std::string screen_text(HANDLE out)
{
    CONSOLE_SCREEN_BUFFER_INFO screen{};
    if (!GetConsoleScreenBufferInfo(out, &screen))
        failed_call("GetConsoleScreenBufferInfo");
    std::vector<std::string> rows;
    std::wstring row(static_cast<std::size_t>(std::max<SHORT>(screen.dwSize.X, 1)), L' ');
    for (SHORT y = 0; y < screen.dwSize.Y; ++y) {
        DWORD n = 0;
        if (!ReadConsoleOutputCharacterW(out, row.data(), static_cast<DWORD>(row.size()),
                                         COORD{0, y}, &n))
            failed_call("ReadConsoleOutputCharacterW");
        std::wstring text = row.substr(0, n);
        text.erase(text.find_last_not_of(L' ') + 1);
        rows.push_back(utf8(text));
    }
    while (!rows.empty() && rows.back().empty())
        rows.pop_back();
    std::string text;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0)
            text += '\n';
        text += rows[i];
    }
    return text;
}

// How the driver inside the pseudo console starts the program, for MODE:
// with none of that console, as a program that holds one starts a helper
// whose output it takes (3: DETACHED_PROCESS, 4: CREATE_NO_WINDOW), or
// else as a program there.
DWORD console_flags(std::uintptr_t mode)
{
    return mode == 3 ? DETACHED_PROCESS : mode == 4 ? CREATE_NO_WINDOW : 0;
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

} // namespace

bool inside_console(const Case &c)
{
    return in_terminal(c) || c.detach != Detach::none || c.out == Out::screen;
}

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
    HANDLE out =
        c.out == Out::terminal || c.out == Out::shell || c.out == Out::screen ? nullptr : s.out;
    HANDLE err = c.in != In::terminal ? s.err : nullptr;
    if (out != nullptr)
        s.also.push_back(out);
    s.in = nullptr;
    s.out = nullptr;
    auto number = [](HANDLE h) { return std::to_wstring(reinterpret_cast<std::uintptr_t>(h)); };
    const wchar_t *mode = c.out == Out::shell             ? L" 1 "
                          : c.out == Out::screen          ? L" 5 "
                          : c.alone                       ? L" 2 "
                          : c.detach == Detach::detached  ? L" 3 "
                          : c.detach == Detach::no_window ? L" 4 "
                                                          : L" 0 ";
    return quoted(own_path()) + in_console + number(report_writer) + L" " + number(out) + L" " +
           number(err) + mode + line;
}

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
    bool own_screen = mode == 5;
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
    if (detached != 0 || own_screen) {
        in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                         OPEN_EXISTING, 0, nullptr);
        if (in == INVALID_HANDLE_VALUE)
            failed_call("CreateFileW NUL");
    }
    // A screen buffer of the program's own, which the console never shows:
    // the console stays on the one that it was made with.
    if (own_screen) {
        out = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                        CONSOLE_TEXTMODE_BUFFER, nullptr);
        if (out == INVALID_HANDLE_VALUE)
            failed_call("CreateConsoleScreenBuffer");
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
        // In one write, so that the report has the buffer wherever it has
        // the state after the run.
        std::string after = console_state(console_in, console_out);
        if (own_screen)
            after.append("\n").append(screen_text(out));
        write_all(report, after, "WriteFile to the report pipe");
        CloseHandle(report);
    }
    return static_cast<int>(code);
}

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
        if (row.empty() && facets == &run.terminal_before) {
            facets = &run.terminal_after;
            continue;
        }
        if (row.empty()) {
            run.out = text.substr(start);
            break;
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

} // namespace driver
