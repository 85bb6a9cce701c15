#include <cstdio>

#include "run/exit_status.h"
#include "run/run_state.h"

int main(int argc, char** argv)
{
    // Start-up common to both programs goes here, before anything is printed
    // or opened, as in plomek's main.
    int status = run_plomek_set(argc, argv);
    // A report that could not be written out must not pass for a clean run.
    if (std::fflush(stdout) != 0)
        status |= EXIT_OPERATIONAL;
    return status;
}
