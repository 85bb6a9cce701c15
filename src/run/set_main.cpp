/*
 * Starts the process, runs plomek-set on the command line, and returns the run's exit status.
 */
#include "run/process.h"
#include "run/run_state.h"

int main(int argc, char** argv)
{
    // A failed start ends the run before any volume is read.
    if (!process_start(&argc, &argv))
        return EXIT_OPERATIONAL;
    return process_end(run_plomek_set(argc, argv));
}
