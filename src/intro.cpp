#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main()
{
    errno = 0;
    std::puts("M\na\nl\ni\nn\nd\nr\ne\nt\nh");
    std::puts("Tobrakune");
    std::puts("Quib");
    std::printf("No.16");

    // Even exiting has subtleties: "No.16" has no line end, so it may still sit
    // in the buffer, and a write that failed earlier only left a mark on the
    // stream.  Report success only once the whole block has left the process.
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
        std::fprintf(stderr, "intro: write error: %s\n", std::strerror(cause != 0 ? cause : EIO));
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
