// What the host does before the run starts.
#pragma once

#ifdef _WIN32
// Replaces the arguments with the wide command line in UTF-8, so that a path
// of any characters reaches the file services whole, and sets the console
// to show UTF-8 while the tool runs. 0, after a line that says so, when an
// argument cannot be told in UTF-8: it would open another name.
int host_start(int* argc, char*** argv);
#else
// A POSIX process gets its arguments as the bytes that were given.
inline int host_start(int*, char***)
{
    return 1;
}
#endif
