// SPDX-License-Identifier: MIT
// The program's standard streams on Windows: the pipes, files (one that
// already holds text among them) and devices that it is given as standard
// input, output and error, the threads that read its pipes while it runs,
// and what is left in them once it has ended.  Also a pipe that is already
// full, on which a write waits, and the means to see that wait.
#include "win.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace driver {

namespace {

// A name for a named pipe that is this driver's own, given only once, so
// that nothing else connects to the pipe.
std::wstring pipe_name()
{
    static unsigned made = 0;
    return L"\\\\.\\pipe\\intro-case-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(++made);
}

// A named pipe whose server end, opened for ACCESS, is SERVER_END, and
// whose client end, which this driver opens at once with CLIENT_ACCESS, is
// CLIENT_END: of TYPE, waiting for room, holding OUT_SIZE bytes on the way
// out and as much as an anonymous pipe on the way in, so that a write waits
// no longer there.
void make_named_pipe(DWORD access, DWORD type, DWORD out_size, DWORD client_access,
                     HANDLE &server_end, HANDLE &client_end)
{
    std::wstring name = pipe_name();
    server_end = CreateNamedPipeW(name.c_str(), access | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  type | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, out_size, 4096,
                                  0, nullptr);
    if (server_end == INVALID_HANDLE_VALUE)
        failed_call("CreateNamedPipeW");
    client_end = open_file(name, client_access, OPEN_EXISTING, 0);
}

// A pipe that keeps each write apart, as one message, whose reading end
// this driver holds and whose writing end has the rights of an anonymous
// pipe's.
void make_message_pipe(HANDLE &read_end, HANDLE &write_end)
{
    make_named_pipe(PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 0,
                    GENERIC_WRITE | FILE_READ_ATTRIBUTES, read_end, write_end);
}

// One two-way pipe, as a server that starts a program for each connection
// hands it over: open both ways, whose server end this driver keeps, and
// whose client end, opened to read and write, is the program's one handle
// for both.  The driver only reads its end and sends nothing, but keeps it
// open, as a client that has not spoken yet.
void make_two_way_pipe(HANDLE &server_end, HANDLE &client_end)
{
    make_named_pipe(PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE, 4096,
                    GENERIC_READ | GENERIC_WRITE, server_end, client_end);
}

// Whether a write to the pipe whose writing end is H waits for room
// (PIPE_WAIT) or takes only what fits (PIPE_NOWAIT), for whoever holds it.
void set_pipe_mode(HANDLE h, DWORD mode)
{
    if (!SetNamedPipeHandleState(h, &mode, nullptr, nullptr))
        failed_call("SetNamedPipeHandleState");
}

// Fills the pipe whose writing end is H to the last byte, as the output of
// an earlier writer that the reader has not taken yet fills it, so that
// the program's first write waits, however small; gives what it wrote.
// Only a pipe that does not wait says where its room ends, so it waits
// again before anything else is given it.
std::string fill(HANDLE h)
{
    std::string lines;
    for (int line = 1; lines.size() < 4096; ++line)
        lines += "line " + std::to_string(line) + " of an earlier writer's, still unread\n";
    set_pipe_mode(h, PIPE_NOWAIT);
    std::string filler;
    for (std::size_t piece : {lines.size(), std::size_t{1}}) {
        for (;;) {
            DWORD n = 0;
            if (!WriteFile(h, lines.data(), static_cast<DWORD>(piece), &n, nullptr))
                failed_call("WriteFile to a pipe that does not wait");
            if (n == 0)
                break;
            filler.append(lines, 0, n);
        }
    }
    set_pipe_mode(h, PIPE_WAIT);
    return filler;
}

// Whether a write waits on the pipe whose reading end is H, which holds
// FILLED bytes where it is full: what a waiting write would add counts as
// held already.
bool write_waits(HANDLE h, std::size_t filled)
{
    DWORD held = 0;
    return PeekNamedPipe(h, nullptr, 0, nullptr, &held, nullptr) && held > filled;
}

// A thread's one-byte write to PIPE, a writing end, which waits where the
// pipe is full.
DWORD WINAPI write_a_byte(void *pipe)
{
    DWORD n = 0;
    return WriteFile(static_cast<HANDLE>(pipe), "x", 1, &n, nullptr) ? 0 : 1;
}

// Skips a stalled case unless this driver sees a write of its own wait on
// a full pipe: a reader that cannot tell when the program's write waits
// would never come back until the time limit.  A write that has gone
// through a moment after it was seen did not wait at all.  The pipe is
// emptied until the write has gone through, so that the thread ends; one
// that does not end in time keeps the pipe to the end of this driver.
void skip_unless_stall_seen()
{
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    make_pipe(read_end, write_end);
    std::size_t filled = fill(write_end).size();
    HANDLE writer = CreateThread(nullptr, 0, &write_a_byte, write_end, 0, nullptr);
    if (writer == nullptr)
        failed_call("CreateThread");
    ULONGLONG give_up = GetTickCount64() + 5000;
    bool seen = false;
    while (!seen && until(give_up) > 0) {
        Sleep(5);
        seen = write_waits(read_end, filled);
    }
    seen = seen && WaitForSingleObject(writer, 100) == WAIT_TIMEOUT;
    give_up = GetTickCount64() + 5000;
    bool ended = false;
    while (!ended && until(give_up) > 0) {
        DWORD held = 0;
        if (PeekNamedPipe(read_end, nullptr, 0, nullptr, &held, nullptr) && held > 0) {
            char chunk[4096];
            DWORD n = 0;
            ReadFile(read_end, chunk, std::min<DWORD>(held, sizeof chunk), &n, nullptr);
        }
        ended = WaitForSingleObject(writer, 5) == WAIT_OBJECT_0;
    }
    if (ended) {
        CloseHandle(writer);
        CloseHandle(write_end);
        CloseHandle(read_end);
    }
    if (!seen)
        skip("this system does not show a write that waits on a full pipe as bytes that the "
             "pipe holds (PeekNamedPipe), so nothing here can tell when the program's write "
             "waits");
}

// A file that holds earlier_text, for the program to append to
// (Out::appended) or to write with its pointer at the end of that text.
void set_up_file_with_text(const Case &c, Streams &s)
{
    std::wstring name = temp_file();
    s.file = open_file(name, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE);
    write_all(s.file, earlier_text, "WriteFile to the file");
    s.written = s.file;
    if (c.out == Out::appended) {
        // The right to append and not to write, as ">>" opens a file: each
        // write goes to the end, wherever the file pointer was.
        s.written = open_file(name, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_EXISTING, 0);
    }
    s.given.out = inheritable(s.written);
}

// Leaves a reader whose pipe another process still holds open to the end of
// this process, as its thread may still be filling it.
void abandon(std::unique_ptr<Reader> reader) { static_cast<void>(reader.release()); }

} // namespace

void make_pipe(HANDLE &read_end, HANDLE &write_end)
{
    if (!CreatePipe(&read_end, &write_end, nullptr, 0))
        failed_call("CreatePipe");
}

ULONGLONG from_now(int ms) { return GetTickCount64() + static_cast<ULONGLONG>(ms); }

DWORD until(ULONGLONG deadline)
{
    ULONGLONG now = GetTickCount64();
    return static_cast<DWORD>(now < deadline ? deadline - now : 0);
}

std::string make_full_pipe(HANDLE &read_end, HANDLE &write_end)
{
    skip_unless_stall_seen();
    make_pipe(read_end, write_end);
    return fill(write_end);
}

bool seen_waiting(HANDLE pipe, std::size_t filled, HANDLE process, ULONGLONG deadline)
{
    while (WaitForSingleObject(process, std::min<DWORD>(10, until(deadline))) == WAIT_TIMEOUT) {
        if (write_waits(pipe, filled))
            return true;
        if (until(deadline) == 0)
            return false;
    }
    return false;
}

void write_all(HANDLE h, const std::string &bytes, const char *where)
{
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size())
        failed_call(where);
}

std::string read_all(HANDLE h)
{
    std::string bytes;
    char chunk[4096];
    DWORD n = 0;
    while (ReadFile(h, chunk, sizeof chunk, &n, nullptr) && n > 0)
        bytes.append(chunk, n);
    return bytes;
}

void set_up_output(const Case &c, const std::string &full_device, Streams &s)
{
    switch (c.out) {
    case Out::file:
        s.file = open_file(temp_file(), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE);
        s.written = s.file;
        s.given.out = inheritable(s.file);
        break;
    case Out::appended:
    case Out::after_text:
        set_up_file_with_text(c, s);
        break;
    case Out::pipe:
        make_pipe(s.out_pipe, s.given.out);
        inheritable(s.given.out);
        break;
    case Out::null:
        s.given.out = inheritable(open_file(L"NUL", GENERIC_WRITE, OPEN_EXISTING, 0));
        break;
    case Out::closed:
        break;
    case Out::full: {
        if (full_device.empty())
            skip("no full device on this system");
        s.given.out =
            CreateFileW(wide(full_device).c_str(), GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD error = GetLastError();
        if (s.given.out == INVALID_HANDLE_VALUE &&
            (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND))
            skip("no full device here: " + full_device + " is missing");
        if (s.given.out == INVALID_HANDLE_VALUE)
            failed_call("CreateFileW");
        inheritable(s.given.out);
        break;
    }
    case Out::broken: {
        HANDLE reader = nullptr;
        make_pipe(reader, s.given.out);
        CloseHandle(reader);
        inheritable(s.given.out);
        break;
    }
    case Out::packets:
        make_message_pipe(s.out_pipe, s.given.out);
        inheritable(s.given.out);
        s.packets = true;
        break;
    case Out::stalled:
        // Full before the program is given it; launch reads it only once
        // the program's write has waited there.
        s.filler = make_full_pipe(s.out_pipe, s.given.out);
        inheritable(s.given.out);
        break;
    case Out::duplex:
        make_two_way_pipe(s.out_pipe, s.given.out);
        inheritable(s.given.out);
        break;
    // Skipped first (skips.cpp).
    case Out::severed:
    case Out::socket:
    case Out::nonblocking:
    case Out::nonblocking_full:
    case Out::locked:
    case Out::hung_up:
    // The driver inside the pseudo console gives these.
    case Out::terminal:
    case Out::shell:
    case Out::screen:
        break;
    }
}

void set_up_input(const Case &c, Streams &s, Run &run)
{
    switch (c.in) {
    case In::null:
        if (!inside_console(c))
            s.given.in = inheritable(open_file(L"NUL", GENERIC_READ, OPEN_EXISTING, 0));
        break;
    case In::duplex: // standard output's pipe, the same handle
        s.given.in = s.given.out;
        break;
    case In::socket: // skipped first (skips.cpp)
    case In::closed:
    case In::terminal:
        break;
    case In::silent:
    case In::typed:
        make_pipe(s.given.in, s.in_writer);
        inheritable(s.given.in);
        if (c.in == In::typed) {
            write_all(s.in_writer, typed_ahead, "WriteFile");
            if (!DuplicateHandle(GetCurrentProcess(), s.given.in, GetCurrentProcess(),
                                 &s.typed_copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
                failed_call("DuplicateHandle");
            run.typed = true;
        }
        break;
    }
}

void set_up_error(const Case &c, Streams &s)
{
    switch (c.err) {
    case Err::pipe:
        make_pipe(s.err_pipe, s.given.err);
        inheritable(s.given.err);
        break;
    case Err::closed:
        s.given.err = INVALID_HANDLE_VALUE;
        break;
    }
}

void start_reading(const Streams &s, Readers &readers)
{
    if (s.out_pipe != nullptr)
        readers.out = std::make_unique<Reader>(s.out_pipe, s.packets);
    if (s.err_pipe != nullptr)
        readers.err = std::make_unique<Reader>(s.err_pipe);
}

void read_pipes(const Case &c, const Setup &s, Readers readers, Run &run)
{
    ULONGLONG settled = from_now(settle_ms());
    close_console(s.terminal);
    if (s.streams.in_writer != nullptr)
        CloseHandle(s.streams.in_writer);
    auto take = [&](std::unique_ptr<Reader> &reader, std::string &bytes, const char *stream) {
        if (!reader)
            return;
        if (reader->ended(until(settled))) {
            bytes = reader->bytes();
            return;
        }
        abandon(std::move(reader));
        if (run.held_open.empty())
            run.held_open = stream;
    };
    take(readers.console, meaning(c.out).terminal ? run.out : run.screen, "the pseudo console");
    take(readers.out, run.out, "standard output");
    // What filled a stalled pipe is no write of the program's.
    const std::string &filler = s.streams.filler;
    if (run.out.compare(0, filler.size(), filler) == 0)
        run.out.erase(0, filler.size());
    take(readers.err, run.err, "standard error");
    if (s.streams.packets && readers.out)
        run.writes = readers.out->writes();
}

void read_typed_left(HANDLE typed_copy, Run &run)
{
    char unread[64];
    DWORD n = 0;
    if (!PeekNamedPipe(typed_copy, unread, sizeof unread, &n, nullptr, nullptr) &&
        GetLastError() != ERROR_BROKEN_PIPE)
        failed_call("PeekNamedPipe");
    CloseHandle(typed_copy);
    run.typed_left.assign(unread, n);
}

void read_output_file(const Streams &s, Run &run)
{
    LARGE_INTEGER at{};
    LARGE_INTEGER size{};
    if (!SetFilePointerEx(s.written, LARGE_INTEGER{}, &at, FILE_CURRENT) ||
        !GetFileSizeEx(s.file, &size))
        failed_call("SetFilePointerEx");
    run.offset = at.QuadPart;
    run.size = size.QuadPart;
    if (!SetFilePointerEx(s.file, LARGE_INTEGER{}, nullptr, FILE_BEGIN))
        failed_call("SetFilePointerEx");
    run.out = read_all(s.file);
    if (s.written != s.file)
        CloseHandle(s.written);
    CloseHandle(s.file);
}

} // namespace driver
