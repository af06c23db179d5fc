// SPDX-License-Identifier: MIT
// Files and folders on Windows: the temporary files of a run, the program's
// own working folder and what it left there, and a whole file read at once.
#include "win.h"

#include <string>

namespace driver {

namespace {

// Removes PATH and all below it.
void remove_tree(const std::wstring &path)
{
    WIN32_FIND_DATAW found{};
    HANDLE listing = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (listing != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            std::wstring below = path + L"\\" + name;
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                remove_tree(below);
            else
                DeleteFileW(below.c_str());
        } while (FindNextFileW(listing, &found));
        FindClose(listing);
    }
    RemoveDirectoryW(path.c_str());
}

} // namespace

std::wstring temp_file()
{
    wchar_t dir[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    if (GetTempPathW(MAX_PATH + 1, dir) == 0 || GetTempFileNameW(dir, L"int", 0, name) == 0)
        failed_call("GetTempFileNameW");
    return name;
}

HANDLE open_file(const std::wstring &path, DWORD access, DWORD creation, DWORD flags)
{
    HANDLE h =
        CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, creation, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        failed_call("CreateFileW");
    return h;
}

void set_up_folder(const Case &c, Folder &folder)
{
    switch (c.dir) {
    case Dir::inherited:
    case Dir::removed: // skipped first (skips.cpp)
        break;
    case Dir::unwritable:
    case Dir::fresh:
        // The name is free again once its file is gone, and another run
        // beside this one may take it for a file first: then another.
        for (int tries = 1;; ++tries) {
            folder.path = temp_file();
            if (!DeleteFileW(folder.path.c_str()))
                failed_call("DeleteFileW");
            if (CreateDirectoryW(folder.path.c_str(), nullptr))
                break;
            if (GetLastError() != ERROR_ALREADY_EXISTS || tries == 100)
                failed_call("CreateDirectoryW");
        }
        break;
    }
}

void leave_folder(const std::wstring &folder, Run &run)
{
    WIN32_FIND_DATAW found{};
    HANDLE listing = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (listing != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name != L"." && name != L"..") {
                run.left_in_folder = utf8(name);
                break;
            }
        } while (FindNextFileW(listing, &found));
        FindClose(listing);
    }
    remove_tree(folder);
}

std::string take_file(const std::wstring &name)
{
    HANDLE h = open_file(name, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE);
    std::string bytes = read_all(h);
    CloseHandle(h);
    return bytes;
}

std::string read_file(const std::string &path)
{
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        broken("cannot read " + path);
    std::string bytes;
    char chunk[4096];
    DWORD n = 0;
    do {
        if (!ReadFile(h, chunk, sizeof chunk, &n, nullptr))
            broken("cannot read " + path);
        bytes.append(chunk, n);
    } while (n > 0);
    CloseHandle(h);
    return bytes;
}

} // namespace driver
