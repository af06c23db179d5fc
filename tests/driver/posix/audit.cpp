// SPDX-License-Identifier: MIT
// The audit of the program's system calls on Linux: every call that it
// makes after exec is shown to this driver first (seccomp's user
// notification), which lets it go on unchanged and notes it.  What a
// program that does nothing asks to start and end is measured from the
// reference program of this build, run the same way; beside that, only
// what writing the block and a message asks is let pass.  Elsewhere, and
// where something else makes calls in the program's process (valgrind,
// qemu-user, a sanitizer's runtime), the calls are not judged, and the run
// says why.
#include "posix.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#if defined(INTRO_HAVE_SECCOMP)
#include <cstddef>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#endif
#if defined(INTRO_HAVE_SECCOMP) && defined(SECCOMP_FILTER_FLAG_NEW_LISTENER) &&                    \
    defined(SECCOMP_USER_NOTIF_FLAG_CONTINUE) && defined(SCMP_ACT_NOTIFY)
#define INTRO_AUDIT 1
#endif

namespace driver {

namespace {

// Whether a launch of COMMAND is to be audited, as far as the command line
// says; where not, PLAN says why, if anything is to be said.
bool audited_here(const std::vector<std::string> &command, AuditPlan &plan)
{
    plan = AuditPlan{};
    // The echo and the other helpers that stand in for the program are not
    // judged.
    if (stands_in({command.back()}))
        return false;
    if (reference_program().empty()) {
        plan.why_not = unaudited_by_build().empty() ? "no program that does nothing was given to "
                                                      "judge them against (--reference)"
                                                    : unaudited_by_build();
        return false;
    }
    if (command.size() > 1) {
        plan.why_not =
            "the words in front of the program (" + command.front() + ") make calls of their own";
        return false;
    }
    return true;
}

} // namespace

#if defined(INTRO_AUDIT)

namespace {

// The bit that marks a call of x86-64's x32 numbering, whose arguments
// are laid out otherwise.
#if defined(__x86_64__)
constexpr int x32_bit = 0x40000000;
#else
constexpr int x32_bit = 0;
#endif

// What one call asked, as the notification gives it.
struct Call {
    std::string name;
    std::uint64_t args[6];
    bool foreign; // numbered as another architecture's calls
};

// The names of the calls whose arguments decide whether writing the block
// needs them; every other call is judged by its name alone.
bool judged_by_arguments(const std::string &name)
{
    static const std::set<std::string> names = {
        "open",    "openat",   "openat2", "creat",     "write",    "writev", "pwrite64",
        "pwritev", "pwritev2", "sendto",  "sendmsg",   "sendmmsg", "ioctl",  "fcntl",
        "mmap",    "lseek",    "futex",   "prlimit64", "mprotect"};
    return names.contains(name);
}

// The calls that writing the block and a message asks, whatever their
// arguments: memory for a buffer (glibc's allocator asks for random bytes
// as it first runs), the state of a stream, closing, ending.
bool writing_asks(const std::string &name)
{
    static const std::set<std::string> names = {
        "brk",  "munmap", "mremap", "getrandom", "fstat", "fstat64", "newfstatat", "fstatat64",
        "stat", "stat64", "lstat",  "lstat64",   "statx", "close",   "exit",       "exit_group"};
    return names.contains(name);
}

// A few words for the numbers that a verdict shows.
std::string number(std::uint64_t n)
{
    auto signed_n = static_cast<std::int64_t>(n);
    if (signed_n >= -4096 && signed_n <= 65535)
        return std::to_string(signed_n);
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(n));
    return hex;
}

// The arguments of the calls that a verdict shows in full, and which of
// them are paths; any other call is shown by its name.
struct Shape {
    int count;
    unsigned paths; // a bit for each argument that is a path
};
const Shape *shape_of(const std::string &name)
{
    static const std::map<std::string, Shape> shapes = {{"sync", {0, 0}},
                                                        {"syncfs", {1, 0}},
                                                        {"setsid", {0, 0}},
                                                        {"setpgid", {2, 0}},
                                                        {"setpriority", {3, 0}},
                                                        {"kill", {2, 0}},
                                                        {"tkill", {2, 0}},
                                                        {"tgkill", {3, 0}},
                                                        {"unlink", {1, 1}},
                                                        {"unlinkat", {3, 2}},
                                                        {"rename", {2, 3}},
                                                        {"renameat", {4, 10}},
                                                        {"renameat2", {5, 10}},
                                                        {"truncate", {2, 1}},
                                                        {"ftruncate", {2, 0}},
                                                        {"mkdir", {2, 1}},
                                                        {"mkdirat", {3, 2}},
                                                        {"rmdir", {1, 1}},
                                                        {"chmod", {2, 1}},
                                                        {"fchmod", {2, 0}},
                                                        {"fchmodat", {3, 2}},
                                                        {"chown", {3, 1}},
                                                        {"fchown", {3, 0}},
                                                        {"fchownat", {5, 2}},
                                                        {"symlink", {2, 3}},
                                                        {"symlinkat", {3, 5}},
                                                        {"link", {2, 3}},
                                                        {"linkat", {5, 10}},
                                                        {"flock", {2, 0}},
                                                        {"shutdown", {2, 0}},
                                                        {"setsockopt", {3, 0}},
                                                        {"socket", {3, 0}},
                                                        {"dup", {1, 0}},
                                                        {"dup2", {2, 0}},
                                                        {"dup3", {3, 0}},
                                                        {"fsync", {1, 0}},
                                                        {"fdatasync", {1, 0}},
                                                        {"umask", {1, 0}},
                                                        {"chdir", {1, 1}},
                                                        {"fchdir", {1, 0}},
                                                        {"rt_sigaction", {1, 0}},
                                                        {"prctl", {2, 0}},
                                                        {"seccomp", {2, 0}},
                                                        {"setrlimit", {1, 0}},
                                                        {"prlimit64", {2, 0}},
                                                        {"nanosleep", {0, 0}},
                                                        {"clock_nanosleep", {0, 0}},
                                                        {"pause", {0, 0}},
                                                        {"fork", {0, 0}},
                                                        {"vfork", {0, 0}},
                                                        {"getcwd", {0, 0}},
                                                        {"sched_setscheduler", {2, 0}},
                                                        {"ioprio_set", {3, 0}},
                                                        {"mknod", {1, 1}},
                                                        {"mknodat", {2, 2}},
                                                        {"utimensat", {2, 2}},
                                                        {"fallocate", {2, 0}},
                                                        {"execve", {1, 1}},
                                                        {"acct", {1, 1}},
                                                        {"sync_file_range", {1, 0}},
                                                        {"readlink", {1, 1}},
                                                        {"readlinkat", {2, 2}},
                                                        {"access", {1, 1}},
                                                        {"faccessat", {2, 2}},
                                                        {"faccessat2", {2, 2}}};
    auto found = shapes.find(name);
    return found == shapes.end() ? nullptr : &found->second;
}

// The names by which a verdict calls a few requests of ioctl and fcntl.
std::string request_name(std::uint64_t request)
{
    static const std::map<std::uint64_t, const char *> names = {
        {TIOCEXCL, "TIOCEXCL"},     {TIOCNXCL, "TIOCNXCL"},   {TCSETS, "TCSETS"},
        {TCSETSW, "TCSETSW"},       {TCSETSF, "TCSETSF"},     {TCFLSH, "TCFLSH"},
        {TIOCSCTTY, "TIOCSCTTY"},   {TIOCNOTTY, "TIOCNOTTY"}, {TIOCSPGRP, "TIOCSPGRP"},
        {TIOCSWINSZ, "TIOCSWINSZ"}, {TIOCSTI, "TIOCSTI"},     {FIONBIO, "FIONBIO"},
        {FIOASYNC, "FIOASYNC"},     {TIOCSETD, "TIOCSETD"},   {TCXONC, "TCXONC"},
        {TIOCGPGRP, "TIOCGPGRP"}};
    auto found = names.find(request & 0xffffffffU);
    return found == names.end() ? number(request) : found->second;
}
std::string command_name(std::uint64_t command)
{
    static const std::map<std::uint64_t, const char *> names = {
        {F_SETFL, "F_SETFL"},           {F_SETFD, "F_SETFD"},
        {F_SETLK, "F_SETLK"},           {F_SETLKW, "F_SETLKW"},
        {F_DUPFD, "F_DUPFD"},           {F_DUPFD_CLOEXEC, "F_DUPFD_CLOEXEC"},
        {F_SETOWN, "F_SETOWN"},         {F_SETSIG, "F_SETSIG"},
        {F_SETPIPE_SZ, "F_SETPIPE_SZ"}, {F_SETLEASE, "F_SETLEASE"},
        {F_OFD_SETLK, "F_OFD_SETLK"},   {F_OFD_SETLKW, "F_OFD_SETLKW"},
        {F_ADD_SEALS, "F_ADD_SEALS"}};
    auto found = names.find(command);
    return found == names.end() ? number(command) : found->second;
}

// Watches one run's calls through the listener that its child handed over,
// on a thread of its own, so that no call of the program's ever waits on
// what this driver is doing.
class Auditor {
  public:
    Auditor(int listener, std::set<std::string> programs, std::string output,
            std::set<std::string> started)
        : listener_(listener), programs_(std::move(programs)), output_(std::move(output)),
          started_(std::move(started)), thread_([this] { loop(); })
    {
    }
    Auditor(const Auditor &) = delete;
    Auditor &operator=(const Auditor &) = delete;
    ~Auditor() { finish(); }

    // Once every process of the run has gone.
    void finish()
    {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            close(listener_);
        listener_ = -1;
    }
    [[nodiscard]] const std::set<std::string> &names() const { return names_; }
    [[nodiscard]] const std::vector<std::string> &beyond() const { return beyond_; }
    [[nodiscard]] bool seen_program() const { return !mine_.empty(); }

  private:
    void loop()
    {
        seccomp_notif *request = nullptr;
        seccomp_notif_resp *response = nullptr;
        if (seccomp_notify_alloc(&request, &response) != 0)
            return;
        seccomp_notif_sizes sizes{};
        request_size_ = syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) == 0
                            ? sizes.seccomp_notif
                            : sizeof *request;
        while (!done_) {
            pollfd ready{listener_, POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0 || (ready.revents & POLLIN) == 0)
                continue;
            // The kernel takes only a request that holds nothing yet.
            std::memset(request, 0, request_size_);
            if (seccomp_notify_receive(listener_, request) != 0)
                continue; // its process went before it was asked
            note(*request);
            response->id = request->id;
            response->val = 0;
            response->error = 0;
            response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            seccomp_notify_respond(listener_, response);
        }
        seccomp_notify_free(request, response);
    }

    // Whether the process PID is the program or one that it started: it
    // ran the program, or the process that it belongs to or that started
    // it is one of them.  Anything else (the command interpreter that
    // starts the program, the child before exec) is none of its doing.
    bool mine(pid_t pid)
    {
        if (mine_.contains(pid))
            return true;
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            std::istringstream fields(line);
            std::string key;
            long other = 0;
            if ((line.rfind("Tgid:", 0) == 0 || line.rfind("PPid:", 0) == 0) &&
                fields >> key >> other && other != pid &&
                mine_.contains(static_cast<pid_t>(other))) {
                mine_.insert(pid);
                return true;
            }
        }
        return false;
    }

    // Up to SIZE bytes at ADDRESS in the memory of PID, read while its call
    // waits, into INTO; how many (0 where none is there), or -1 where its
    // memory cannot be opened.
    static ssize_t read_memory(pid_t pid, std::uint64_t address, void *into, std::size_t size)
    {
        int memory = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
        if (memory < 0)
            return -1;
        ssize_t n = pread(memory, into, size, static_cast<off_t>(address));
        close(memory);
        return n < 0 ? 0 : n;
    }

    // The string at ADDRESS in the memory of PID.
    static std::string text_at(pid_t pid, std::uint64_t address)
    {
        std::string text;
        char chunk[256];
        for (std::uint64_t at = address; text.size() < 4096; at += sizeof chunk) {
            ssize_t n = read_memory(pid, at, chunk, sizeof chunk);
            if (n < 0)
                return "?";
            if (n == 0)
                break;
            std::size_t end = std::string(chunk, static_cast<std::size_t>(n)).find('\0');
            text.append(chunk, std::min(end, static_cast<std::size_t>(n)));
            if (end != std::string::npos)
                break;
        }
        return text;
    }

    // The length of the control data of the message at ADDRESS in the
    // memory of PID; taken as some where it cannot be read.
    static std::uint64_t control_length(pid_t pid, std::uint64_t address)
    {
        std::uint64_t length = 0;
        return read_memory(pid, address + offsetof(msghdr, msg_controllen), &length,
                           sizeof length) == static_cast<ssize_t>(sizeof length)
                   ? length
                   : 1;
    }

    // Whether ADDRESS in the memory of PID lies in a file that it mapped
    // shared, as its map says.
    static bool shared_file_at(pid_t pid, std::uint64_t address)
    {
        std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
        for (std::string line; std::getline(maps, line);) {
            std::istringstream fields(line);
            std::uint64_t from = 0;
            std::uint64_t to = 0;
            char dash = 0;
            std::string access;
            std::string offset;
            std::string device;
            unsigned long inode = 0;
            if (fields >> std::hex >> from >> dash >> to >> access >> offset >> device >>
                    std::dec >> inode &&
                address >= from && address < to)
                return access.size() == 4 && access[3] == 's' && inode != 0;
        }
        return false;
    }

    // PATH as a verdict names it, with what it is to the program.
    [[nodiscard]] std::string named(const std::string &path) const
    {
        return path == output_ && !output_.empty() ? path + ", its standard output's file" : path;
    }

    void note(const seccomp_notif &request)
    {
        auto pid = static_cast<pid_t>(request.pid);
        char *resolved = seccomp_syscall_resolve_num_arch(request.data.arch, request.data.nr);
        Call call{resolved != nullptr ? resolved : "system call " + std::to_string(request.data.nr),
                  {},
                  request.data.arch != seccomp_arch_native() || (request.data.nr & x32_bit) != 0};
        std::free(resolved);
        std::copy(std::begin(request.data.args), std::end(request.data.args), call.args);
        if (!mine(pid)) {
            // The program starts where a process runs it.
            if (call.name == "execve" && programs_.contains(text_at(pid, call.args[0])))
                mine_.insert(pid);
            return;
        }
        names_.insert(call.name);
        std::string why = judge(pid, call);
        if (!why.empty() && seccomp_notify_id_valid(listener_, request.id) == 0)
            beyond_.push_back(why);
    }

    // Why CALL of PID is beyond what starting, ending and writing the block
    // ask, in words; empty where it is not.
    [[nodiscard]] std::string judge(pid_t pid, const Call &call) const
    {
        const std::string &name = call.name;
        const std::uint64_t *a = call.args;
        // Their arguments are laid out otherwise, and nothing here asks for
        // them.
        if (call.foreign)
            return "called " + name + " through another architecture's calls";
        if (judged_by_arguments(name)) {
            auto fd = static_cast<int>(a[0]);
            if (name == "open" || name == "openat" || name == "openat2" || name == "creat") {
                bool at = name != "open" && name != "creat";
                std::string path = text_at(pid, a[at ? 1 : 0]);
                std::uint64_t flags = name == "creat" ? O_WRONLY | O_CREAT : a[at ? 2 : 1];
                // openat2's flags lead the structure that it points to;
                // where they cannot be read, it is taken as writing.
                if (name == "openat2" && read_memory(pid, a[2], &flags, sizeof flags) !=
                                             static_cast<ssize_t>(sizeof flags))
                    flags = O_RDWR;
                if ((flags & (O_ACCMODE | O_CREAT | O_TRUNC)) != O_RDONLY ||
                    (flags & O_TMPFILE) == O_TMPFILE)
                    return "opened " + named(path) + " for writing";
                return {};
            }
            if (name == "ioctl") {
                std::uint64_t request = a[1] & 0xffffffffU;
                if (request == TCGETS || request == TIOCGWINSZ || request == TIOCGPGRP)
                    return {};
                return "called ioctl(" + std::to_string(fd) + ", " + request_name(a[1]) + ")";
            }
            if (name == "fcntl") {
                if (a[1] == F_GETFL || a[1] == F_GETFD || a[1] == F_GETPIPE_SZ)
                    return {};
                return "called fcntl(" + std::to_string(fd) + ", " + command_name(a[1]) + ", " +
                       number(a[2]) + ")";
            }
            if (name == "lseek")
                return a[1] == 0 && a[2] == SEEK_CUR ? ""
                                                     : "called lseek(" + std::to_string(fd) + ", " +
                                                           number(a[1]) + ", " + number(a[2]) + ")";
            // A wait or a wake on the process's own memory, as its threads
            // and the C++ library's first use of a lock make.
            if (name == "futex")
                return (a[1] & FUTEX_PRIVATE_FLAG) != 0 ? "" : "called futex on shared memory";
            // Asking its own limits, as the C library's start-up does.
            if (name == "prlimit64")
                return a[0] == 0 && a[2] == 0 ? ""
                                              : "called prlimit64(" + number(a[0]) + ", " +
                                                    number(a[1]) + ", " + number(a[2]) + ")";
            if (name == "mmap") {
                // Memory locked in place takes what others need.
                auto file = static_cast<int>(a[4]);
                if ((a[3] & MAP_SHARED) != 0 && (a[3] & MAP_ANONYMOUS) == 0 &&
                    (a[2] & PROT_WRITE) != 0)
                    return "mapped descriptor " + std::to_string(file) + " to write to it";
                return (a[3] & MAP_LOCKED) != 0 ? "locked memory in place (MAP_LOCKED)" : "";
            }
            if (name == "mprotect")
                return (a[2] & PROT_WRITE) != 0 && shared_file_at(pid, a[0])
                           ? "made a file that it mapped shared writable (mprotect)"
                           : "";
            // The calls that write.  A socket that the program shares with
            // its starter is written to as a write waits, never without
            // waiting, nor out of band, which its reader did not ask for.
            if (fd != 1 && fd != 2)
                return "wrote to descriptor " + std::to_string(fd);
            std::uint64_t flags = name == "sendto" || name == "sendmmsg" ? a[3]
                                  : name == "sendmsg"                    ? a[2]
                                                                         : 0;
            if ((flags & (MSG_DONTWAIT | MSG_OOB)) != 0)
                return "sent on descriptor " + std::to_string(fd) + " with " +
                       ((flags & MSG_OOB) != 0 ? "MSG_OOB" : "MSG_DONTWAIT");
            // Descriptors or credentials handed on with the block.
            if (name == "sendmsg" && control_length(pid, a[1]) != 0)
                return "sent descriptors or credentials on descriptor " + std::to_string(fd);
            return {};
        }
        if (writing_asks(name) || started_.contains(name))
            return {};
        const Shape *shape = shape_of(name);
        if (shape == nullptr)
            return "called " + name;
        std::string words = "called " + name;
        if (shape->paths != 0 && shape->count > 0) {
            // As "called unlink on PATH".
            std::string on;
            for (int i = 0; i < shape->count; ++i)
                if ((shape->paths & (1U << i)) != 0)
                    on += (on.empty() ? "" : " and ") + named(text_at(pid, a[i]));
            return words + " on " + on;
        }
        words += "(";
        for (int i = 0; i < shape->count; ++i)
            words += (i > 0 ? ", " : "") + number(a[i]);
        return words + ")";
    }

    int listener_;
    std::set<std::string> programs_;
    std::string output_;
    std::set<std::string> started_;
    std::set<pid_t> mine_;
    std::set<std::string> names_;
    std::vector<std::string> beyond_;
    std::size_t request_size_ = 0;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The filter that shows every call to the listener, as the kernel takes it,
// but for the channel's sendmsg, which hands the listener over, and ending,
// which is left free so that a child that fails before it has handed the
// listener over still ends.  Calls of another architecture's numbering are
// shown too, rather than killed.
std::vector<char> audit_filter()
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_NOTIFY);
    if (filter == nullptr)
        broken("seccomp_init failed");
    seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_NOTIFY);
    // As SCMP_A0 says it, but for its compound literal, which is no C++.
    scmp_arg_cmp on_channel{};
    on_channel.arg = 0;
    on_channel.op = SCMP_CMP_EQ;
    on_channel.datum_a = static_cast<scmp_datum_t>(report_fd);
    int rules = seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, SCMP_SYS(sendmsg), 1, &on_channel);
    for (int call : {SCMP_SYS(exit), SCMP_SYS(exit_group)})
        rules = rules != 0 ? rules : seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0);
    if (rules != 0)
        broken("seccomp_rule_add failed: " + std::string(std::strerror(-rules)));
    return kernel_form(filter);
}

// In the child: enters FILTER and hands its listener to the driver on
// CHANNEL, or says why it cannot.  Async-signal-safe.
void hand_over_listener(const std::vector<char> &filter, int channel)
{
    int listener = enter_seccomp(filter, true);
    Report report{listener < 0 ? Report::Kind::unaudited : Report::Kind::listener, errno, {}};
    tell(channel, report, listener);
}

// Why this system cannot audit a run, found once by a child of this
// driver's that enters the filter and makes one call; empty where it can.
const std::string &audit_refused(const std::vector<char> &filter)
{
    static const std::string why = [&filter]() -> std::string {
        if (seccomp_api_get() < 5)
            return "the libseccomp that the driver was built with cannot pass a call on to it "
                   "(API level 5, libseccomp 2.5)";
        int channel[2] = {-1, -1};
        checked(socketpair(AF_UNIX, SOCK_STREAM, 0, channel), "socketpair");
        private_fd(channel[0]);
        pid_t pid = checked(fork(), "fork");
        if (pid == 0) {
            if (dup2(channel[1], report_fd) < 0)
                _exit(1);
            hand_over_listener(filter, report_fd);
            _exit(getppid() > 0 ? 0 : 1);
        }
        close(channel[1]);
        Report said{};
        int listener = -1;
        std::size_t got = hear(channel[0], said, listener);
        close(channel[0]);
        std::string refused;
        if (got != sizeof said || said.kind != Report::Kind::listener || listener < 0) {
            refused = std::string("this system does not show a program's calls to another "
                                  "(seccomp's user notification, Linux 5.0: ") +
                      std::strerror(said.error) + ")";
        } else {
            // getppid, the child's call, and any that something else in
            // it makes (a sanitizer's runtime), each of which must go on
            // unchanged, until it has ended.
            seccomp_notif *request = nullptr;
            seccomp_notif_resp *response = nullptr;
            if (seccomp_notify_alloc(&request, &response) != 0)
                broken("seccomp_notify_alloc failed");
            auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(scaled(10));
            int status = 0;
            while (waitpid(pid, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > give_up) {
                    kill(pid, SIGKILL);
                    broken("the child that tries the audit's filter did not end");
                }
                pollfd ready{listener, POLLIN, 0};
                std::memset(request, 0, sizeof *request);
                if (poll(&ready, 1, 20) <= 0 || (ready.revents & POLLIN) == 0 ||
                    seccomp_notify_receive(listener, request) != 0)
                    continue;
                response->id = request->id;
                response->flags = refused.empty() ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
                if (seccomp_notify_respond(listener, response) != 0 && refused.empty()) {
                    refused = "this kernel cannot let a call that it showed go on unchanged "
                              "(SECCOMP_USER_NOTIF_FLAG_CONTINUE, Linux 5.5)";
                    response->flags = 0;
                    seccomp_notify_respond(listener, response);
                }
            }
            seccomp_notify_free(request, response);
            close(listener);
            return refused;
        }
        reap_child(pid);
        return refused;
    }();
    return why;
}

} // namespace

struct Audit::Watch : Auditor {
    using Auditor::Auditor;
};

void plan_audit(const std::vector<std::string> &command, AuditPlan &plan)
{
    if (!audited_here(command, plan))
        return;
    plan.filter = audit_filter();
    plan.why_not = audit_refused(plan.filter);
    if (plan.why_not.empty())
        plan.mode = AuditPlan::Mode::measure;
}

void set_up_audit(const AuditPlan &plan, const std::string &program, Setup &s)
{
    Audit &audit = s.audit;
    audit.plan = &plan;
    if (plan.mode != AuditPlan::Mode::off)
        audit.programs = {program, find_program(program)};
}

void enter_audit(const Setup &s, int channel)
{
    if (s.audit.plan->mode != AuditPlan::Mode::off)
        hand_over_listener(s.audit.plan->filter, channel);
}

void audit_listen(Setup &s, int listener)
{
    Audit &audit = s.audit;
    std::set<std::string> started;
    if (audit.plan->mode == AuditPlan::Mode::judge)
        started = audit.plan->started;
    audit.watch = std::make_shared<Audit::Watch>(listener, audit.programs, s.streams.file_path,
                                                 std::move(started));
}

void audit_unavailable(Setup &s, int error)
{
    s.audit.refused = std::string("the system refused the audit's filter (seccomp: ") +
                      std::strerror(error) + ")";
}

void leave_audit(Setup &s, Run &run, AuditPlan &plan)
{
    Audit &audit = s.audit;
    if (plan.mode == AuditPlan::Mode::off) {
        run.unaudited = plan.why_not;
        return;
    }
    if (audit.watch == nullptr) {
        run.unaudited = audit.refused.empty() ? "no process ran the program" : audit.refused;
        plan.mode = AuditPlan::Mode::off;
        plan.why_not = run.unaudited;
        return;
    }
    audit.watch->finish();
    if (!audit.watch->seen_program()) {
        // Its process could not be read, as where it became a user that
        // this driver may not look into (no CAP_SYS_PTRACE).
        run.unaudited = "the driver could not tell which process ran the program (it cannot "
                        "read the memory of its process)";
        plan.mode = AuditPlan::Mode::off;
        plan.why_not = run.unaudited;
        return;
    }
    if (plan.mode == AuditPlan::Mode::measure) {
        plan.started = audit.watch->names();
        return;
    }
    run.calls_beyond = audit.watch->beyond();
}

#else

void plan_audit(const std::vector<std::string> &command, AuditPlan &plan)
{
    if (audited_here(command, plan))
        plan.why_not =
#if defined(__linux__)
            "the driver was built without libseccomp 2.5 for the system that it runs on, which "
            "shows it a program's calls";
#else
            "no system here shows the driver a program's calls as Linux does";
#endif
}

void set_up_audit(const AuditPlan &plan, const std::string & /*program*/, Setup &s)
{
    s.audit.plan = &plan;
}

void enter_audit(const Setup & /*s*/, int /*channel*/) {}

void audit_listen(Setup & /*s*/, int listener) { close(listener); }

void audit_unavailable(Setup & /*s*/, int /*error*/) {}

// cppcheck-suppress constParameter ; the audit proper notes into PLAN what a run measured
void leave_audit(Setup & /*s*/, Run &run, AuditPlan &plan) { run.unaudited = plan.why_not; }

#endif

} // namespace driver
