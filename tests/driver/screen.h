// SPDX-License-Identifier: MIT
// A screen, as far as the terminal case on Windows needs one: what it shows
// after it has been sent a pseudo console's output, and what in that output
// the console would never send of itself.  Nothing here is Windows' own, so
// it is built and checked everywhere.
#ifndef INTRO_TESTS_SCREEN_H
#define INTRO_TESTS_SCREEN_H

#include <cstddef>
#include <string>
#include <vector>

namespace driver {

// What a screen shows after it was sent OUTPUT: the text of each line,
// without trailing blanks or blank lines, and where its cursor is.
struct Screen {
    std::vector<std::string> lines{1};
    std::size_t row = 0;
    std::size_t column = 0;

    explicit Screen(const std::string &output);
    void move_to(std::size_t to_row, std::size_t to_column);
    // Acts on the control sequence with PARAMS that ends in KIND.
    void act(const std::string &params, char kind);
    [[nodiscard]] std::string text() const;
};

// Whether SEQUENCE, from ESC to its end, is one that the console sends of
// itself.
bool console_own(const std::string &sequence);

// Where the sequence that starts with ESC at I ends (its last byte).
std::size_t sequence_end(const std::string &s, std::size_t i);

// What a pseudo console sent, read byte by byte.
struct Drawing {
    // The first byte that the console would not have sent of itself, if
    // any: a control sequence other than its own, or a control character
    // other than CR and LF.
    enum class Foreign { none, sequence, control } foreign = Foreign::none;
    std::string text; // the printable bytes, in order, up to any foreign one
    Screen screen;    // what a screen shows after all of it
};

Drawing read_drawing(const std::string &sent);

} // namespace driver

#endif
