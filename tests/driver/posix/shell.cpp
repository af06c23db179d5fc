// SPDX-License-Identifier: MIT
// The system's command interpreter on Linux, macOS and the BSDs, in the
// terminal, where it starts the program as a person types "intro > f" and
// then "intro >> f" at its prompt, and records the exit status of each.
#include "posix.h"

#include <sstream>
#include <string>
#include <vector>

namespace driver {

namespace {

// Its part: it starts the program, given after its four words.
const char *const shell_script = "out=$1 statuses=$2; shift 2\n"
                                 "\"$@\" >\"$out\"; echo $? >>\"$statuses\"\n"
                                 "\"$@\" >>\"$out\"; echo $? >>\"$statuses\"\n";

} // namespace

std::vector<std::string> shell_words(const Case &c, Setup &s)
{
    if (!meaning(c.out).shell)
        return {};
    s.shell.out = scratch_path();
    s.shell.statuses = scratch_path();
    return {"/bin/sh", "-c", shell_script, "sh", s.shell.out, s.shell.statuses};
}

void collect_shell(const Setup &s, Run &run)
{
    if (s.shell.out.empty())
        return;
    run.out = read_file(s.shell.out);
    std::istringstream statuses(read_file(s.shell.statuses));
    for (int status = 0; statuses >> status;)
        run.statuses.push_back(status);
}

} // namespace driver
