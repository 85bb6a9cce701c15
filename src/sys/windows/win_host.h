// Shared by the Windows host's files.
#pragma once

#include <string>

// A path as the tool holds it (UTF-8) in the form the wide calls take; empty
// when it cannot be converted.
std::wstring win_widen(const char* text);

#include <cstdint>
#include <windows.h>

// The keystroke value of a console key event: scan code high, character
// low, as the PC keyboard gives them; 0 for an event that is no keystroke.
uint16_t win_key_value(const KEY_EVENT_RECORD& key);
