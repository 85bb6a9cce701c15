#include "run/run_state.h"

RunState run_state;

void reset_run_state()
{
    run_state = RunState{};
    run_state.path = "";
    run_state.items_expected = ITEMS_EXPECTED_START;
}
