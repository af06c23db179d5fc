// SPDX-License-Identifier: MIT
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main()
{
    // With a buffer of its own, standard output never makes the C library set
    // up its heap just to allocate one, and the program touches less memory.
    // The block fits in it, so it still leaves in one write.  If this fails,
    // the stream keeps the buffer it would have had.
    static std::array<char, BUFSIZ> buffer;
    std::setvbuf(stdout, buffer.data(), _IOFBF, buffer.size());

    errno = 0;
    std::puts("M\na\nl\ni\nn\nd\nr\ne\nt\nh");
    std::puts("Tobrakune");
    std::puts("Quib");
    std::printf("No.16");

    // The writes above only fill the buffer or mark the stream on failure;
    // whether the block really reached its destination is known once the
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
        std::fprintf(stderr, "intro: write error: %s\n", std::strerror(cause != 0 ? cause : EIO));
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
