// SPDX-License-Identifier: MIT
// One run of a program on Windows, from its set-up to what it left, in the
// order that launch() gives; the conversions between UTF-8 and UTF-16 and
// the words for a system error that every file here uses; and wmain, the
// entry point, which starts this driver's own helpers too.
#include "win.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace driver {

const Platform platform{true, 0};

std::wstring wide(const std::string &bytes)
{
    if (bytes.empty())
        return {};
    // Bytes that are not UTF-8 become U+FFFD: a Windows command line is text.
    int n =
        MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), n);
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

[[noreturn]] void failed_call(const char *what)
{
    broken(std::string(what) + " failed, error " + std::to_string(GetLastError()));
}

std::string system_message(DWORD error)
{
    wchar_t text[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             error, 0, text, sizeof text / sizeof text[0], nullptr);
    std::wstring message(text, n);
    message.erase(message.find_last_not_of(L"\r\n .") + 1);
    return message.empty() ? "error " + std::to_string(error) : utf8(message);
}

std::string delivered(const std::string &arg) { return utf8(wide(arg)); }

Run launch(const Case &c, const std::vector<std::string> &command,
           const std::vector<std::string> &args, const std::string &full_device)
{
    std::vector<std::string> words(command);
    words.insert(words.end(), args.begin(), args.end());
    Run run;
    Setup s;
    set_up_folder(c, s.folder);
    set_up_output(c, full_device, s.streams);
    set_up_input(c, s.streams, run);
    set_up_error(c, s.streams);
    // Already waiting in its write when the program starts, as a copy
    // started before it is.
    Copy copy;
    if (c.copy_waiting)
        copy = start_waiting_copy(command_line(words), c, s);
    OutMeaning out = meaning(c.out);
    std::wstring line = out.shell ? set_up_shell(words, s.shell) : command_line(words);
    if (inside_console(c))
        line = set_up_console(c, s.streams, s.terminal, line);

    HANDLE job = make_job();
    PROCESS_INFORMATION process = start_in_job(job, line, c, s);
    ULONGLONG deadline = from_now(limit() * 1000);
    Readers readers;
    // A pseudo console draws only while what it sends is taken.
    if (s.terminal.pipe != nullptr)
        readers.console = std::make_unique<Reader>(s.terminal.pipe);
    // As a starter that waits and then reads, nothing is taken from the
    // program's pipes until it and all it started have gone.  A reader
    // busy elsewhere takes nothing from a stalled pipe either, unless it
    // comes back, busy_reader seconds after the program's write was seen
    // waiting there.
    bool read_late = c.read_after || out.read_late;
    if (!read_late)
        start_reading(s.streams, readers);
    if (out.reader_returns && !c.read_after &&
        seen_waiting(s.streams.out_pipe, s.streams.filler.size(), process.hProcess, deadline)) {
        Sleep(std::min<DWORD>(busy_reader * 1000, until(deadline)));
        start_reading(s.streams, readers);
        read_late = false;
    }
    wait_for(job, process, deadline, run);
    end_copy(copy);
    if (read_late)
        start_reading(s.streams, readers);
    read_pipes(c, s, std::move(readers), run);
    CloseHandle(job);

    if (s.terminal.report != nullptr)
        read_report(c, s.terminal.report, run);
    if (s.streams.typed_copy != nullptr)
        read_typed_left(s.streams.typed_copy, run);
    if (s.streams.file != nullptr)
        read_output_file(s.streams, run);
    if (out.shell)
        read_shell_files(s.shell, run);
    if (!s.folder.path.empty())
        leave_folder(s.folder.path, run);
    return run;
}

} // namespace driver

// cppcheck-suppress unusedFunction ; the entry point where -municode links
int wmain(int argc, wchar_t **argv)
{
    // The two helpers that only the files of this folder start.
    if (argc > 1 && std::wcscmp(argv[1], L"--in-console") == 0)
        return driver::run_in_console();
    if (argc > 1 && std::wcscmp(argv[1], L"--late-write") == 0)
        return driver::late_write();
    std::vector<std::string> args;
    std::transform(argv + 1, argv + argc, std::back_inserter(args),
                   [](const wchar_t *arg) { return driver::utf8(arg); });
    return driver::run_case(args, driver::utf8(driver::own_path()));
}
