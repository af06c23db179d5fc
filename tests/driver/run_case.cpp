// SPDX-License-Identifier: MIT
// The case driver's command line, the same on every platform: which mode
// runs, and what it is given.  Each platform's entry point (main in
// launch_posix.cpp, wmain in launch_windows.cpp) sets up what that platform
// needs and comes here.
#include "driver.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace driver {

namespace {

// Every mode, as a usage error shows it.
const char *const usage =
    "usage: run_case CASE EXPECTED [--full-device=PATH] COMMAND...\n"
    "         runs the row CASE of the table: starts COMMAND as a shell would, with\n"
    "         the streams, arguments and environment of the row, and compares what\n"
    "         comes out with the block in EXPECTED (bare line feeds).  PATH is a\n"
    "         device on which every write fails for want of space; empty or left\n"
    "         out, the dev-full case is skipped.  The last word of COMMAND is the\n"
    "         program; the words before it (a launcher such as valgrind, an\n"
    "         emulator) start this driver's own helpers too.  Empty words are\n"
    "         passed over.  Exit status: 0 passed, 1 failed, 77 skipped (what the\n"
    "         case needs is missing here), 2 usage or the driver's own failure.\n"
    "       run_case --registered NAME...\n"
    "         fails unless the NAMEs, the tests that the build registered, are\n"
    "         the rows of the table, each once\n"
    "       run_case --straggler [WORDS...]\n"
    "         fails unless a program whose child writes after it exited fails a\n"
    "         case; WORDS start this driver, as in COMMAND\n"
    "The helpers, which the driver starts itself:\n"
    "       run_case --echo ARG...\n"
    "         writes each ARG as its length, a colon, its bytes (UTF-8 on Windows)\n"
    "         and a line feed: what a program started here gets\n"
    "       run_case --leave-child\n"
    "         exits at once, leaving behind a child that writes to standard output\n"
    "         after it: the program that --straggler runs\n"
    "       run_case --late-write\n"
    "         (Windows) that child: writes one byte to standard output 300 ms on\n"
    "       run_case --in-console HANDLE COMMAND-LINE\n"
    "         (Windows) inside the terminal case's pseudo console: runs\n"
    "         COMMAND-LINE there, and writes the console's modes from before and\n"
    "         after it to the pipe HANDLE\n";

// A usage error: what was wrong, then every mode.
[[noreturn]] void misused(const std::string &what)
{
    if (!what.empty())
        std::fprintf(stderr, "run_case: %s\n", what.c_str());
    std::fputs(usage, stderr);
    std::exit(2);
}

int straggler(std::vector<std::string> command)
{
    command.emplace_back("--leave-child");
    return judge_straggler(launch(Case{"straggler", Out::pipe}, command, {}, ""));
}

int run_row(const std::vector<std::string> &args, const std::string &self)
{
    if (args.size() < 3)
        misused("");
    const std::vector<Case> &cases = case_table();
    auto chosen =
        std::find_if(cases.begin(), cases.end(), [&](const Case &c) { return args[0] == c.name; });
    if (chosen == cases.end())
        misused("no such case: " + args[0]);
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
        misused("no command to run");

    int status = judge_case(*chosen, launch(*chosen, command, chosen->args, full_device), block);
    if (status == 0 && !chosen->args.empty()) {
        command.back() = self;
        command.emplace_back("--echo");
        status = judge_echo(*chosen, launch(*chosen, command, chosen->args, full_device));
    }
    return status;
}

} // namespace

std::string framed(const std::vector<std::string> &args)
{
    std::string text;
    for (const std::string &arg : args)
        text += std::to_string(arg.size()) + ':' + arg + '\n';
    return text;
}

void skip(const std::string &why)
{
    std::printf("SKIP: %s\n", why.c_str());
    std::exit(77);
}

void broken(const std::string &what)
{
    std::fprintf(stderr, "run_case: %s\n", what.c_str());
    std::exit(2);
}

bool stands_in(const std::vector<std::string> &args)
{
    return !args.empty() && (args[0] == "--echo" || args[0] == "--leave-child");
}

int run_case(const std::vector<std::string> &args, const std::string &self)
{
    if (!args.empty() && args[0] == "--echo")
        return echo({args.begin() + 1, args.end()});
    if (!args.empty() && args[0] == "--leave-child")
        return leave_child();
    if (!args.empty() && args[0] == "--registered")
        return judge_table({args.begin() + 1, args.end()});
    if (!args.empty() && args[0] == "--straggler") {
        std::vector<std::string> command(args.begin() + 1, args.end());
        command.push_back(self);
        return straggler(command);
    }
    return run_row(args, self);
}

} // namespace driver
