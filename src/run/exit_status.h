// Exit status bits, in the manner of fsck: a caller can test them one by one.
#pragma once

constexpr int EXIT_FINISHED = 0;
constexpr int EXIT_FILE_WRITTEN = 1;   // some volume's file was written in this run
constexpr int EXIT_QUIT_ON_ERROR = 4;  // a walk stopped on an error, or a defect was left unrepaired
constexpr int EXIT_OPERATIONAL = 8;    // memory, open, measure, rewind, no keyboard
constexpr int EXIT_USAGE = 16;
constexpr int EXIT_QUIT_AT_PROMPT = 32;  // Ctrl-C at the volume prompt
