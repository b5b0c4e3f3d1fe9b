#pragma once

namespace tavrel::devices {

class AndroidProbe {
public:
    // The "--mtp-sweep" child mode: a JSON request on standard input, a JSON
    // reply on standard output; returns the exit status.
    static int runSweep();
};

}  // namespace tavrel::devices
