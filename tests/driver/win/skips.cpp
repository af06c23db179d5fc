// SPDX-License-Identifier: MIT
// The rows that Windows cannot run, whatever the machine has, and why: it
// has nothing like what the row gives, or this driver, tested under Wine,
// could not tell a sound program from a faulty one there.  What a machine
// may lack (a pseudo console, a pipe that shows a waiting write, a full
// device) is found out as the case is set up, and skipped there.  A row
// with more than one reason gives the first in the order of its set-up: the
// process, the folder, the streams, the console.
#include "win.h"

namespace driver {

const char *fixed_skip(const Case &c)
{
    if (c.filter != Filter::none)
        return "Windows has no system call filter of Linux's kind (seccomp) to start a program "
               "under";
    if (c.limited)
        return "the sandbox's limits are POSIX resource limits (setrlimit), which Windows has no "
               "counterpart of for a single program started this way: a job object limits its "
               "memory and processor time, but not its handles or the size of the files it "
               "writes";
    if (c.cut > 0)
        return "Windows has no file-size limit to start a single program under, as POSIX has "
               "(RLIMIT_FSIZE): a job object limits its memory and processor time, not the size "
               "of the files it writes";
    // A terminal that has gone has a reason of its own, below.
    if (c.ignore == Ignore::hang_up && c.out != Out::hung_up)
        return "Windows has no hang-up for a starter to leave ignored: GenerateConsoleCtrlEvent "
               "sends only Ctrl-C and Ctrl-Break, and a console sends CTRL_CLOSE_EVENT only as it "
               "goes away with every program in it";
    // Seen under Wine 8 with the starter's Ctrl-C turned off, the program
    // in a pseudo console and its write waiting on a full pipe: a Ctrl-C
    // never ended one that waits in the C runtime's write, turned off or
    // not, and did not end one that waits in WriteFile and had turned it
    // back on itself.  Sent there, it would pass the faulty program too.
    if (c.ignore == Ignore::interrupt)
        return "a starter on Windows turns Ctrl-C off for the program that it starts "
               "(CREATE_NEW_PROCESS_GROUP, or SetConsoleCtrlHandler(NULL, TRUE) inherited), so "
               "that a Ctrl-C at its console leaves the program running; this driver sends none: "
               "under Wine, where it is tested, a Ctrl-C ends no program that waits in a C "
               "runtime write, and none that has turned Ctrl-C back on, so a program that undoes "
               "its starter's setting would pass as well as one that keeps it";
    if (c.uncontrolled)
        return "a Windows console is the console of every program in it, with no controlling "
               "terminal to be without; the nearest, a program that holds none of the console "
               "that it was started from, is started-detached";
    if (c.dir == Dir::removed)
        return "Windows keeps a folder from being removed while a process works in it";
    switch (c.out) {
    case Out::severed:
        return "no SIGPIPE on Windows: there a write to a pipe whose reader has gone fails, as "
               "broken-pipe checks";
    case Out::socket:
        return "no program is handed a socket as its standard output on Windows: a service "
               "there has none, and a service manager's log is no stream";
    case Out::stalled:
        if (c.stop == Stop::hang_up)
            return "Windows has no hang-up that a program can be sent: GenerateConsoleCtrlEvent "
                   "sends only Ctrl-C and Ctrl-Break, and a console sends CTRL_CLOSE_EVENT only "
                   "as it goes away with every program in it";
        if (c.stop != Stop::none)
            return "this driver sends no console event to a program whose write waits: Wine, "
                   "where it is tested, ends a program on Ctrl-C with exit status 0, not "
                   "STATUS_CONTROL_C_EXIT, or not at all while it waits in a C runtime write, "
                   "and cannot send Ctrl-Break";
        break;
    case Out::nonblocking:
    case Out::nonblocking_full:
        return "a pipe that its starter made non-blocking shares that mode with the program "
               "through one open file description (O_NONBLOCK), which Windows has no "
               "counterpart of: the nearest, a pipe handle in PIPE_NOWAIT mode, is kept only for "
               "compatibility with old programs, and is no way that a starter hands a pipe over";
    case Out::locked:
        return "a lock on a range of a file (LockFileEx) on Windows stops every other handle's "
               "writes to that range by design, so no starter there can hold one on the file "
               "that it gives a program to write, and a lock that the program takes on its own "
               "output is seen there only by the next program that writes the file";
    case Out::hung_up:
        return "a Windows console program goes with its pseudo console: no terminal there loses "
               "its other side while a program holds it";
    default:
        break;
    }
    if (inside_console(c) && c.unsized)
        return "a Windows console always has a size";
    if (inside_console(c) && c.background)
        return "a Windows console has no process group that runs behind the one in front";
    return nullptr;
}

} // namespace driver
