// SPDX-License-Identifier: MIT
// Starting a program on Windows and what it runs in: its command line, the
// handles that it inherits, the settings of its process that a row asks
// for (Start), the job object that holds it and all it starts, its
// environment, and the wait for its end.  Also the other copy of the
// program that a case runs beside it.
#include "win.h"

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

#ifndef PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE
#define PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE ProcThreadAttributeValue(22, FALSE, TRUE, FALSE)
#endif

namespace driver {

namespace {

// The attributes of a process started here: the only handles it inherits,
// and the pseudo console it is attached to, if any.
class Attributes {
  public:
    Attributes(const std::vector<HANDLE> &handles, void *console) : handles_(handles)
    {
        DWORD count = (handles_.empty() ? 0U : 1U) + (console != nullptr ? 1U : 0U);
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, count, 0, &size);
        buffer_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
        if (!InitializeProcThreadAttributeList(list_, count, 0, &size))
            failed_call("InitializeProcThreadAttributeList");
        bool listed =
            handles_.empty() ||
            UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                      handles_.size() * sizeof(HANDLE), nullptr, nullptr);
        bool attached = console == nullptr ||
                        UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE,
                                                  console, sizeof console, nullptr, nullptr);
        if (!listed || !attached)
            failed_call("UpdateProcThreadAttribute");
    }
    Attributes(const Attributes &) = delete;
    Attributes &operator=(const Attributes &) = delete;
    ~Attributes() { DeleteProcThreadAttributeList(list_); }
    [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

  private:
    std::vector<HANDLE> handles_; // read by CreateProcessW, so kept here
    std::vector<char> buffer_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// The processes of JOB other than PROGRAM, into LEFT; false where there
// are more than the list's room for a few dozen, which already says that
// some are left.
bool others_in(HANDLE job, DWORD program, std::vector<DWORD> &left)
{
    std::vector<ULONG_PTR> buffer(64);
    auto *ids = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST *>(buffer.data());
    if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, ids,
                                   static_cast<DWORD>(buffer.size() * sizeof buffer[0]), nullptr)) {
        if (GetLastError() != ERROR_MORE_DATA)
            failed_call("QueryInformationJobObject");
        return false;
    }
    const ULONG_PTR *listed = ids->ProcessIdList;
    for (DWORD i = 0; i < ids->NumberOfProcessIdsInList; ++i)
        if (listed[i] != program)
            left.push_back(static_cast<DWORD>(listed[i]));
    return true;
}

// Whether any process of JOB other than PROGRAM is left.
bool others_left(HANDLE job, DWORD program)
{
    std::vector<DWORD> left;
    return !others_in(job, program, left) || !left.empty();
}

// Whether PROCESS runs the system's console host, whatever its folder.
bool console_host(HANDLE process)
{
    wchar_t path[MAX_PATH + 1];
    DWORD size = MAX_PATH + 1;
    if (!QueryFullProcessImageNameW(process, 0, path, &size))
        return false;
    std::wstring name(path, size);
    name.erase(0, name.find_last_of(L'\\') + 1);
    return CompareStringOrdinal(name.c_str(), -1, L"conhost.exe", -1, TRUE) == CSTR_EQUAL;
}

// Waits, as long as the streams may take to settle, for the console hosts
// of JOB where they are all that is left of it beside PROGRAM: the system
// starts one in the job for a console of a program's own that has no
// window (CREATE_NO_WINDOW), and it goes a moment after the last program
// there.  Where any other process is left, none is waited for: it is seen
// at once, with the host that it keeps.
void let_console_hosts_go(HANDLE job, DWORD program)
{
    std::vector<DWORD> left;
    if (!others_in(job, program, left))
        return;
    std::vector<HANDLE> opened;
    bool others = false;
    for (DWORD id : left) {
        HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
        if (process == nullptr)
            continue; // gone already
        others = others || !console_host(process);
        opened.push_back(process);
    }
    if (!others && !opened.empty())
        WaitForMultipleObjects(static_cast<DWORD>(opened.size()), opened.data(), TRUE,
                               static_cast<DWORD>(settle_ms()));
    for (HANDLE process : opened)
        CloseHandle(process);
}

// Lets PROCESS, started suspended, run in JOB, so that nothing of it runs
// outside the job.
void run_in_job(HANDLE job, const PROCESS_INFORMATION &process)
{
    if (!AssignProcessToJobObject(job, process.hProcess)) {
        TerminateProcess(process.hProcess, 1);
        failed_call("AssignProcessToJobObject");
    }
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
}

// The environment block for case C: the one that this driver inherited with
// the row's changes, sorted by name without regard to case, as Windows keeps
// one; empty where the program is to inherit it unchanged.
std::vector<wchar_t> environment_of(const Case &c, const std::wstring &folder)
{
    if (c.env == Env::empty)
        return {L'\0', L'\0'};
    std::string named = utf8(folder);
    std::vector<Variable> changed = changed_variables(c, named);
    std::vector<std::wstring> entries;
    wchar_t *inherited = GetEnvironmentStringsW();
    if (inherited == nullptr)
        failed_call("GetEnvironmentStringsW");
    for (const wchar_t *entry = inherited; *entry != L'\0'; entry += std::wcslen(entry) + 1)
        entries.emplace_back(entry);
    FreeEnvironmentStringsW(inherited);
    // A name may start with "=", as the current folder of each drive does.
    auto name_of = [](const std::wstring &entry) { return entry.substr(0, entry.find(L'=', 1)); };
    auto same = [](const std::wstring &a, const std::wstring &b) {
        return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
    };
    for (const Variable &variable : changed) {
        std::wstring name = wide(variable.name);
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const std::wstring &e) { return same(name_of(e), name); }),
                      entries.end());
        if (variable.value != nullptr)
            entries.push_back(name + L"=" + wide(variable.value));
    }
    std::stable_sort(
        entries.begin(), entries.end(), [&](const std::wstring &a, const std::wstring &b) {
            std::wstring x = name_of(a), y = name_of(b);
            return CompareStringOrdinal(x.c_str(), -1, y.c_str(), -1, TRUE) == CSTR_LESS_THAN;
        });
    std::vector<wchar_t> block;
    for (const std::wstring &entry : entries) {
        block.insert(block.end(), entry.begin(), entry.end());
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    if (entries.empty())
        block.push_back(L'\0');
    return block;
}

// What the program's process is started with, and what is done to it before
// it runs: every setting of it that a row asks for on Windows, filled from
// the row in start_of alone and given in start_as alone, to the program and
// to the other copy alike.  Wine ignores some settings as creation flags (a
// priority class) and honours the same setting made by a call on the
// process (SetPriorityClass); such a setting is made in start_as, while the
// process is still suspended.
struct Start {
    DWORD flags = 0;                  // beside those that every start here has
    std::vector<wchar_t> environment; // empty: this driver's
    std::wstring folder;              // its working folder; empty: this driver's
};

Start start_of(const Case &c, const Setup &s)
{
    Start start;
    // Outside a pseudo console, no console of its own, which would be a
    // process of its job.
    start.flags = inside_console(c) ? 0 : DETACHED_PROCESS;
    start.environment = environment_of(c, s.folder.path);
    start.folder = s.folder.path;
    return start;
}

// Starts LINE as START says, with the handles GIVEN, in CONSOLE where not
// null, and lets it run in JOB.  It is suspended until then, so that it
// starts nothing outside the job and runs nothing without what START sets
// by a call on the process.
PROCESS_INFORMATION start_as(const Start &start, HANDLE job, const std::wstring &line,
                             const Given &given, void *console)
{
    std::vector<wchar_t> environment = start.environment;
    PROCESS_INFORMATION process =
        start_process(line, given, start.flags, environment.empty() ? nullptr : environment.data(),
                      console, start.folder.empty() ? nullptr : start.folder.c_str());
    run_in_job(job, process);
    return process;
}

} // namespace

// Windows has no signals to send a program; a console sends its programs
// events, and one that no handler of the program's takes ends it with
// STATUS_CONTROL_C_EXIT.  Ctrl-Break is the one that a starter may send to
// the process group that it started alone, as SIGTERM is sent; nothing that
// a program can be sent stands for a hang-up.
Stopper stopper(Stop stop)
{
    auto ended = static_cast<int>(STATUS_CONTROL_C_EXIT);
    switch (stop) {
    case Stop::terminate:
        return {"Ctrl-Break", 0, ended};
    case Stop::interrupt:
        return {"Ctrl-C", 0, ended};
    case Stop::hang_up:
    case Stop::none:
        break;
    }
    return {"nothing", 0, 0};
}

// A Windows starter has no signal to leave ignored: it turns Ctrl-C off
// instead, and skips.cpp says why this driver sends none.
std::vector<Stopper> ignored(Ignore /*ignore*/) { return {}; }

std::wstring quoted(const std::wstring &arg)
{
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return arg;
    std::wstring q = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        q.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        q += c;
    }
    q.append(2 * backslashes, L'\\');
    return q + L"\"";
}

std::wstring command_line(const std::vector<std::string> &words)
{
    std::wstring line;
    for (const std::string &word : words)
        line += (line.empty() ? L"" : L" ") + quoted(wide(word));
    return line;
}

std::wstring own_path()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0)
            failed_call("GetModuleFileNameW");
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(2 * path.size());
    }
}

HANDLE inheritable(HANDLE h)
{
    if (!SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        failed_call("SetHandleInformation");
    return h;
}

PROCESS_INFORMATION try_start_process(std::string &why, std::wstring line, const Given &given,
                                      DWORD flags, wchar_t *environment, void *console,
                                      const wchar_t *folder)
{
    std::vector<HANDLE> listed{given.in, given.out, given.err};
    listed.insert(listed.end(), given.also.begin(), given.also.end());
    std::vector<HANDLE> handed;
    for (HANDLE h : listed)
        if (h != nullptr && h != INVALID_HANDLE_VALUE &&
            std::find(handed.begin(), handed.end(), h) == handed.end())
            handed.push_back(h);
    Attributes attributes(handed, console);
    STARTUPINFOEXW start{};
    start.StartupInfo.cb = sizeof start;
    start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    start.StartupInfo.hStdInput = given.in;
    start.StartupInfo.hStdOutput = given.out;
    start.StartupInfo.hStdError = given.err;
    start.lpAttributeList = attributes.list();
    PROCESS_INFORMATION process{};
    // Wine now and then fails to create a process with an internal error
    // (ERROR_INTERNAL_ERROR) while many start at once.  Nothing of the
    // program has run then, so another try judges the same program.
    for (int tries = 1;; ++tries) {
        if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, !handed.empty(),
                           flags | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                               EXTENDED_STARTUPINFO_PRESENT,
                           environment, folder, &start.StartupInfo, &process))
            return process;
        DWORD error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR || tries == 3) {
            why = "could not start " + utf8(line) + ": CreateProcessW: " + system_message(error);
            return PROCESS_INFORMATION{};
        }
        Sleep(100);
    }
}

PROCESS_INFORMATION start_process(const std::wstring &line, const Given &given, DWORD flags,
                                  wchar_t *environment, void *console, const wchar_t *folder)
{
    std::string why;
    PROCESS_INFORMATION process =
        try_start_process(why, line, given, flags, environment, console, folder);
    if (process.hProcess == nullptr)
        broken(why);
    return process;
}

HANDLE make_job()
{
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION job_limits{};
    job_limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job == nullptr || !SetInformationJobObject(job, JobObjectExtendedLimitInformation,
                                                   &job_limits, sizeof job_limits))
        failed_call("CreateJobObjectW");
    return job;
}

void wait_for(HANDLE job, PROCESS_INFORMATION process, ULONGLONG deadline, Run &run)
{
    if (WaitForSingleObject(process.hProcess, until(deadline)) != WAIT_OBJECT_0) {
        run.timed_out = true;
        TerminateJobObject(job, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
    } else {
        let_console_hosts_go(job, process.dwProcessId);
        if (others_left(job, process.dwProcessId)) {
            run.outlived = true;
            TerminateJobObject(job, 1);
        }
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    run.code = static_cast<int>(code);
    run.status = "exit status " + std::to_string(code);
}

PROCESS_INFORMATION start_in_job(HANDLE job, const std::wstring &line, const Case &c,
                                 const Setup &s)
{
    const Given &given = s.terminal.console != nullptr ? s.terminal.given : s.streams.given;
    PROCESS_INFORMATION process = start_as(start_of(c, s), job, line, given, s.terminal.console);
    // One handle may be given as more than one stream, as one two-way pipe
    // is both standard input and output, and is closed once.
    std::vector<HANDLE> handed{given.in, given.out, given.err};
    handed.insert(handed.end(), given.also.begin(), given.also.end());
    for (auto h = handed.begin(); h != handed.end(); ++h)
        if (*h != INVALID_HANDLE_VALUE && *h != nullptr && *h != s.streams.written &&
            std::find(handed.begin(), h, *h) == h)
            CloseHandle(*h);
    return process;
}

Copy start_waiting_copy(const std::wstring &line, const Case &c, const Setup &s)
{
    Copy copy;
    HANDLE writer = nullptr;
    std::size_t filled = make_full_pipe(copy.reader, writer).size();
    HANDLE null = open_file(L"NUL", GENERIC_WRITE, OPEN_EXISTING, 0);
    copy.job = make_job();
    Start start = start_of(c, s);
    // Never in the pseudo console, which is made after it.
    start.flags |= DETACHED_PROCESS;
    Given given{s.streams.given.in, inheritable(writer), inheritable(null), {}};
    PROCESS_INFORMATION process = start_as(start, copy.job, line, given, nullptr);
    copy.process = process.hProcess;
    CloseHandle(writer);
    CloseHandle(null);
    seen_waiting(copy.reader, filled, copy.process, from_now(limit() * 1000));
    return copy;
}

void end_copy(const Copy &copy)
{
    if (copy.job == nullptr)
        return;
    TerminateJobObject(copy.job, 1);
    if (WaitForSingleObject(copy.process, 10000) != WAIT_OBJECT_0)
        broken("cannot end the other copy of the program");
    CloseHandle(copy.process);
    CloseHandle(copy.reader);
    CloseHandle(copy.job);
}

} // namespace driver
