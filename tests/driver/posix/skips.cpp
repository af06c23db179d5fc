// SPDX-License-Identifier: MIT
// The rows that Linux, macOS and the BSDs cannot run, whatever the machine
// has, and why: this system has nothing like what the row gives, or this
// build lacks what gives it.  What a machine may lack (a pseudo-terminal
// device, a kernel that shows where a process waits) is found out as the
// case is set up, and skipped there.
#include "posix.h"

namespace driver {

const char *fixed_skip(const Case &c)
{
    if (c.detach != Detach::none)
        return "no console to start a program detached from on POSIX; the nearest, a program "
               "with no controlling terminal started by one that holds a terminal, is every "
               "case that is not in a terminal, such as pipe: the program leads a session of "
               "its own";
#ifndef INTRO_HAVE_OPENPTY
    if (in_terminal(c) || c.out == Out::hung_up)
        return "no pseudo-terminals (openpty) on this system";
#endif
#if !defined(__linux__)
    if (c.filter != Filter::none)
        return "no system call filter of Linux's kind on this system";
#elif !defined(INTRO_HAVE_SECCOMP)
    if (c.filter != Filter::none)
        return "the driver was built without libseccomp for the system that it runs on "
               "(Debian: libseccomp-dev of that architecture)";
#endif
    switch (c.out) {
    case Out::packets:
#if !defined(__linux__)
        return "no pipe here keeps each write apart (Linux's pipe2 with O_DIRECT does); the "
               "program's own buffer holds the block, which leaves in one write when the "
               "buffer is flushed at exit, no larger than the atomic size of any POSIX pipe "
               "(512 bytes)";
#else
        break;
#endif
    case Out::duplex:
        return "no program on POSIX is handed a two-way pipe as its standard input and "
               "output; the nearest, one connected socket as both, as a server that starts a "
               "program for each connection hands it one, is inetd-socket";
    case Out::screen:
        return "a POSIX terminal has no screen that a program is given other than the one on "
               "show; the nearest, a terminal on show that must receive nothing while standard "
               "output goes elsewhere, is prompt-to-file";
    default:
        break;
    }
    return nullptr;
}

} // namespace driver
