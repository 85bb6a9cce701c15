#include <cstdio>

#include "run/exit_status.h"
#include "run/run_state.h"
#include "sys/start.h"

int main(int argc, char** argv)
{
    host_start(&argc, &argv);
    int status = run_plomek(argc, argv);
    // A report that could not be written out must not pass for a clean run.
    if (std::fflush(stdout) != 0)
        status |= EXIT_OPERATIONAL;
    return status;
}
