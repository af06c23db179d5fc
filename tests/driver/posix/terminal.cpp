// SPDX-License-Identifier: MIT
// The terminal on Linux, macOS and the BSDs: a pseudo-terminal (openpty)
// that is the program's controlling terminal, held as the shell at a
// prompt holds it, with its state before and after the run; and one that
// goes while the program writes to it.  Which of the program's streams it
// is, streams.cpp says.
#include "posix.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <vector>
#if defined(INTRO_HAVE_PTY_H)
#include <pty.h>
#elif defined(INTRO_HAVE_UTIL_H)
#include <util.h>
#elif defined(INTRO_HAVE_LIBUTIL_H)
#include <libutil.h>
#endif

namespace driver {

namespace {

#ifdef INTRO_HAVE_OPENPTY
// A terminal's modes and size, as bytes to compare.
std::string terminal_state(int fd)
{
    termios modes{};
    winsize size{};
    checked(tcgetattr(fd, &modes), "tcgetattr");
    checked(ioctl(fd, TIOCGWINSZ, &size), "ioctl TIOCGWINSZ");
    std::string state(reinterpret_cast<const char *>(&modes.c_iflag), sizeof modes.c_iflag);
    for (tcflag_t flags : {modes.c_oflag, modes.c_cflag, modes.c_lflag})
        state.append(reinterpret_cast<const char *>(&flags), sizeof flags);
    state.append(reinterpret_cast<const char *>(modes.c_cc), sizeof modes.c_cc);
    for (unsigned short n : {size.ws_row, size.ws_col})
        state.append(reinterpret_cast<const char *>(&n), sizeof n);
    return state;
}

// Whether the slave side of a terminal can still be read through a
// descriptor of this driver's once the program, which controls the
// terminal, has exited.  Linux leaves it be; the BSDs and macOS revoke
// every descriptor of a terminal when the process that controls it exits,
// so there what the program left in the terminal's input and in its open
// file description cannot be seen.
#if defined(__linux__)
constexpr bool seat_outlives_program = true;
#else
constexpr bool seat_outlives_program = false;
#endif

// Who may open the terminal whose master side is MASTER, as its device
// file says: its owner, group and mode.
std::string access_of(int master)
{
    const char *name = ptsname(master);
    struct stat device {};
    if (name == nullptr || stat(name, &device) != 0)
        failed_call("stat of the terminal's device");
    return std::to_string(device.st_uid) + ":" + std::to_string(device.st_gid) + " " +
           std::to_string(device.st_mode);
}

// What a program leaves of a terminal to whatever runs in it next: the
// modes and size, read through MASTER, and who may open it; and, where
// SEAT is one, the status flags of the open file description that the
// program shares with the shell it was started from, and what the system
// lets a program change of the terminal through it: whether it is
// exclusive, refusing every other open, and its line discipline.
std::vector<Facet> terminal_facets(int master, int seat)
{
    std::vector<Facet> facets{{"modes or size", terminal_state(master)},
                              {"owner or permissions", access_of(master)}};
    if (seat < 0)
        return facets;
    facets.push_back({"file status flags", std::to_string(checked(fcntl(seat, F_GETFL), "fcntl"))});
#if defined(TIOCGEXCL)
    // A kernel older than the request (Linux 3.8) says nothing, before as
    // after.
    int exclusive = 0;
    facets.push_back({"exclusive mode", ioctl(seat, TIOCGEXCL, &exclusive) == 0
                                            ? std::to_string(exclusive)
                                            : "not said"});
#endif
#if defined(TIOCGETD)
    int discipline = 0;
    facets.push_back({"line discipline", ioctl(seat, TIOCGETD, &discipline) == 0
                                             ? std::to_string(discipline)
                                             : "not said"});
#endif
    return facets;
}

// Types a line ahead on the terminal whose master side is MASTER, and takes
// the terminal's echo of it, which came before the program and is none of
// its output.
void type_ahead(int master)
{
    write_text(master, typed_ahead);
    std::string echoed;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(scaled(5));
    while (echoed.find('\n') == std::string::npos) {
        if (std::chrono::steady_clock::now() > give_up)
            broken("the terminal did not echo the line typed ahead on it");
        pollfd readable{master, POLLIN, 0};
        char chunk[256];
        ssize_t n = 0;
        if (poll(&readable, 1, 100) > 0 && (n = read(master, chunk, sizeof chunk)) > 0)
            echoed.append(chunk, static_cast<std::size_t>(n));
    }
}

// What can still be read at once of the terminal's input through SEAT,
// without changing the open file description's flags.
std::string unread(int seat)
{
    std::string left;
    pollfd readable{seat, POLLIN, 0};
    char chunk[64];
    ssize_t n = 0;
    while (poll(&readable, 1, 0) > 0 && (readable.revents & POLLIN) != 0 &&
           (n = read(seat, chunk, sizeof chunk)) > 0)
        left.append(chunk, static_cast<std::size_t>(n));
    return left;
}
#endif

} // namespace

void set_up_terminal(const Case &c, Setup &s, Run &run)
{
#ifdef INTRO_HAVE_OPENPTY
    winsize size{};
    size.ws_row = c.unsized ? 0 : 25;
    size.ws_col = c.unsized ? 0 : 80;
    int slave = -1;
    if (openpty(&s.terminal.master, &slave, nullptr, nullptr, &size) < 0) {
        // No pseudo-terminal device, as in a build chroot without devpts,
        // or none for this user.
        if (errno == ENOENT || errno == ENODEV || errno == ENXIO || errno == EACCES ||
            errno == EPERM)
            skip(std::string("no pseudo-terminal can be opened here (openpty: ") +
                 std::strerror(errno) + ")");
        failed_call("openpty");
    }
    private_fd(s.terminal.master);
    s.terminal.slave = private_fd(slave);
    // Line feeds go out as CR LF, as on every interactive terminal.
    termios modes{};
    checked(tcgetattr(slave, &modes), "tcgetattr");
    modes.c_oflag |= OPOST | ONLCR;
    checked(tcsetattr(slave, TCSANOW, &modes), "tcsetattr");
    // A terminal of the program's own ends with it: nothing is left there
    // for anyone else.
    if (!c.alone) {
        s.terminal.copy = private_fd(checked(dup(s.terminal.master), "dup"));
        if (seat_outlives_program) {
            s.terminal.seat = private_fd(checked(dup(slave), "dup"));
            type_ahead(s.terminal.master);
            run.typed = true;
        }
        run.terminal_before = terminal_facets(s.terminal.copy, s.terminal.seat);
    }
#else
    static_cast<void>(c);
    static_cast<void>(s);
    static_cast<void>(run);
#endif
}

void set_up_departing_terminal(Setup &s)
{
#ifdef INTRO_HAVE_OPENPTY
    int slave = -1;
    if (openpty(&s.terminal.departing, &slave, nullptr, nullptr, nullptr) < 0)
        skip(std::string("no pseudo-terminal can be opened here (openpty: ") +
             std::strerror(errno) + ")");
    private_fd(s.terminal.departing);
    private_fd(slave);
    // Full of what was written before, which nobody has read, so that the
    // program's write waits until the terminal goes.  The kernel moves
    // what a terminal holds on to its other side a moment later, which
    // makes room again: it is filled until a pause leaves it full.
    while (!fill(slave).empty())
        nap(50);
    skip_unless_stall_seen(slave, Into::terminal);
    s.terminal.slave = slave;
#else
    static_cast<void>(s);
#endif
}

void leave_terminal(Setup &s, Run &run)
{
#ifdef INTRO_HAVE_OPENPTY
    if (s.terminal.copy < 0)
        return;
    run.terminal_after = terminal_facets(s.terminal.copy, s.terminal.seat);
    close(s.terminal.copy);
    s.terminal.copy = -1;
    if (s.terminal.seat >= 0) {
        run.typed_left = unread(s.terminal.seat);
        close(s.terminal.seat);
        s.terminal.seat = -1;
    }
#else
    static_cast<void>(s);
    static_cast<void>(run);
#endif
}

} // namespace driver
