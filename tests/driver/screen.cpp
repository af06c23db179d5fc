// SPDX-License-Identifier: MIT
// The screen model of screen.h.
//
// The pseudo console passes on no byte of the program's: it draws the screen
// that results, with sequences of its own (clear the screen, place, hide and
// show the cursor, reset the colours, set the title).  So what the program
// wrote that the console absorbed before drawing cannot be seen: a bell, a
// clear screen or cursor move that changes nothing shown, text that one write
// overwrote ("No.17", a backspace, "6").  What the console drew can be: each
// of its sequences, the text it drew, and the screen that results.
#include "screen.h"

#include <algorithm>
#include <cstring>

namespace driver {

bool console_own(const std::string &sequence)
{
    if (sequence.compare(0, 4, "\x1b]0;") == 0 || sequence.compare(0, 4, "\x1b]2;") == 0)
        return true; // the title
    if (sequence.size() < 3 || sequence[1] != '[')
        return false;
    std::string params = sequence.substr(2, sequence.size() - 3);
    char kind = sequence.back();
    bool numbers = params.find_first_not_of("0123456789;") == std::string::npos;
    if (kind == 'm') // colours reset, never set
        return params.empty() || params == "0";
    if (kind == 'h' || kind == 'l') // its private modes, the cursor's visibility among them
        return !params.empty() && params[0] == '?' &&
               params.find_first_not_of("0123456789;", 1) == std::string::npos;
    return numbers && kind != '\0' && std::strchr("HfJKXABCDG", kind) != nullptr;
}

std::size_t sequence_end(const std::string &s, std::size_t i)
{
    if (i + 1 >= s.size())
        return i;
    if (s[i + 1] == ']') { // up to BEL or ESC backslash
        std::size_t end = i + 2;
        while (end < s.size() && s[end] != '\a' && !(s[end] == '\\' && s[end - 1] == '\x1b'))
            ++end;
        return std::min(end, s.size() - 1);
    }
    if (s[i + 1] != '[')
        return i + 1;
    std::size_t end = i + 2;
    while (end < s.size() && !(s[end] >= '@' && s[end] <= '~'))
        ++end;
    return std::min(end, s.size() - 1);
}

Screen::Screen(const std::string &output)
{
    for (std::size_t i = 0; i < output.size(); ++i) {
        char c = output[i];
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            move_to(row + 1, column);
        } else if (c == '\x1b') {
            std::size_t end = sequence_end(output, i);
            if (output[i + 1 < output.size() ? i + 1 : i] == '[')
                act(output.substr(i + 2, end - i - 2), output[end]);
            i = end;
        } else if (static_cast<unsigned char>(c) >= 32) {
            std::string &line = lines[row];
            if (line.size() <= column)
                line.resize(column + 1, ' ');
            line[column++] = c;
        }
    }
}

void Screen::move_to(std::size_t to_row, std::size_t to_column)
{
    row = to_row;
    column = to_column;
    if (lines.size() <= row)
        lines.resize(row + 1);
}

void Screen::act(const std::string &params, char kind)
{
    std::vector<std::size_t> numbers{0};
    for (char c : params) {
        if (c >= '0' && c <= '9')
            numbers.back() = numbers.back() * 10 + static_cast<std::size_t>(c - '0');
        else if (c == ';')
            numbers.push_back(0);
    }
    std::size_t n = numbers[0] > 0 ? numbers[0] : 1;
    std::string &line = lines[row];
    switch (kind) {
    case 'H':
    case 'f':
        move_to(n - 1, numbers.size() > 1 && numbers[1] > 0 ? numbers[1] - 1 : 0);
        break;
    case 'A':
        move_to(row > n ? row - n : 0, column);
        break;
    case 'B':
        move_to(row + n, column);
        break;
    case 'C':
        column += n;
        break;
    case 'D':
        column = column > n ? column - n : 0;
        break;
    case 'G':
        column = n - 1;
        break;
    case 'K': // erase in line: to its end, to the cursor, or all of it
        if (numbers[0] == 0 && line.size() > column)
            line.resize(column);
        else if (numbers[0] == 1)
            line.replace(0, std::min(column + 1, line.size()), std::min(column + 1, line.size()),
                         ' ');
        else if (numbers[0] == 2)
            line.clear();
        break;
    case 'J':
        if (numbers[0] == 2 || numbers[0] == 3) {
            lines.assign(lines.size(), std::string());
        } else if (numbers[0] == 0) {
            if (line.size() > column)
                line.resize(column);
            lines.resize(row + 1);
        }
        break;
    case 'X': // erase characters
        if (line.size() > column)
            line.replace(column, std::min(n, line.size() - column),
                         std::min(n, line.size() - column), ' ');
        break;
    default:
        break;
    }
}

std::string Screen::text() const
{
    std::vector<std::string> shown(lines);
    for (std::string &line : shown)
        line.erase(line.find_last_not_of(' ') + 1);
    while (!shown.empty() && shown.back().empty())
        shown.pop_back();
    std::string joined;
    for (std::size_t i = 0; i < shown.size(); ++i)
        joined += (i > 0 ? "\n" : "") + shown[i];
    return joined;
}

Drawing read_drawing(const std::string &sent)
{
    Drawing drawing{Drawing::Foreign::none, {}, Screen(sent)};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        auto c = static_cast<unsigned char>(sent[i]);
        if (c == 0x1b) {
            std::size_t end = sequence_end(sent, i);
            if (!console_own(sent.substr(i, end - i + 1))) {
                drawing.foreign = Drawing::Foreign::sequence;
                break;
            }
            i = end;
        } else if (c != '\r' && c != '\n' && (c < 32 || c == 127)) {
            drawing.foreign = Drawing::Foreign::control;
            break;
        } else if (c >= 32) {
            drawing.text += static_cast<char>(c);
        }
    }
    return drawing;
}

} // namespace driver
