// The start and end of a process that runs the walk, shared by plomek and
// plomek-set.
#pragma once

#include <cstdio>

#include "run/exit_status.h"
#include "sys/host.h"
#include "sys/start.h"

// Readies the process (the host may rewrite the arguments); 1 when the run
// may start. A volume opened under a closed standard descriptor's number
// would take in whatever is written there: rather no run than that.
inline int process_start(int* argc, char*** argv)
{
    host_start(argc, argv);
    return host_ready_std_descriptors();
}

// The exit status of a run whose own status is status.
inline int process_end(int status)
{
    // A report that could not be written out must not pass for a clean run.
    if (std::fflush(stdout) != 0)
        status |= EXIT_OPERATIONAL;
    return status;
}
