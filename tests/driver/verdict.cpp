// SPDX-License-Identifier: MIT
// Every pass and fail rule of the case driver, and the words of each
// failure.  A launch file reports what a run did (driver.h, Run); what of
// that is wrong is decided here alone, the same way on every platform, so
// that a fault is named for what was seen, whichever system saw it.
#include "driver.h"
#include "screen.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace driver {

namespace {

// Shows bytes so that line ends ($) and carriage returns (^M) are visible.
void show(const char *what, const std::string &bytes)
{
    std::printf("--- %s, %zu bytes:\n", what, bytes.size());
    std::string shown;
    for (char byte : bytes) {
        auto c = static_cast<unsigned char>(byte);
        if (c == '\n') {
            shown += "$\n";
        } else if (c < 32 || c == 127) {
            shown += '^';
            shown += static_cast<char>(c ^ 64);
        } else if (c > 127) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            shown += hex;
        } else {
            shown += static_cast<char>(c);
        }
    }
    std::printf("%s\n", shown.c_str());
}

// Shows all that the run of case C wrote, each stream under its name.
void show_run(const Case &c, const Run &run)
{
    bool terminal = meaning(c.out).terminal;
    show(terminal ? "terminal" : "stdout", run.out);
    if (!meaning(c.in).terminal)
        show("stderr", run.err);
    else if (!terminal)
        show("terminal", run.screen);
}

int fail(const std::string &why)
{
    std::printf("FAIL: %s\n", why.c_str());
    return 1;
}

// Each line feed after a carriage return, as a terminal sends a line end
// and Windows stores one in text mode.
std::string crlf(const std::string &bytes)
{
    std::string with_cr;
    for (char c : bytes) {
        if (c == '\n')
            with_cr += '\r';
        with_cr += c;
    }
    return with_cr;
}

// The bytes as they would be stored in text mode.
std::string text_mode(const std::string &bytes) { return platform.windows ? crlf(bytes) : bytes; }

const char *const outlived = "a process it started outlived it";

// What of the terminal's or console's state differs after the run from
// before it, as a verdict names it; empty if nothing does.
std::string changed_state(const Run &run)
{
    const std::vector<Facet> &before = run.terminal_before;
    const std::vector<Facet> &after = run.terminal_after;
    std::string whose = platform.windows ? "console's " : "terminal's ";
    if (before.size() != after.size())
        return "left the " + whose + "state unknown: it was read " + std::to_string(before.size()) +
               " ways before the run, " + std::to_string(after.size()) + " after it";
    for (std::size_t i = 0; i < before.size(); ++i)
        if (before[i].what != after[i].what || before[i].value != after[i].value)
            return "left the " + whose + before[i].what + " changed";
    return {};
}

// What is wrong with the run whatever the case asked for: it did not end, or
// did not end cleanly, or did not leave things as it found them.  Empty if
// nothing is; otherwise the first fault, in the order in which a run meets
// them.
std::string run_fault(const Run &run)
{
    if (run.timed_out)
        return "still running after " + std::to_string(limit()) + " s";
    if (run.outlived)
        return outlived;
    if (!run.held_open.empty())
        return run.held_open + " held open after it exited";
    return changed_state(run);
}

// What is wrong with the run of case C whatever the row asks for: a fault
// of the run itself, or of what it left in its standard input and output.
std::string fault_of(const Case &c, const Run &run)
{
    if (run.outlived_stop) {
        // Built up from its first words, where a literal in front would
        // have GCC 12 warn falsely of overlapping copies (-Wrestrict).
        std::string fault = "still running ";
        return fault += std::to_string(stop_limit()) + " s after " + stopper(c.stop).name;
    }
    std::string fault = run_fault(run);
    if (!fault.empty())
        return fault;
    if (run.typed && run.typed_left != typed_ahead)
        return in_terminal(c) ? "read or discarded what was typed ahead on the terminal"
                              : "read what was typed ahead on standard input";
    if (!run.flags_changed.empty())
        return "changed the flags of " + run.flags_changed + " (" + run.flags_how + ")";
    if (!run.pipe_resized.empty())
        return "changed the size of " + run.pipe_resized + "'s pipe from " +
               std::to_string(run.pipe_size_before) + " to " + std::to_string(run.pipe_size_after) +
               " bytes";
    if (!run.left_in_folder.empty())
        return "wrote " + run.left_in_folder +
               " into the folder that was its working folder and home";
    if (run.file_unnamed)
        return "deleted standard output's file, or put another in its place";
    if (run.offset != run.size)
        return "left standard output's file offset at " + std::to_string(run.offset) +
               ", not at the end of the file (" + std::to_string(run.size) + " bytes)";
    return {};
}

// Why what the pseudo console SENT is not the BLOCK drawn alone; empty if
// it is.  Each of the console's sequences must be one of its own, the text
// it drew the block's, in order and nothing more, and the screen must show
// the block with the cursor right after No.16.
std::string console_fault(const std::string &sent, const std::string &block)
{
    Drawing drawing = read_drawing(sent);
    if (drawing.foreign == Drawing::Foreign::sequence)
        return "the console drew with a control sequence that plain text never needs, "
               "so the program sent one or changed the colours";
    if (drawing.foreign == Drawing::Foreign::control)
        return "the console passed on a control character of the program's";
    std::string letters = block;
    letters.erase(std::remove(letters.begin(), letters.end(), '\n'), letters.end());
    if (drawing.text != letters)
        return "the console drew other text than the block";
    const Screen &screen = drawing.screen;
    std::size_t last = block.size() - (block.rfind('\n') + 1);
    if (screen.text() != block)
        return "the screen does not show the block";
    if (screen.row + 1 != screen.lines.size() || screen.column != last)
        return "the cursor is not right after No.16";
    return {};
}

// Why what a terminal whose standard output went elsewhere, to a file, a
// pipe or a screen buffer of the program's own (WHERE), was SENT is not
// nothing of the program's; empty if it is.  A pseudo console draws its own
// empty screen, so there nothing the program wrote may show.
std::string quiet_fault(const std::string &sent, const std::string &where)
{
    if (!platform.windows)
        return sent.empty() ? ""
                            : "the terminal received output while standard output went to " + where;
    Drawing drawing = read_drawing(sent);
    if (drawing.foreign != Drawing::Foreign::none || !drawing.text.empty())
        return "the console showed something while standard output went to " + where;
    return {};
}

// What the command interpreter saw of each of its two runs, "> f" and then
// ">> f"; empty if both exited 0.
std::string shell_fault(const Run &run)
{
    if (run.statuses.size() != 2)
        return "the command interpreter recorded " + std::to_string(run.statuses.size()) +
               " exit statuses, not one for each of its 2 runs";
    const char *const runs[] = {"> f", ">> f"};
    for (std::size_t i = 0; i < 2; ++i)
        if (run.statuses[i] != 0)
            return "the command interpreter saw exit status " + std::to_string(run.statuses[i]) +
                   " after intro " + runs[i] + ", not 0";
    return {};
}

// What standard output must hold, for case C.
std::string expected_output(const OutMeaning &out, const std::string &block)
{
    // A console screen buffer holds rows of text, which the driver reads
    // back with a line feed after each but the last.
    if (out.screen)
        return block;
    std::string expected = text_mode(block);
    if (out.shell)
        return expected + expected;
    if (out.holds_text)
        return earlier_text + expected;
    return expected;
}

// Why standard output, which is not the block, is wrong for case C.
const char *output_fault(const OutMeaning &out)
{
    if (out.shell)
        return "the file that > and then >> wrote is not the block twice";
    if (out.holds_text)
        return "the file is not the text it held followed by the block";
    return "standard output is not the block";
}

// What a terminal received, once the program has ended well and said
// nothing on standard error.
int judge_terminal(const Run &run, const std::string &block)
{
    if (platform.windows) {
        std::string fault = console_fault(run.out, block);
        if (!fault.empty()) {
            show("expected", block);
            show("got", run.out);
            return fail(fault);
        }
        return 0;
    }
    std::string expected = crlf(block);
    if (run.out != expected) {
        show("expected", expected);
        show("got", run.out);
        return fail("the terminal did not receive the block alone");
    }
    return 0;
}

// Where the block is to arrive, or the program to be ended by SIGPIPE as
// any program is: it ends so, with nothing to say, and what it wrote is the
// block.
int judge_delivered(const Case &c, const Run &run, const std::string &block)
{
    const OutMeaning out = meaning(c.out);
    bool severed = out.ends_by_sigpipe;
    // The command interpreter's own status is only that of its last
    // command, so what it saw of each run says more.
    std::string fault = out.shell ? shell_fault(run) : "";
    if (!fault.empty()) {
        show_run(c, run);
        return fail(fault);
    }
    if (severed ? run.signal != platform.pipe_signal : run.code != 0) {
        std::string ending =
            severed ? "ended by signal " + std::to_string(platform.pipe_signal) + " (SIGPIPE)"
                    : "0";
        show_run(c, run);
        return fail(run.status + ", not " + ending);
    }
    if (!run.err.empty()) {
        show("stderr", run.err);
        return fail("wrote to standard error");
    }
    if (out.terminal)
        return judge_terminal(run, block);
    // A program started detached by one that holds a console must leave
    // that console as one at a prompt leaves it, and so must one whose
    // standard output is a screen buffer that the console does not show.
    if (out.screen || meaning(c.in).terminal || c.detach != Detach::none)
        fault = quiet_fault(run.screen, out.where);
    if (!fault.empty()) {
        show("terminal", run.screen);
        return fail(fault);
    }
    std::string expected = expected_output(out, block);
    if (out.compared && run.out != expected) {
        show("expected", expected);
        show("got", run.out);
        return fail(output_fault(out));
    }
    if (run.writes > 1)
        return fail("the block came in " + std::to_string(run.writes) + " writes, not one");
    return 0;
}

// Where the program was stopped while its write waited: it must end as what
// was sent ends any program, whatever it had written by then, and only
// once it was sent.
int judge_stopped(const Case &c, const Run &run)
{
    Stopper sent = stopper(c.stop);
    bool ended = sent.signal != 0 ? run.signal == sent.signal : run.code == sent.code;
    if (ended && run.stop_sent)
        return 0;
    std::string ending =
        sent.signal != 0
            ? "ended by signal " + std::to_string(sent.signal) + " (" + sent.name + ")"
            : "exit status " + std::to_string(sent.code) + " (ended by " + sent.name + ")";
    show_run(c, run);
    if (!run.stop_sent)
        return fail(run.status + " before its write waited and " + sent.name + " was sent");
    return fail(run.status + ", not " + ending);
}

// The block could not be delivered: the program must say so, and why.
int judge_write_error(const Case &c, const Run &run, const std::string &block)
{
    const char *cause = platform.windows && c.windows_cause != nullptr ? c.windows_cause : c.cause;
    std::string message = text_mode(std::string("intro: write error: ") + cause + "\n");
    if (run.code != 1) {
        show("stderr", run.err);
        return fail(run.status + ", not 1");
    }
    if (run.err != message) {
        show("expected", message);
        show("got", run.err);
        return fail("standard error is not the write error");
    }
    // What the file held before counts against its limit.
    std::string held = meaning(c.out).holds_text ? earlier_text : "";
    std::size_t fit =
        static_cast<std::size_t>(c.cut) - std::min(held.size(), static_cast<std::size_t>(c.cut));
    std::string fitted = held + block.substr(0, fit);
    if (c.cut > 0 && run.out != fitted) {
        show("expected", fitted);
        show("got", run.out);
        return fail(std::string("the file does not hold ") +
                    (held.empty() ? "" : "the text it held followed by ") + "the first " +
                    std::to_string(fit) + " bytes of the block, all that fit, and nothing more");
    }
    return 0;
}

} // namespace

int judge_case(const Case &c, const Run &run, const std::string &block)
{
    if (!run.unaudited.empty())
        std::printf("--- its system calls were not judged: %s\n", run.unaudited.c_str());
    // A run that did not end, or did not end alone, says that first.
    std::string fault = run_fault(run);
    if (fault.empty() && !run.calls_beyond.empty()) {
        std::printf("--- calls beyond what starting, ending and writing the block need:\n");
        std::vector<std::string> said;
        for (const std::string &call : run.calls_beyond) {
            if (std::find(said.begin(), said.end(), call) != said.end())
                continue;
            if (said.size() == 20) {
                std::printf("(and more)\n");
                break;
            }
            said.push_back(call);
            std::printf("%s\n", call.c_str());
        }
        return fail(run.calls_beyond.front());
    }
    fault = fault_of(c, run);
    if (!fault.empty()) {
        show_run(c, run);
        return fail(fault);
    }
    std::vector<Stopper> ignoring = ignored(c.ignore);
    auto by_signal = std::find_if(ignoring.begin(), ignoring.end(),
                                  [&](const Stopper &each) { return run.signal == each.signal; });
    if (by_signal != ignoring.end()) {
        show_run(c, run);
        return fail(std::string("ended by ") + by_signal->name + ", which its starter ignores");
    }
    if (c.stop != Stop::none)
        return judge_stopped(c, run);
    if (c.cause == nullptr)
        return judge_delivered(c, run, block);
    return judge_write_error(c, run, block);
}

// The echo, started as the program was, must have been given the row's
// arguments exactly.
int judge_echo(const Case &c, const Run &run)
{
    std::vector<std::string> args;
    std::transform(c.args.begin(), c.args.end(), std::back_inserter(args), delivered);
    std::string expected = framed(args);
    std::string fault = fault_of(c, run);
    if (!fault.empty() || run.code != 0 || !run.err.empty()) {
        show("stderr", run.err);
        return fail("the echo: " + (!fault.empty()  ? fault
                                    : run.code != 0 ? run.status
                                                    : std::string("wrote to standard error")));
    }
    if (run.out != expected) {
        show("expected", expected);
        show("got", run.out);
        return fail("the arguments did not arrive as given");
    }
    return 0;
}

int judge_straggler(const Run &run)
{
    if (run.outlived)
        return 0;
    std::string fault = run_fault(run);
    show("stdout", run.out);
    show("stderr", run.err);
    return fail("a program whose child wrote after it exited got " +
                (fault.empty() ? run.status : fault) + ", not: " + outlived);
}

int judge_table(const std::vector<std::string> &names)
{
    const std::vector<Case> &cases = case_table();
    int status = 0;
    for (const Case &c : cases) {
        auto named = [&](const Case &other) { return std::strcmp(other.name, c.name) == 0; };
        if (std::count_if(cases.begin(), cases.end(), named) > 1)
            status = fail(std::string("more than one row is named ") + c.name);
        if (std::count(names.begin(), names.end(), c.name) != 1)
            status = fail(std::string("row ") + c.name + " is not registered as one test");
    }
    for (const std::string &name : names)
        if (std::none_of(cases.begin(), cases.end(), [&](const Case &c) { return name == c.name; }))
            status = fail("test " + name + " is no row of the table");
    return status;
}

} // namespace driver
