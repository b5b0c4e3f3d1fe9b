#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavrel::firmware {

// A started child and the read end of the pipe that carries its standard
// output and standard error together.
struct Child {
    pid_t pid = -1;
    int output = -1;
};

// Starts args[0] with the argument list (execv: no shell, no PATH search, the
// environment unchanged). The child's standard input is /dev/null; it keeps no
// other descriptor of ours, handles no signal the way we do, and starts with an
// empty signal mask. An exec that fails ends the child with status 127. On
// failure returns pid -1 and sets error to "pipe: ..." or "fork: ...".
Child spawnWithOutput(const std::vector<std::string>& args, std::string& error);

}  // namespace tavrel::firmware
