// SPDX-License-Identifier: MIT
// The program's standard streams on Linux, macOS and the BSDs: files,
// pipes (full, stalled, or keeping each write apart), sockets, the null
// and full devices, and what the driver keeps of each to read or compare
// once the run is over.
#include "posix.h"

#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace driver {

void make_pipe(int ends[2])
{
    checked(pipe(ends), "pipe");
    private_fd(ends[0]);
    private_fd(ends[1]);
}

bool waiting_in_write(pid_t pid, Into into)
{
    bool waiting = false;
#if defined(__linux__)
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *threads = opendir(tasks.c_str());
    if (threads == nullptr)
        return false;
    while (const dirent *entry = readdir(threads)) {
        std::ifstream wchan(tasks + "/" + entry->d_name + "/wchan");
        std::string where;
        if (!std::getline(wchan, where))
            continue;
        // The kernel's function has had other names: newer kernels, such
        // as 6.18, say anon_pipe_write, and those before 5.5 pipe_wait,
        // where readers wait too, but here standard input is no pipe.  A
        // terminal's writer waits in n_tty_write's wait_woken, where a
        // reader of a terminal or a socket would wait too, but here
        // standard input is the null device.
        waiting = waiting ||
                  (into == Into::pipe
                       ? where.find("pipe_write") != std::string::npos || where == "pipe_wait"
                       : where == "wait_woken" || where.find("tty_write") != std::string::npos);
    }
    closedir(threads);
#else
    static_cast<void>(pid);
    static_cast<void>(into);
#endif
    return waiting;
}

std::string fill(int fd)
{
    int flags = checked(fcntl(fd, F_GETFL), "fcntl");
    checked(fcntl(fd, F_SETFL, flags | O_NONBLOCK), "fcntl");
    std::string text;
    while (text.size() < 4096)
        text += "another writer's line, not read yet\n";
    std::string written;
    for (std::size_t size : {text.size(), std::size_t{1}}) {
        ssize_t n = 0;
        while ((n = write(fd, text.data(), size)) > 0)
            written.append(text, 0, static_cast<std::size_t>(n));
    }
    if (errno != EAGAIN)
        failed_call("write");
    checked(fcntl(fd, F_SETFL, flags), "fcntl");
    return written;
}

bool seen_waiting(pid_t pid, int seconds, Into into)
{
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!waiting_in_write(pid, into)) {
        siginfo_t ended{};
        if (std::chrono::steady_clock::now() > give_up ||
            (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             ended.si_pid == pid))
            return false;
        nap(5);
    }
    return true;
}

void skip_unless_stall_seen(int fd, Into into)
{
    pid_t pid = checked(fork(), "fork");
    if (pid == 0)
        _exit(write(fd, "x", 1) == 1 ? 0 : 1);
    bool seen = seen_waiting(pid, scaled(5), into);
    kill(pid, SIGKILL);
    reap_child(pid);
    if (!seen)
        skip(std::string("this system does not show where a process waits (Linux: "
                         "/proc/PID/wchan), so nothing here can tell when the program's write ") +
             (into == Into::terminal ? "to its terminal " : "") + "waits");
}

std::string make_full_pipe(int ends[2])
{
    make_pipe(ends);
    std::string filler = fill(ends[1]);
    skip_unless_stall_seen(ends[1]);
    return filler;
}

namespace {

// How many bytes the pipe FD can hold, where the system says (Linux's
// F_GETPIPE_SZ); -1 where it does not, or FD is no pipe.
long pipe_size(int fd)
{
#if defined(F_GETPIPE_SZ)
    return fcntl(fd, F_GETPIPE_SZ);
#else
    static_cast<void>(fd);
    return -1;
#endif
}

// Keeps a copy of FD, which the program is given as its standard stream
// NUMBER, to see after the run whether the program left the status flags of
// the open file description that they share as it found them.
void share(Setup &s, int number, int fd)
{
    s.streams.shared[number] = private_fd(checked(dup(fd), "dup"));
    s.streams.shared_flags[number] = checked(fcntl(fd, F_GETFL), "fcntl");
    s.streams.shared_sizes[number] = pipe_size(fd);
}

} // namespace

void set_up_output(const Case &c, const std::string &full_device, Setup &s)
{
    int pipe_ends[2] = {-1, -1};
    switch (c.out) {
    case Out::file:
    case Out::appended:
    case Out::after_text:
        s.streams.file = scratch_file(c.out == Out::file ? "" : earlier_text,
                                      c.out == Out::appended, s.streams.file_path);
        s.streams.from[1] = s.streams.file;
        share(s, 1, s.streams.file);
        break;
    case Out::pipe:
    case Out::broken:
    case Out::severed:
        make_pipe(pipe_ends);
        s.streams.from[1] = pipe_ends[1];
        share(s, 1, pipe_ends[1]);
        if (c.out == Out::pipe)
            s.streams.out_reader = pipe_ends[0];
        else
            close(pipe_ends[0]);
        break;
    case Out::socket:
        checked(socketpair(AF_UNIX, SOCK_STREAM, 0, pipe_ends), "socketpair");
        if (c.in != In::socket)
            checked(shutdown(pipe_ends[1], SHUT_RD), "shutdown");
        s.streams.out_reader = private_fd(pipe_ends[0]);
        s.streams.from[1] = private_fd(pipe_ends[1]);
        share(s, 1, pipe_ends[1]);
        break;
    case Out::packets:
#if defined(__linux__)
        if (pipe2(pipe_ends, O_DIRECT | O_CLOEXEC) < 0) {
            if (errno == EINVAL)
                skip("this kernel has no pipe that keeps each write apart (pipe2 with O_DIRECT, "
                     "Linux 3.4)");
            failed_call("pipe2");
        }
        s.streams.from[1] = pipe_ends[1];
        share(s, 1, pipe_ends[1]);
        s.streams.out_reader = pipe_ends[0];
        s.streams.packets = true;
#endif
        break;
    case Out::stalled:
        s.streams.filler = make_full_pipe(pipe_ends);
        s.streams.from[1] = pipe_ends[1];
        share(s, 1, pipe_ends[1]);
        s.streams.out_reader = pipe_ends[0];
        break;
    case Out::nonblocking:
    case Out::nonblocking_full:
        make_pipe(pipe_ends);
        if (c.out == Out::nonblocking_full)
            s.streams.filler = fill(pipe_ends[1]);
        checked(fcntl(pipe_ends[1], F_SETFL,
                      checked(fcntl(pipe_ends[1], F_GETFL), "fcntl") | O_NONBLOCK),
                "fcntl");
        s.streams.from[1] = pipe_ends[1];
        share(s, 1, pipe_ends[1]);
        s.streams.out_reader = pipe_ends[0];
        break;
    case Out::locked:
        s.streams.file = locked_file(s.streams.lock);
        s.streams.from[1] = s.streams.file;
        share(s, 1, s.streams.file);
        break;
    case Out::hung_up:
        set_up_departing_terminal(s);
        s.streams.from[1] = s.terminal.slave;
        break;
    case Out::duplex: // skipped first (skips.cpp)
    case Out::screen:
        break;
    case Out::null:
        s.streams.from[1] = open_private("/dev/null", O_WRONLY);
        break;
    case Out::full:
        if (full_device.empty())
            skip("no full device on this system");
        s.streams.from[1] = open(full_device.c_str(), O_WRONLY | O_CLOEXEC);
        if (s.streams.from[1] < 0 && errno == ENOENT)
            skip("no full device here: " + full_device + " is missing");
        checked(s.streams.from[1], full_device.c_str());
        break;
    case Out::terminal:
    case Out::shell: // whose command interpreter writes its own to the terminal
        s.streams.from[1] = s.terminal.slave;
        break;
    case Out::closed:
        break;
    }
}

void set_up_input(const Case &c, Setup &s, Run &run)
{
    int pipe_ends[2] = {-1, -1};
    switch (c.in) {
    case In::null:
        // A terminal is standard input too, as in an interactive shell.
        s.streams.from[0] =
            c.out == Out::terminal ? s.terminal.slave : open_private("/dev/null", O_RDONLY);
        break;
    case In::silent:
    case In::typed:
        make_pipe(pipe_ends);
        s.streams.from[0] = pipe_ends[0];
        s.streams.in_writer = pipe_ends[1];
        share(s, 0, pipe_ends[0]);
        if (c.in == In::typed) {
            write_text(s.streams.in_writer, typed_ahead);
            s.streams.typed_copy = private_fd(checked(dup(pipe_ends[0]), "dup"));
            run.typed = true;
        }
        break;
    case In::socket: // set_up_output's, which is set up first
        // One open file description, whose flags standard output's check
        // judges.
        s.streams.from[0] = s.streams.from[1];
        break;
    case In::terminal:
        s.streams.from[0] = s.terminal.slave;
        break;
    case In::closed:
    case In::duplex: // skipped first (skips.cpp)
        break;
    }
}

// A pipe of its own unless the program runs at a prompt or is to have none.
void set_up_error(const Case &c, Setup &s)
{
    if (c.in == In::terminal) {
        s.streams.from[2] = s.terminal.slave;
        return;
    }
    if (c.err == Err::closed)
        return;
    int pipe_ends[2] = {-1, -1};
    make_pipe(pipe_ends);
    s.streams.from[2] = pipe_ends[1];
    s.streams.err_reader = pipe_ends[0];
    share(s, 2, pipe_ends[1]);
}

namespace {

// How the file status flags of an open file description went from BEFORE
// to AFTER, each flag by its name where it has one.
std::string flags_change(int before, int after)
{
    struct Named {
        int flag;
        const char *name;
    };
    const Named names[] = {
        {O_NONBLOCK, "O_NONBLOCK"},
        {O_APPEND, "O_APPEND"},
#if defined(O_ASYNC)
        {O_ASYNC, "O_ASYNC"},
#endif
        {O_SYNC, "O_SYNC"}
    };
    std::string how;
    int unnamed = before ^ after;
    for (const Named &each : names) {
        if (((before ^ after) & each.flag) == 0)
            continue;
        unnamed &= ~each.flag;
        how += std::string(how.empty() ? "" : ", ") + each.name +
               ((after & each.flag) != 0 ? " set" : " cleared");
    }
    if (unnamed != 0)
        how += std::string(how.empty() ? "" : ", ") + "others: " + std::to_string(before) +
               " before, " + std::to_string(after) + " after";
    return how;
}

} // namespace

void leave_shared(Setup &s, Run &run)
{
    const char *const names[] = {"standard input", "standard output", "standard error"};
    for (int number = 0; number < 3; ++number) {
        int fd = s.streams.shared[number];
        if (fd < 0)
            continue;
        int flags = checked(fcntl(fd, F_GETFL), "fcntl");
        if (run.flags_changed.empty() && flags != s.streams.shared_flags[number]) {
            run.flags_changed = names[number];
            run.flags_how = flags_change(s.streams.shared_flags[number], flags);
        }
        long size = pipe_size(fd);
        if (run.pipe_resized.empty() && size != s.streams.shared_sizes[number]) {
            run.pipe_resized = names[number];
            run.pipe_size_before = s.streams.shared_sizes[number];
            run.pipe_size_after = size;
        }
        close(fd);
        s.streams.shared[number] = -1;
    }
}

void collect_streams(Setup &s, Run &run)
{
    if (s.streams.lock >= 0)
        close(s.streams.lock);
    if (s.streams.typed_copy >= 0) {
        // What is left of the line typed ahead.  The flags that the
        // program found were looked at before, as this changes them.
        checked(fcntl(s.streams.typed_copy, F_SETFL, O_NONBLOCK), "fcntl");
        char chunk[64];
        ssize_t n = 0;
        while ((n = read(s.streams.typed_copy, chunk, sizeof chunk)) > 0)
            run.typed_left.append(chunk, static_cast<std::size_t>(n));
        close(s.streams.typed_copy);
    }
    if (s.streams.file >= 0) {
        // Whatever writes to the file next finds it by its name.
        struct stat named {};
        struct stat held {};
        run.file_unnamed =
            !s.streams.file_path.empty() &&
            (stat(s.streams.file_path.c_str(), &named) != 0 || fstat(s.streams.file, &held) != 0 ||
             named.st_dev != held.st_dev || named.st_ino != held.st_ino);
        // Where the program left the offset that it shares with whatever
        // writes to the file next.
        run.offset = lseek(s.streams.file, 0, SEEK_CUR);
        run.size = lseek(s.streams.file, 0, SEEK_END);
        char chunk[4096];
        ssize_t n = 0;
        while ((n = pread(s.streams.file, chunk, sizeof chunk,
                          static_cast<off_t>(run.out.size()))) > 0)
            run.out.append(chunk, static_cast<std::size_t>(n));
        close(s.streams.file);
    }
}

} // namespace driver
