#include <cstdio>

#include "run/run_state.h"

RunState run_state;

void reset_run_state()
{
    run_state = RunState{};
    run_state.path = "";
    run_state.items_expected = ITEMS_EXPECTED_START;
}

int report_lost()
{
    // Where the output is fully buffered (Windows), a lost line shows only
    // once the buffer is written out.
    return std::fflush(stdout) != 0 || std::ferror(stdout);
}
