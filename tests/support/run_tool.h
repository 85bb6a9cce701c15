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

// Why strace cannot inject faults into the tool here, or empty when it can:
// a test that needs it is skipped with that reason.
std::string strace_missing();

// plomek-set as run() runs plomek; from the folder dir when it is given.
Result run_set(const std::vector<std::string>& args, const std::string& dir = "");

// A fresh directory, removed with its contents at the end of the test; in
// base when it is given, else in the system's temporary directory.
struct TempDir {
    std::string path;
    explicit TempDir(const std::string& base = "");
    ~TempDir();
    std::string file(const std::string& name) const { return path + "/" + name; }
};

void write_file(const std::string& path, const ser::Bytes& bytes);
ser::Bytes read_file(const std::string& path);

struct PtyOptions {
    // When >= 0, the tool's standard output instead of the terminal (the
    // descriptor stays open in the caller).
    int stdout_fd = -1;
    // Run the tool as a shell runs a job: the terminal's session leader
    // forks it into a process group of its own, puts that group in the
    // foreground and waits for it. Otherwise the tool is the session leader
    // itself, and its process group is orphaned (its parent, the test, is in
    // another session): the kernel then drops the signals that would stop it.
    bool job_control = false;
    // With job_control, where the job runs: in the foreground; in the
    // background, the session leader keeping the terminal; or in the
    // background with its process group orphaned, as `( plomek F.SER & )`
    // leaves it: its parent is gone, and the kernel drops the signals that
    // would stop it. (The test process then reaps the tool in its stead.)
    enum class Place { FOREGROUND, BACKGROUND, ORPHANED };
    Place place = Place::FOREGROUND;
    // The job starts with SIGTTOU ignored, as some shells' background jobs do.
    bool ignore_sigttou = false;
};

// The tool under a pseudo-terminal, for the volume prompt.
struct PtyRun {
    int master = -1;
    int pid = -1;       // the child the test reaps: the tool, or its session leader
    int tool_pid = -1;  // the tool itself
    std::string seen;  // everything the tool wrote to the terminal so far
    int control = -1;  // to the session leader of a job
    bool orphaned = false;

    explicit PtyRun(const std::vector<std::string>& args, const PtyOptions& options = {});
    ~PtyRun();
    // Reads until text has appeared; false when it did not within timeout_ms.
    bool wait_for(const std::string& text, int timeout_ms = 5000);
    void type(const std::string& keys);
    // As a shell's fg: the session leader gives the job the terminal's
    // foreground and continues it (a job started with job_control only).
    void bring_to_foreground();
    // Reads to the end and reaps the process; returns its status as above,
    // or -1 when it did not end within timeout_ms (it is then killed).
    int finish(int timeout_ms = 5000);
};

// The tool with the pseudo-terminal as its keyboard (on Windows, as its
// console's input) and its standard output through a pipe, as in
// `plomek F.SER | tee log`. The pipe takes the report byte for byte on every
// system; what the terminal shows is the system's own affair (wine's console
// redraws it), and only the tests of one system compare it exactly.
struct PipedRun {
    int out_in = -1;  // the pipe's writing end, until the tool has it
    int out = -1;     // its reading end
    std::string raw;  // read from the pipe so far
    PtyRun pty;

    explicit PipedRun(const std::vector<std::string>& args);
    ~PipedRun();
    // What the tool printed so far, as printed (text mode undone).
    std::string printed() const;
    // Reads the pipe until text has appeared in printed(); false when it did
    // not within timeout_ms.
    bool wait_for(const std::string& text, int timeout_ms = 5000);
    // Reads the pipe to its end, then ends as PtyRun::finish.
    int finish(int timeout_ms = 5000);
};

}  // namespace tool
