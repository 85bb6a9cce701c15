// Runs the real plomek binary and gives back what it printed and how it ended.
#pragma once

#include <string>
#include <vector>

#include "support/ser_builder.h"

namespace tool {

struct Result {
    std::string out;
    std::string err;
    int status;  // exit status, or 128 + signal number
};

// Runs plomek with args in a session of its own (no controlling terminal)
// and standard input from /dev/null. The descriptors in closed (0, 1, 2)
// are closed when it starts: what it prints there is lost.
Result run(const std::vector<std::string>& args, const std::vector<int>& closed = {});

// The same for any command: argv[0] is looked up in PATH when it holds no
// slash. For a tool wrapped around plomek, such as strace.
Result run_command(const std::vector<std::string>& argv, const std::vector<int>& closed = {});

// A fresh directory, removed with its contents at the end of the test.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string file(const std::string& name) const { return path + "/" + name; }
};

void write_file(const std::string& path, const ser::Bytes& bytes);
ser::Bytes read_file(const std::string& path);

// The tool under a pseudo-terminal, for the volume prompt.
struct PtyRun {
    int master = -1;
    int pid = -1;
    std::string seen;  // everything the tool wrote to the terminal so far

    explicit PtyRun(const std::vector<std::string>& args);
    ~PtyRun();
    // Reads until text has appeared; false when it did not within timeout_ms.
    bool wait_for(const std::string& text, int timeout_ms = 5000);
    void type(const std::string& keys);
    // Reads to the end and reaps the process; returns its status as above,
    // or -1 when it did not end within timeout_ms (it is then killed).
    int finish(int timeout_ms = 5000);
};

}  // namespace tool
