#include <cstdio>

#include "run/exit_status.h"
#include "run/run_state.h"
#include "sys/host.h"

int main(int argc, char** argv)
{
    // A volume opened under a closed standard descriptor's number would take
    // in whatever is written there: rather no run than that.
    if (!host_ready_std_descriptors())
        return EXIT_OPERATIONAL;
    int status = run_plomek(argc, argv);
    // A report that could not be written out must not pass for a clean run.
    if (std::fflush(stdout) != 0)
        status |= EXIT_OPERATIONAL;
    return status;
}
