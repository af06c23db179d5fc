// SPDX-License-Identifier: MIT
// The files and folders of a run on Linux, macOS and the BSDs: the one list
// of what a run leaves behind, scratch files, the folder that a row gives
// the program to live in, and what it left there.
#include "posix.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <ftw.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <vector>

namespace driver {

std::string temp_dir()
{
    const char *dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

std::vector<std::string> &left_behind()
{
    // Never destroyed: remove_left_behind reads it at exit, and a static
    // made after that was registered would be gone by then.
    static auto *paths = new std::vector<std::string>;
    return *paths;
}

namespace {

int make_removable(const char *path, const struct stat * /*unused*/, int kind, FTW * /*unused*/)
{
    if (kind == FTW_D)
        chmod(path, 0700);
    return 0;
}

int remove_entry(const char *path, const struct stat * /*unused*/, int /*unused*/, FTW * /*unused*/)
{
    remove(path);
    return 0; // on to the next, whatever this one did
}

} // namespace

void remove_left_behind()
{
    for (const std::string &path : left_behind()) {
        // A folder that the program was not to write can be emptied only
        // once this driver may write it again.
        nftw(path.c_str(), make_removable, 16, FTW_PHYS);
        nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    left_behind().clear();
}

namespace {

// A new empty file of this driver's, by name.
std::string new_file()
{
    std::string path = temp_dir() + "/intro-case.XXXXXX";
    close(checked(mkstemp(path.data()), "mkstemp"));
    return path;
}

} // namespace

std::string scratch_path()
{
    left_behind().push_back(new_file());
    return left_behind().back();
}

// The program is given the open file description that this driver keeps,
// to see where the program left its offset.  The file keeps its name, as
// a log's or a redirection's does, to see that the program left it there.
int scratch_file(const char *text, bool append, std::string &path)
{
    path = scratch_path();
    int fd = checked(open(path.c_str(), O_RDWR | (append ? O_APPEND : 0)), path.c_str());
    write_text(fd, text);
    return private_fd(fd);
}

int locked_file(int &lock)
{
    std::string path = new_file();
    int fd = checked(open(path.c_str(), O_RDWR | O_APPEND), path.c_str());
    lock = private_fd(checked(open(path.c_str(), O_RDWR), path.c_str()));
    checked(flock(lock, LOCK_EX), "flock");
    // A starter may hold a record lock (fcntl) instead, which Linux keeps
    // apart from flock's; where a system makes the two one kind, this one
    // is refused, and flock's stands for both.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    fcntl(lock, F_SETLK, &whole);
    unlink(path.c_str());
    return private_fd(fd);
}

namespace {

// A copy of the program at PATH in a folder of its own below TOP, which
// every user can run.
std::string copy_program(const std::string &path, const std::string &top)
{
    // A copy that any user can run of what this driver cannot run would
    // start what exec would refuse.
    if (access(path.c_str(), X_OK) != 0)
        broken("could not start " + path + ": access: " + std::strerror(errno));
    std::string bin = top + "/bin";
    checked(mkdir(bin.c_str(), 0755), bin.c_str());
    checked(chmod(bin.c_str(), 0755), bin.c_str());
    std::string copy = bin + "/" + path.substr(path.rfind('/') + 1);
    std::string bytes = read_file(path);
    int fd =
        checked(open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755), copy.c_str());
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        fchmod(fd, 0755) != 0 || close(fd) != 0)
        failed_call(copy.c_str());
    return copy;
}

} // namespace

// In a folder of this driver's own: a new one, its working folder and HOME,
// that it cannot write, or that it can; or one that the program's process
// removes once it has entered it.  Where the tests run as root, a folder
// that cannot be written goes with a user of no name, who is given a copy
// of the program where the build cannot be reached (a clone in a private
// folder).  COMMAND's first word starts it and its last is the program.
void set_up_folder(const Case &c, std::vector<std::string> &command, Setup &s)
{
    if (c.dir == Dir::inherited)
        return;
    // Paths from here mean nothing from there.
    command.front() = find_program(command.front());
    command.back() = find_program(command.back());
    std::string here(4096, '\0');
    if (getcwd(here.data(), here.size()) == nullptr)
        failed_call("getcwd");
    here.resize(std::strlen(here.c_str()));
    here += '/';
    for (std::string &word : command)
        if (word.find('/') != std::string::npos && word.front() != '/' &&
            access(word.c_str(), F_OK) == 0)
            word.insert(0, here);
    bool nameless = c.dir == Dir::unwritable && geteuid() == 0;
    if (nameless) {
        if (!nameless_ids(s.folder.uid, s.folder.gid))
            skip("every user and group from 1000680000 to 1000680999 has a name here");
        s.folder.other_user = true;
        if (reach_as(s, {}) != 0)
            skip("this system does not let root become a user with no name (" +
                 std::to_string(s.folder.uid) + ")");
    }
    s.folder.top = temp_dir() + "/intro-case.XXXXXX";
    if (mkdtemp(s.folder.top.data()) == nullptr)
        failed_call("mkdtemp");
    left_behind().push_back(s.folder.top);
    checked(chmod(s.folder.top.c_str(), 0755), s.folder.top.c_str());
    s.folder.path = s.folder.top + (c.dir == Dir::removed ? "/removed" : "/home");
    checked(mkdir(s.folder.path.c_str(), 0755), s.folder.path.c_str());
    if (c.dir == Dir::unwritable)
        checked(chmod(s.folder.path.c_str(), 0555), s.folder.path.c_str());
    s.folder.removed = c.dir == Dir::removed;
    if (!nameless)
        return;
    // It enters its folder as root, so only the program has to be within
    // its reach.
    std::string &program = command.back();
    if (reach_as(s, {program}) != 0) {
        s.folder.copy = copy_program(program, s.folder.top);
        program = s.folder.copy;
        if (reach_as(s, {program}) != 0)
            skip("a user with no name can reach neither the program nor " + s.folder.top + " here");
    }
}

void leave_folder(const Setup &s, Run &run)
{
    if (DIR *folder = opendir(s.folder.path.c_str())) {
        while (const dirent *entry = readdir(folder)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                run.left_in_folder = name;
                break;
            }
        }
        closedir(folder);
    }
}

std::string read_file(const std::string &path)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        broken("cannot read " + path);
    std::string bytes;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.append(chunk, n);
    if (std::ferror(f) != 0 || std::fclose(f) != 0)
        broken("cannot read " + path);
    return bytes;
}

} // namespace driver
