/*
 * Runs plomek between the shared process start and end, which settle the exit status.
 */
#include "run/process.h"
#include "run/run_state.h"

int main(int argc, char** argv)
{
    // A refused start still passes through process_end, so a lost report adds EXIT_OPERATIONAL.
    if (int refused = process_start(&argc, &argv))
        return process_end(refused);
    return process_end(run_plomek(argc, argv));
}
