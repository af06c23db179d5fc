// SPDX-License-Identifier: MIT
// The case driver's command line, the same on every platform: which mode
// runs, and what it is given.  Each platform's entry point (main in
// posix/run.cpp, wmain in win/run.cpp) sets up what that platform needs
// and comes here.
#include "driver.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace driver {

namespace {

std::string &given_reference()
{
    static std::string path;
    return path;
}

std::string &given_unaudited()
{
    static std::string why;
    return why;
}

// Every mode, as a usage error shows it.
const char *const usage =
    "usage: run_case CASE EXPECTED [--full-device=PATH] [--reference=PATH]\n"
    "                [--unaudited=WHY] COMMAND...\n"
    "         runs the row CASE of the table: starts COMMAND as a shell would, with\n"
    "         the streams, arguments and environment of the row, and compares what\n"
    "         comes out with the block in EXPECTED (bare line feeds).  PATH is a\n"
    "         device on which every write fails for want of space; empty or left\n"
    "         out, the dev-full case is skipped.  --reference gives a program that\n"
    "         does nothing, built as the program is: on Linux, each system call\n"
    "         that the program makes beyond what that one makes to start and end,\n"
    "         and what writing the block and a message needs, fails the case.\n"
    "         Without it the calls are not judged, and --unaudited says why.\n"
    "         The last word of COMMAND is the\n"
    "         program; the words before it (a launcher such as valgrind, an\n"
    "         emulator) start this driver's own helpers too.  Empty words are\n"
    "         passed over.  Exit status: 0 passed, 1 failed, 77 skipped (what the\n"
    "         case needs is missing here), 2 usage or the driver's own failure;\n"
    "         the last line on standard output is PASS, FAIL: or SKIP: to match.\n"
    "       run_case --registered NAME...\n"
    "         fails unless the NAMEs, the tests that the build registered, are\n"
    "         the rows of the table, each once\n"
    "       run_case --straggler [WORDS...]\n"
    "         fails unless a program whose child writes after it exited fails a\n"
    "         case; WORDS start this driver, as in COMMAND\n"
    "       run_case --skips\n"
    "         lists each row that this platform always skips, with the reason\n"
    "INTRO_TEST_TIME_MULTIPLIER, a whole number from 1 to 100, multiplies every\n"
    "time limit of the driver, as for a slow machine or an emulator.\n"
    "The helpers, which the driver starts itself:\n"
    "       run_case --echo ARG...\n"
    "         writes each ARG as its length, a colon, its bytes (UTF-8 on Windows)\n"
    "         and a line feed: what a program started here gets\n"
    "       run_case --leave-child\n"
    "         exits at once, leaving behind a child that writes to standard output\n"
    "         after it: the program that --straggler runs\n"
    "       run_case --late-write\n"
    "         (Windows) that child: writes one byte to standard output 300 ms on\n"
    "       run_case --in-console REPORT OUT ERR MODE COMMAND-LINE\n"
    "         (Windows) inside the pseudo console of a case that runs the program in\n"
    "         a terminal or from one: runs COMMAND-LINE there with the handles OUT\n"
    "         and ERR as its standard output and error (0: the console), and writes\n"
    "         the console's state from before and after it to the pipe REPORT; where\n"
    "         MODE is 1, the command interpreter runs there once first, where it is\n"
    "         2, this helper leaves the console to the program alone and reports\n"
    "         only a program that it could not start, and where it is 3 or 4, it\n"
    "         starts the program with none of the console (3: DETACHED_PROCESS,\n"
    "         4: CREATE_NO_WINDOW) and the null device as its standard input;\n"
    "         where it is 5, it gives the program a screen buffer that is not on\n"
    "         show as its standard output, and the null device as its standard\n"
    "         input, and reports that buffer's text last\n";

// A usage error: what was wrong, then every mode.
[[noreturn]] void misused(const std::string &what)
{
    if (!what.empty())
        std::fprintf(stderr, "run_case: %s\n", what.c_str());
    std::fputs(usage, stderr);
    std::exit(2);
}

// Each row that this platform skips whatever the machine has, and why.
int list_skips()
{
    for (const Case &c : case_table())
        if (const char *why = fixed_skip(c))
            std::printf("%s: %s\n", c.name, why);
    return 0;
}

int straggler(std::vector<std::string> command)
{
    command.emplace_back("--leave-child");
    return judge_straggler(launch(Case{"straggler", Out::pipe}, command, {}, ""));
}

// COMMAND with this driver's echo, SELF, in the program's place.
std::vector<std::string> echo_instead(std::vector<std::string> command, const std::string &self)
{
    command.back() = self;
    command.emplace_back("--echo");
    return command;
}

// Runs the program as case C asks, then the echo in its place where C
// gives arguments.
int run_once(const Case &c, const std::vector<std::string> &command, const std::string &self,
             const std::string &block, const std::string &full_device)
{
    int status = judge_case(c, launch(c, command, c.args, full_device), block);
    if (status == 0 && !c.args.empty())
        status = judge_echo(c, launch(c, echo_instead(command, self), c.args, full_device));
    return status;
}

// Skips case C where the words in front of the program in COMMAND (a
// launcher, an emulator) cannot themselves start as C starts the program,
// under the setting that launcher_setting() names.  They are tried with
// this driver's echo in the program's place, which says nothing where they
// never started it, and nothing on standard error where they started it
// well.
void skip_unless_launchers_start(const Case &c, const std::vector<std::string> &command,
                                 const std::string &self)
{
    bool launched = command.size() >= 2;
    const LauncherSetting *setting = launcher_setting(c);
    if (setting == nullptr || (!launched && !setting->even_alone))
        return;
    Case standing_in = launcher_trial(c, *setting, {"started"});
    Run run = launch(standing_in, echo_instead(command, self), standing_in.args, "");
    std::string where = setting->where;
    std::string what = launched ? "what starts the program" : "a program of this build";
    if (run.code != 0 && run.out.empty())
        skip(what + " cannot start " + where + " (" + run.status + " with the echo in its place)");
    if (!run.err.empty())
        skip(what + " complains when it starts " + where + ": " +
             run.err.substr(0, run.err.find('\n')));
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
    struct Option {
        const char *name;
        std::string *value;
    };
    const Option options[] = {{"--full-device=", &full_device},
                              {"--reference=", &given_reference()},
                              {"--unaudited=", &given_unaudited()}};
    for (; first < args.size(); ++first) {
        const std::string &arg = args[first];
        const Option *option = std::find_if(std::begin(options), std::end(options), [&](auto &o) {
            return arg.compare(0, std::strlen(o.name), o.name) == 0;
        });
        if (option != std::end(options))
            *option->value = arg.substr(std::strlen(option->name));
        else if (!arg.empty()) // an option that a build system left out
            break;
    }
    std::vector<std::string> command(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
    if (command.empty())
        misused("no command to run");
    if (const char *why = fixed_skip(*chosen))
        skip(why);
    skip_unless_launchers_start(*chosen, command, self);

    if (!chosen->each_alone)
        return run_once(*chosen, command, self, block, full_device);
    for (const std::string &word : chosen->args) {
        Case alone = *chosen;
        alone.args = {word};
        // Said first, so that a verdict stays the last line.
        std::printf("--- with %s as its only argument\n", word.c_str());
        if (run_once(alone, command, self, block, full_device) != 0)
            return 1;
    }
    return 0;
}

} // namespace

std::string framed(const std::vector<std::string> &args)
{
    std::string text;
    for (const std::string &arg : args)
        text += std::to_string(arg.size()) + ':' + arg + '\n';
    return text;
}

const std::string &reference_program() { return given_reference(); }

const std::string &unaudited_by_build() { return given_unaudited(); }

int scaled(int n)
{
    static const int multiplier = [] {
        const char *given = std::getenv("INTRO_TEST_TIME_MULTIPLIER");
        if (given == nullptr || *given == '\0')
            return 1;
        char *end = nullptr;
        long m = std::strtol(given, &end, 10);
        // Digits alone, as configuring takes them.
        if (*end != '\0' || m < 1 || m > 100 || given[0] < '1' || given[0] > '9')
            broken(std::string("INTRO_TEST_TIME_MULTIPLIER is not a whole number from 1 to "
                               "100: ") +
                   given);
        return static_cast<int>(m);
    }();
    return n * multiplier;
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
    // A multiplier that makes no sense ends the driver before any verdict.
    scaled(1);
    if (!args.empty() && args[0] == "--echo")
        return echo({args.begin() + 1, args.end()});
    if (!args.empty() && args[0] == "--leave-child")
        return leave_child();
    int status = 0;
    if (!args.empty() && args[0] == "--registered") {
        status = judge_table({args.begin() + 1, args.end()});
    } else if (args.size() == 1 && args[0] == "--skips") {
        return list_skips();
    } else if (!args.empty() && args[0] == "--straggler") {
        std::vector<std::string> command(args.begin() + 1, args.end());
        command.push_back(self);
        status = straggler(command);
    } else {
        status = run_row(args, self);
    }
    // Said last, so that whatever runs the driver can tell a verdict from a
    // driver that ended without one.
    if (status == 0)
        std::printf("PASS\n");
    return status;
}

} // namespace driver
