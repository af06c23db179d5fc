// SPDX-License-Identifier: MIT
// The helpers that stand in for the program on Linux, macOS and the BSDs,
// started by the driver as it starts the program: the echo of the
// arguments, and a program that leaves a child behind.
#include "posix.h"

#include <cstdio>
#include <string>
#include <vector>

namespace driver {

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

} // namespace driver
