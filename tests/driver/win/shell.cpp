// SPDX-License-Identifier: MIT
// The system's command interpreter on Windows, cmd.exe, in the pseudo
// console, where it starts the program as a person types "intro > f" and
// then "intro >> f" at its prompt, and records the exit status of each.
#include "win.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace driver {

namespace {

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

std::wstring interpreter()
{
    wchar_t system[MAX_PATH + 1];
    UINT n = GetSystemDirectoryW(system, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH)
        failed_call("GetSystemDirectoryW");
    return quoted(std::wstring(system, n) + L"\\cmd.exe");
}

std::wstring set_up_shell(const std::vector<std::string> &words, Shell &shell)
{
    shell.out = temp_file();
    shell.statuses = temp_file();
    std::wstring program;
    for (const std::string &word : words)
        program += (program.empty() ? L"" : L" ") + shell_quoted(wide(word));
    std::wstring record = L" & >>\"" + shell.statuses + L"\" echo !ERRORLEVEL!";
    std::wstring twice = program + L" >\"" + shell.out + L"\"" + record + L" & " + program +
                         L" >>\"" + shell.out + L"\"" + record;
    return interpreter() + L" /d /v:on /s /c \"" + twice + L"\"";
}

void read_shell_files(const Shell &shell, Run &run)
{
    run.out = take_file(shell.out);
    std::string recorded = take_file(shell.statuses);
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
