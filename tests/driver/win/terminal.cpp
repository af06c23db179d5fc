// SPDX-License-Identifier: MIT
// The terminal on Windows: the pseudo console that a case runs the program
// in, or starts it from, its state and a screen buffer of the program's
// own.  This driver starts itself again inside the console (--in-console),
// to start the program as a program there would and to report the
// console's state before and after the run.
#include "win.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <iterator>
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

// What starts a report of the driver inside that it could not start what it
// was to run: no facet's name is empty.
const char failed_mark = '=';

// Inside the pseudo console: starts LINE there, suspended, with the handles
// GIVEN and FLAGS.  Where it cannot, it says why on REPORT, for the driver
// outside to end with as its own failure, never as the program's exit
// status; then it ends as broken.
PROCESS_INFORMATION start_or_report(HANDLE report, const std::wstring &line, const Given &given,
                                    DWORD flags)
{
    std::string why;
    PROCESS_INFORMATION process = try_start_process(why, line, given, flags, nullptr, nullptr);
    if (process.hProcess == nullptr) {
        write_all(report, failed_mark + why, "WriteFile to the report pipe");
        broken(why);
    }
    return process;
}

// The keys waiting in the console's input buffer IN, as text: looked at,
// not taken.
std::string keys_waiting(HANDLE in)
{
    INPUT_RECORD records[256];
    DWORD n = 0;
    if (!PeekConsoleInputW(in, records, static_cast<DWORD>(std::size(records)), &n))
        failed_call("PeekConsoleInputW");
    std::wstring keys;
    for (DWORD i = 0; i < n; ++i)
        if (records[i].EventType == KEY_EVENT && records[i].Event.KeyEvent.bKeyDown)
            keys += records[i].Event.KeyEvent.uChar.UnicodeChar;
    return utf8(keys);
}

// Types a line ahead into the console's input buffer IN, as keys pressed
// and let go, for whatever runs next at the prompt, which the program must
// leave there.
void type_ahead(HANDLE in)
{
    std::wstring line = wide(typed_ahead);
    std::vector<INPUT_RECORD> keys;
    for (wchar_t c : line) {
        if (c == L'\n')
            c = L'\r'; // a console's Enter
        for (BOOL down : {TRUE, FALSE}) {
            INPUT_RECORD key{};
            key.EventType = KEY_EVENT;
            key.Event.KeyEvent.bKeyDown = down;
            key.Event.KeyEvent.wRepeatCount = 1;
            key.Event.KeyEvent.uChar.UnicodeChar = c;
            keys.push_back(key);
        }
    }
    DWORD written = 0;
    if (!WriteConsoleInputW(in, keys.data(), static_cast<DWORD>(keys.size()), &written) ||
        written != keys.size())
        failed_call("WriteConsoleInputW");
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
           (cursor.bVisible ? ", shown" : ", hidden") + "\n" +
           "keys typed ahead=" + keys_waiting(in) + "\n";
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

} // namespace

bool inside_console(const Case &c)
{
    return in_terminal(c) || c.detach != Detach::none || meaning(c.out).screen;
}

std::wstring set_up_console(const Case &c, const Streams &streams, Terminal &terminal,
                            const std::wstring &line)
{
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto create_console = reinterpret_cast<CreatePseudoConsoleFn>(
        reinterpret_cast<void *>(GetProcAddress(kernel, "CreatePseudoConsole")));
    terminal.close_pseudo_console = reinterpret_cast<ClosePseudoConsoleFn>(
        reinterpret_cast<void *>(GetProcAddress(kernel, "ClosePseudoConsole")));
    if (create_console == nullptr || terminal.close_pseudo_console == nullptr)
        skip("no pseudo console on this system (Windows 10 1809 or later has one)");
    HANDLE console_in = nullptr;
    HANDLE console_out = nullptr;
    make_pipe(console_in, terminal.in_writer);
    make_pipe(terminal.pipe, console_out);
    HRESULT made = create_console(COORD{80, 25}, console_in, console_out, 0, &terminal.console);
    if (FAILED(made)) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(made));
        broken(std::string("CreatePseudoConsole failed, error ") + code);
    }
    CloseHandle(console_in);
    CloseHandle(console_out);

    // A console of the program's own goes with it, so nothing of its state
    // is reported there; but that the program could not be started is,
    // whatever the row.
    HANDLE report_writer = nullptr;
    make_pipe(terminal.report, report_writer);
    terminal.given.also = {inheritable(report_writer)};
    OutMeaning shown = meaning(c.out);
    HANDLE out = shown.terminal || shown.shell || shown.screen ? nullptr : streams.given.out;
    HANDLE err = !meaning(c.in).terminal ? streams.given.err : nullptr;
    if (out != nullptr)
        terminal.given.also.push_back(out);
    terminal.given.in = nullptr;
    terminal.given.out = nullptr;
    terminal.given.err = streams.given.err;
    auto number = [](HANDLE h) { return std::to_wstring(reinterpret_cast<std::uintptr_t>(h)); };
    const wchar_t *mode = shown.shell                     ? L" 1 "
                          : shown.screen                  ? L" 5 "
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
        PROCESS_INFORMATION first =
            start_or_report(report, interpreter() + L" /d /c rem",
                            Given{console_in, console_out, console_out, {}}, 0);
        ResumeThread(first.hThread);
        CloseHandle(first.hThread);
        WaitForSingleObject(first.hProcess, INFINITE);
        CloseHandle(first.hProcess);
    }
    // Said at once, so that a helper ended during the run leaves the state
    // from before it alone, which the verdict reads as unknown.
    if (!alone) {
        type_ahead(console_in);
        write_all(report, console_state(console_in, console_out) + "\n",
                  "WriteFile to the report pipe");
    }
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
    PROCESS_INFORMATION process = start_or_report(
        report, line,
        Given{in, out != nullptr ? out : console_out, err != nullptr ? err : console_out, {}},
        detached);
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

void close_console(const Terminal &terminal)
{
    if (terminal.console != nullptr)
        terminal.close_pseudo_console(terminal.console);
    if (terminal.in_writer != nullptr)
        CloseHandle(terminal.in_writer);
}

void read_report(const Case &c, HANDLE report, Run &run)
{
    std::string text = read_all(report);
    CloseHandle(report);
    std::vector<Facet> *facets = &run.terminal_before;
    std::size_t start = 0;
    while (start < text.size()) {
        // The rest of the report, where it says why, may span lines.
        if (text[start] == failed_mark)
            broken(text.substr(start + 1));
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
    if (c.alone)
        return;
    if (run.terminal_before.empty() && !run.timed_out)
        broken("the driver inside the pseudo console ended, with " + run.status +
               ", before it started the program: " + run.err);
    if (run.terminal_after.empty() && !run.timed_out)
        broken("the driver inside the pseudo console ended, with " + run.status +
               ", before it saw the program end: " + run.err);
}

} // namespace driver
