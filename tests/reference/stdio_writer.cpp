// SPDX-License-Identifier: MIT
// Writes text to standard output through the C runtime's stdio in each way
// that a sound program may, and reports a failed write on standard error
// with the C runtime's words for its cause, built as the program is.  What
// it imports is all that writing the block that way may ask of the system,
// so the layout check (Windows) takes an import of the program's that
// neither this nor another reference has for a call that the block does
// not need.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main()
{
    // A buffer of its own, as the program has, so that the stream needs no
    // memory from the C library for one.
    static std::array<char, BUFSIZ> buffer;
    std::setvbuf(stdout, buffer.data(), _IOFBF, buffer.size());

    static constexpr char line[] = "written by fwrite\n";
    errno = 0;
    std::puts("written by puts");
    std::printf("written by %s, %d of %d\n", "printf", 2, 7);
    std::fprintf(stdout, "written by %s, %d of %d\n", "fprintf", 3, 7);
    std::fputs("written by fputs\n", stdout);
    std::fwrite(line, 1, sizeof line - 1, stdout);
    std::fputc('\n', stdout);
    std::putchar('\n');

    // Whether the text reached its destination is known only once the
    // stream has been flushed and closed without error.
    bool failed = std::ferror(stdout) != 0;
    int cause = failed ? errno : 0;
    if (std::fflush(stdout) != 0) {
        failed = true;
        cause = cause != 0 ? cause : errno;
    }
    if (std::fclose(stdout) != 0) {
        failed = true;
        cause = cause != 0 ? cause : errno;
    }
    if (failed) {
        // The cause is given to fputs as the C runtime words it: the
        // compiler turns a call with fixed text into fwrite, and would
        // leave fputs itself out of what a program may import.
        std::fputs("stdio_writer: write error: ", stderr);
        std::fputs(std::strerror(cause != 0 ? cause : EIO), stderr);
        std::fputc('\n', stderr);
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
