// The start and end of a process that runs the walk, shared by plomek and
// plomek-set.
#pragma once

#include <cstdio>

#include "run/exit_status.h"
#include "run/run_state.h"
#include "sys/host.h"
#include "sys/start.h"

// Readies the process (the host may rewrite the arguments). 0 when the run
// may start, else the exit status that ends it at once.
inline int process_start(int* argc, char*** argv)
{
    // A volume opened under a closed standard descriptor's number would
    // take in whatever is written there: rather no run than that.
    if (!host_ready_std_descriptors())
        return EXIT_OPERATIONAL;
    // Each line goes out as it is printed, to a log or a pipe as much as to
    // a terminal: a run ended by a signal must not take the lines of repairs
    // already on disk with it.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    if (!host_start(argc, argv))
        return EXIT_USAGE;
    return 0;
}

// The exit status of a run whose own status is status.
inline int process_end(int status)
{
    // A report that could not be written out, at the end or at any line
    // before it, must not pass for a clean run.
    if (report_lost())
        status |= EXIT_OPERATIONAL;
    return status;
}
