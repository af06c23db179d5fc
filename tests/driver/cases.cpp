// SPDX-License-Identifier: MIT
// The table of cases: one row each, and one test each.  The build reads the
// names from this file alone, so that only an edit here configures again.
#include "driver.h"

#include <string>
#include <vector>

namespace driver {

namespace {

std::vector<std::string> counting(int n)
{
    std::vector<std::string> numbers;
    for (int i = 1; i <= n; ++i)
        numbers.push_back(std::to_string(i));
    return numbers;
}

} // namespace

const std::vector<Case> &case_table()
{
    // Each row's name starts its line, where the build reads it.
    // clang-format off
    static const std::vector<Case> rows = {
    {"file", Out::file},
    {"pipe", Out::pipe},
    {"stdout-null", Out::null},
    {"args-printf", Out::file, In::null, Env::inherited, {"%s", "%n%n%n", "%d %x %%", "%*.*s", "%"}},
    {"args-empty", Out::file, In::null, Env::inherited, {"", "", " "}},
    {"args-bytes", Out::file, In::null, Env::inherited, {"\xff\xfe", "caf\xe9", "a\tb\nc"}},
    {"args-quoting", Out::file, In::null, Env::inherited, {"a b", "\"", R"(a\\b\)", "\\\"x", "x\\", R"(\\")"}},
    {"args-options", Out::file, In::null, Env::inherited, {"--help", "--version", "-h", "--", "-"}},
    {"args-many", Out::file, In::null, Env::inherited, counting(2000)},
    {"env-empty", Out::file, In::null, Env::empty},
    {"stdin-closed", Out::file, In::closed},
    {"stdin-silent", Out::file, In::silent},
    {"stdin-typed", Out::file, In::typed},
    {"terminal", Out::terminal},
    {"dev-full", Out::full, In::null, Env::inherited, {}, "No space left on device"},
    {"stdout-closed", Out::closed, In::null, Env::inherited, {}, "Bad file descriptor"},
    {"broken-pipe", Out::broken, In::null, Env::inherited, {}, "Broken pipe", "Invalid argument"},
    {"broken-pipe-signal", Out::severed},
    {"prompt-to-file", Out::file, In::terminal},
    {"command-prompt", Out::shell, In::terminal},
    {"file-appended", Out::appended},
    {"file-after-text", Out::after_text},
    {"option-alone", Out::file, In::null, Env::inherited, {"--help", "-h", "-?", "--version", "-V", "-v", "/?"}, nullptr, nullptr, true},
    {"locale-missing", Out::file, In::null, Env::no_locale},
    {"prompt", Out::terminal, In::terminal},
    {"locale-utf8", Out::file, In::null, Env::utf8},
    {"stderr-closed", Out::file, In::null, Env::inherited, {}, nullptr, nullptr, false, Err::closed},
    };
    // clang-format on
    return rows;
}

std::vector<Variable> changed_variables(const Case &c)
{
    std::vector<Variable> changed;
    if (in_terminal(c)) {
        // A colour terminal, even where the tests run with none or with
        // colours turned off: as terminal emulators say so on Linux, and
        // as Windows' own terminal does.
        changed.push_back({"TERM", "xterm-256color"});
        changed.push_back({"COLORTERM", "truecolor"});
        changed.push_back({"NO_COLOR", nullptr});
        if (platform.windows)
            changed.push_back({"WT_SESSION", "0b3b7ba1-7c2a-4c5e-9e3e-6b2f2a7d1c11"});
    }
    // Well formed, and no system's; or the UTF-8 locale of glibc, musl and
    // FreeBSD, which elsewhere is one more locale that the system lacks.
    const char *locale = c.env == Env::no_locale ? "xx_XX.UTF-8"
                         : c.env == Env::utf8    ? "C.UTF-8"
                                                 : nullptr;
    if (locale != nullptr) {
        changed.push_back({"LANG", locale});
        changed.push_back({"LC_ALL", locale});
    }
    return changed;
}

} // namespace driver
