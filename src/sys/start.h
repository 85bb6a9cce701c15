// What the host does before the run starts.
#pragma once

#ifdef _WIN32
// Replaces the arguments with the wide command line in UTF-8, so that a path
// of any characters reaches the file services whole, and sets the console
// to show UTF-8 while the tool runs.
void host_start(int* argc, char*** argv);
#else
// A POSIX process gets its arguments as the bytes that were given.
inline void host_start(int*, char***) {}
#endif
