// SPDX-License-Identifier: MIT
// Writes text to standard output through the handle that Windows gives the
// process, and reports a failed write on standard error's handle, built as
// the program is.  A program may write its block this way rather than
// through the C runtime, so what this one imports is needed too, as far as
// the layout check is concerned.
#include <windows.h>

#include <cstdlib>
#include <string_view>

namespace {

// Writes all of TEXT to the standard handle WHICH, in as many writes as it
// takes, since a pipe may take less than it was given.  Returns the error,
// or ERROR_SUCCESS.
DWORD write_all(DWORD which, std::string_view text)
{
    HANDLE handle = GetStdHandle(which);
    if (handle == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    // A process started without this stream has no handle, and no error
    // says so.
    if (handle == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    while (!text.empty()) {
        DWORD written = 0;
        if (!WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
            return GetLastError();
        }
        // A write that took nothing would take nothing again.
        if (written == 0) {
            return ERROR_WRITE_FAULT;
        }
        text.remove_prefix(written);
    }
    return ERROR_SUCCESS;
}

void report(DWORD error)
{
    // The reader is owed the cause in words, as strerror gives it to a
    // program that writes through stdio; for the system's error numbers
    // only the system's message table has them.  Inserts are ignored, as
    // nothing is passed to fill them, and the buffer is the program's own,
    // so that nothing is allocated.
    char cause[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                      FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                  nullptr, error, 0, cause, sizeof cause, nullptr);
    std::string_view words(cause, length);
    while (!words.empty() &&
           (words.back() == ' ' || words.back() == '\r' || words.back() == '\n')) {
        words.remove_suffix(1);
    }
    // Where the system has no words for it, the report says so rather
    // than end at the colon.
    if (words.empty()) {
        words = "error unknown to the system";
    }
    write_all(STD_ERROR_HANDLE, "handle_writer: write error: ");
    write_all(STD_ERROR_HANDLE, words);
    write_all(STD_ERROR_HANDLE, "\n");
}

} // namespace

int main()
{
    DWORD error = write_all(STD_OUTPUT_HANDLE, "written by WriteFile\n");
    if (error != ERROR_SUCCESS) {
        report(error);
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
