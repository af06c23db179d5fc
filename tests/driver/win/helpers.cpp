// SPDX-License-Identifier: MIT
// The helpers that stand in for the program on Windows, started by the
// driver as it starts the program: the echo of the arguments, and a program
// that leaves a child behind, with that child.
#include "win.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>

namespace driver {

int echo(const std::vector<std::string> &args)
{
    // Bytes as they are: no CR before each line feed.
    _setmode(_fileno(stdout), _O_BINARY);
    std::string text = framed(args);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int leave_child()
{
    PROCESS_INFORMATION process = start_process(quoted(own_path()) + L" --late-write",
                                                Given{GetStdHandle(STD_INPUT_HANDLE),
                                                      GetStdHandle(STD_OUTPUT_HANDLE),
                                                      GetStdHandle(STD_ERROR_HANDLE),
                                                      {}},
                                                0, nullptr, nullptr);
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

} // namespace driver
