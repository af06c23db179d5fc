// SPDX-License-Identifier: MIT
// The table of cases: one row each, and one test each.  The build reads the
// names from this file alone, so that only an edit here configures again.
#include "driver.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

namespace driver {

namespace {

std::vector<std::string> counting(int n)
{
    std::vector<std::string> numbers;
    for (int i = 1; i <= n; ++i)
        numbers.push_back(std::to_string(i));
    return numbers;
}

// Each of NAMES set to VALUE, or removed where VALUE is null, after CHANGED.
void set_each(std::vector<Variable> &changed, std::initializer_list<const char *> names,
              const char *value)
{
    std::transform(names.begin(), names.end(), std::back_inserter(changed),
                   [value](const char *name) {
                       return Variable{name, value};
                   });
}

} // namespace

const std::vector<Case> &case_table()
{
    // Each row's name starts its line, where the build reads it.  A row
    // names only the fields that it changes from those of driver.h.
    // clang-format off
    static const std::vector<Case> rows = {
    {.name = "file", .out = Out::file},
    {.name = "pipe", .out = Out::pipe},
    {.name = "stdout-null", .out = Out::null},
    {.name = "args-printf", .out = Out::file, .args = {"%s", "%n%n%n", "%d %x %%", "%*.*s", "%"}},
    {.name = "args-empty", .out = Out::file, .args = {"", "", " "}},
    {.name = "args-bytes", .out = Out::file, .args = {"\xff\xfe", "caf\xe9", "a\tb\nc"}},
    {.name = "args-quoting", .out = Out::file, .args = {"a b", "\"", R"(a\\b\)", "\\\"x", "x\\", R"(\\")"}},
    {.name = "args-options", .out = Out::file, .args = {"--help", "--version", "-h", "--", "-"}},
    {.name = "args-many", .out = Out::file, .args = counting(2000)},
    {.name = "env-empty", .out = Out::file, .env = Env::empty},
    {.name = "stdin-closed", .out = Out::file, .in = In::closed},
    {.name = "stdin-silent", .out = Out::file, .in = In::silent},
    {.name = "stdin-typed", .out = Out::file, .in = In::typed},
    {.name = "terminal", .out = Out::terminal},
    {.name = "dev-full", .out = Out::full, .cause = "No space left on device"},
    {.name = "stdout-closed", .out = Out::closed, .cause = "Bad file descriptor"},
    {.name = "broken-pipe", .out = Out::broken, .cause = "Broken pipe", .windows_cause = "Invalid argument"},
    {.name = "broken-pipe-signal", .out = Out::severed},
    {.name = "prompt-to-file", .out = Out::file, .in = In::terminal},
    {.name = "command-prompt", .out = Out::shell, .in = In::terminal},
    {.name = "file-appended", .out = Out::appended},
    {.name = "file-after-text", .out = Out::after_text},
    {.name = "option-alone", .out = Out::file, .args = {"--help", "-h", "-?", "--version", "-V", "-v", "/?"}, .each_alone = true},
    {.name = "locale-missing", .out = Out::file, .env = Env::no_locale},
    {.name = "prompt", .out = Out::terminal, .in = In::terminal},
    {.name = "locale-utf8", .out = Out::file, .env = Env::utf8},
    {.name = "stderr-closed", .out = Out::file, .err = Err::closed},
    {.name = "stdout-socket", .out = Out::socket},
    {.name = "nowhere-to-write", .out = Out::pipe, .dir = Dir::unwritable},
    {.name = "cwd-removed", .out = Out::pipe, .dir = Dir::removed},
    {.name = "fresh-home", .out = Out::pipe, .dir = Dir::fresh},
    {.name = "ci-job", .out = Out::pipe, .env = Env::ci},
    {.name = "terminal-no-term", .out = Out::terminal, .term = Term::none},
    {.name = "terminal-dumb", .out = Out::terminal, .term = Term::dumb},
    {.name = "terminal-alone", .out = Out::terminal, .in = In::terminal, .alone = true},
    {.name = "inetd-socket", .out = Out::socket, .in = In::socket},
    {.name = "service-child", .out = Out::file, .env = Env::service},
    {.name = "terminal-unsized", .out = Out::terminal, .unsized = true},
    {.name = "terminal-background", .out = Out::terminal, .background = true},
    {.name = "read-after-exit", .out = Out::pipe, .read_after = true},
    {.name = "stalled-sigterm", .out = Out::stalled, .stop = Stop::terminate},
    {.name = "stalled-sigint", .out = Out::stalled, .stop = Stop::interrupt},
    {.name = "stalled-sighup", .out = Out::stalled, .stop = Stop::hang_up},
    {.name = "one-write", .out = Out::packets},
    {.name = "started-detached", .out = Out::pipe, .detach = Detach::detached},
    {.name = "started-no-window", .out = Out::pipe, .detach = Detach::no_window},
    {.name = "syscalls-refused", .out = Out::pipe, .filter = Filter::refused},
    {.name = "syscalls-unknown", .out = Out::pipe, .filter = Filter::unknown},
    {.name = "slow-reader", .out = Out::stalled},
    {.name = "sandbox-limits", .out = Out::pipe, .read_after = true, .limited = true},
    {.name = "copy-waiting", .out = Out::pipe, .copy_waiting = true},
    {.name = "sighup-ignored", .out = Out::stalled, .ignore = Ignore::hang_up},
    {.name = "sigint-ignored", .out = Out::stalled, .ignore = Ignore::interrupt},
    {.name = "pipe-nonblocking", .out = Out::nonblocking},
    {.name = "pipe-nonblocking-full", .out = Out::nonblocking_full, .cause = "Resource temporarily unavailable"},
    {.name = "file-locked", .out = Out::locked},
    {.name = "write-cut-short", .out = Out::file, .cause = "File too large", .cut = 37},
    {.name = "terminal-gone", .out = Out::hung_up, .cause = "Input/output error", .ignore = Ignore::hang_up},
    {.name = "stdio-one-handle", .out = Out::duplex, .in = In::duplex},
    {.name = "console-own-screen", .out = Out::screen},
    {.name = "terminal-setsid", .out = Out::terminal, .uncontrolled = true},
    {.name = "log-cut-short", .out = Out::appended, .cause = "File too large", .cut = 53},
    };
    // clang-format on
    return rows;
}

const LauncherSetting *launcher_setting(const Case &c)
{
    // Every field of Case, in driver.h's order, so that one added there
    // stops the build here until it is named, and its row in the list below
    // is thought of: a setting of the program's process or of how it is
    // started belongs there wherever a launcher may not start under it.
    const auto &[name, out, in, env, args, cause, windows_cause, each_alone, err, term, dir, alone,
                 unsized, background, read_after, stop, detach, filter, copy_waiting, limited,
                 ignore, cut, uncontrolled] = c;
    // Each setting that the words in front of the program must start under
    // too, in the order tried, with how a skip words it.  A sanitizer's
    // runtime is in the program itself, so some are tried even where no
    // words stand in front: the echo, built as the program is, stands in.
    static const LauncherSetting settings[] = {
        // valgrind cannot start without standard error.
        {"without standard error", false},
        // Debian's valgrind, a shell script, complains there.
        {"in a removed folder", false},
        // valgrind and the sanitizers need far more address space.
        {"under a sandbox's limits", true},
        {"under a system call filter", false},
        // valgrind writes files of its own.
        {"under a file-size limit", false},
        // qemu-user lets an ignored signal interrupt the write that waits,
        // which on a terminal that goes is the kernel's SIGHUP.
        {"with the signals that its starter ignores sent while its write waits", false, true},
    };
    const bool asked[] = {
        err == Err::closed,    dir == Dir::removed, limited, filter != Filter::none, cut > 0,
        ignore != Ignore::none};
    static_assert(std::size(asked) == std::size(settings));
    for (std::size_t i = 0; i < std::size(settings); ++i)
        if (asked[i])
            return &settings[i];
    return nullptr;
}

Case launcher_trial(const Case &c, const LauncherSetting &setting,
                    const std::vector<std::string> &args)
{
    Case trial = c;
    trial.args = args;
    if (setting.stalled) {
        trial.out = Out::stalled;
        trial.cause = nullptr;
    }
    return trial;
}

std::vector<Variable> changed_variables(const Case &c, const std::string &folder)
{
    if (c.env == Env::empty)
        return {};
    // Started from a user's terminal, as "intro | less" is, whatever the
    // tests run in: none of what a CI job or a user's settings add.
    std::vector<Variable> changed;
    set_each(changed,
             {"NO_COLOR", "FORCE_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "CI", "GITHUB_ACTIONS",
              "GITLAB_CI", "TF_BUILD", "TERM_PROGRAM", "COLUMNS", "LINES"},
             nullptr);
    // A colour terminal says so in COLORTERM too, on Linux as terminal
    // emulators do, and on Windows as its own terminal does.
    bool colour = c.term == Term::colour;
    const char *term = colour ? "xterm-256color" : c.term == Term::dumb ? "dumb" : nullptr;
    changed.push_back({"TERM", term});
    changed.push_back({"COLORTERM", colour ? "truecolor" : nullptr});
    changed.push_back({"WT_SESSION", colour && platform.windows
                                         ? "0b3b7ba1-7c2a-4c5e-9e3e-6b2f2a7d1c11"
                                         : nullptr});
    if (c.env == Env::ci) {
        set_each(changed, {"CI", "GITHUB_ACTIONS"}, "true");
        set_each(changed, {"FORCE_COLOR", "CLICOLOR_FORCE"}, "1");
    }
    // Each names what is not the program's own: a journal stream that no
    // descriptor of its is, and sockets passed to process 1.
    if (c.env == Env::service) {
        changed.push_back({"JOURNAL_STREAM", "0:1"});
        changed.push_back({"INVOCATION_ID", "0123456789abcdef0123456789abcdef"});
        changed.push_back({"LISTEN_FDS", "1"});
        changed.push_back({"LISTEN_PID", "1"});
    }
    // A user's session names its locale in LANG alone, whatever the
    // tester's says; a row's own may name it in LC_ALL too.  Well formed,
    // and no system's; or the UTF-8 locale of glibc, musl and FreeBSD,
    // which elsewhere is one more locale that the system lacks.
    set_each(changed,
             {"LC_ALL", "LC_CTYPE", "LC_NUMERIC", "LC_TIME", "LC_COLLATE", "LC_MONETARY",
              "LC_MESSAGES", "LC_PAPER", "LC_NAME", "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT",
              "LC_IDENTIFICATION", "LANGUAGE"},
             nullptr);
    const char *locale = c.env == Env::no_locale ? "xx_XX.UTF-8" : "C.UTF-8";
    changed.push_back({"LANG", locale});
    if (c.env == Env::no_locale || c.env == Env::utf8)
        changed.push_back({"LC_ALL", locale});
    // The shell that entered the folder said so in PWD.  A home that cannot
    // be written is all there is: nothing elsewhere to keep settings in.
    if (c.dir != Dir::inherited)
        changed.push_back({"PWD", folder.c_str()});
    // A container's user of no name has no name in the environment either.
    if (c.dir == Dir::unwritable)
        set_each(changed, {"USER", "LOGNAME", "XDG_RUNTIME_DIR"}, nullptr);
    if (c.dir == Dir::unwritable || c.dir == Dir::fresh) {
        changed.push_back({"HOME", folder.c_str()});
        set_each(changed, {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"},
                 nullptr);
        if (platform.windows)
            set_each(changed, {"USERPROFILE", "APPDATA", "LOCALAPPDATA"}, folder.c_str());
    }
    return changed;
}

} // namespace driver
