#include "support/run_tool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tool {

namespace {

int decode_status(int raw)
{
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return 128 + WTERMSIG(raw);
    return -1;
}

// The command that runs binary (plomek or plomek-set): after the launcher
// if any.
std::vector<std::string> launched(const char* binary, const std::vector<std::string>& args)
{
    std::vector<std::string> argv;
#ifdef PLOMEK_LAUNCHER
    argv.push_back(PLOMEK_LAUNCHER);
#endif
    argv.push_back(binary);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::string> tool_command(const std::vector<std::string>& args)
{
    return launched(PLOMEK_BIN, args);
}

std::vector<char*> argv_of(const std::vector<std::string>& args)
{
    std::vector<char*> v;
    for (const auto& a : args)
        v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

// A Windows tool writes its standard output in text mode, each line feed as
// CR LF; the tests expect the text as printed.
void strip_text_mode(std::string& out)
{
#ifdef PLOMEK_TARGET_WINDOWS
    std::string plain;
    for (size_t i = 0; i < out.size(); i++)
        if (!(out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n'))
            plain += out[i];
    out = plain;
#else
    (void)out;
#endif
}

long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Reaps an orphan by the deadline; its status, or -1 (and killed) when it
// had not ended. Until its parent has gone, it is not this process's child.
int reap_by(pid_t child, long long deadline)
{
    int raw = 0;
    for (;;) {
        pid_t done = waitpid(child, &raw, WNOHANG);
        if (done == child)
            return decode_status(raw);
        if ((done < 0 && errno != ECHILD) || now_ms() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return -1;
        }
        usleep(5000);
    }
}

}  // namespace

Result run(const std::vector<std::string>& args, const std::vector<int>& closed)
{
    Result r = run_command(tool_command(args), closed);
    strip_text_mode(r.out);
    return r;
}

Result run_set(const std::vector<std::string>& args, const std::string& dir)
{
    std::vector<std::string> command = launched(PLOMEK_SET_BIN, args);
    if (!dir.empty())
        command.insert(command.begin(), {"sh", "-c", "cd \"$0\" && exec \"$@\"", dir});
    Result r = run_command(command);
    strip_text_mode(r.out);
    return r;
}

Result run_command(const std::vector<std::string>& args, const std::vector<int>& closed)
{
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
    posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
    posix_spawn_file_actions_addclose(&fa, out_pipe[1]);
    posix_spawn_file_actions_addclose(&fa, err_pipe[1]);
    for (int fd : closed)
        posix_spawn_file_actions_addclose(&fa, fd);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int spawned = args.empty() ? EINVAL
                               : posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        throw std::runtime_error("spawn " + (args.empty() ? std::string() : args[0]));
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    Result r;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, 30000) <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_count--;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int raw = 0;
    waitpid(pid, &raw, 0);
    r.status = decode_status(raw);
    return r;
}

std::string strace_missing()
{
    try {
        Result probe = run_command({"strace", "-o", "/dev/null", "true"});
        if (probe.status != 0)
            return "strace cannot trace here: " + probe.err;
    } catch (const std::exception& e) {
        return std::string("strace is not available: ") + e.what();
    }
    return "";
}

namespace {

// The job's own start, in its process group: in the foreground when asked.
[[noreturn]] void start_job(char* const* argv, const PtyOptions& options)
{
    setpgid(0, 0);
    if (options.place == PtyOptions::Place::FOREGROUND) {
        // Taking the foreground from the background is refused with SIGTTOU
        // unless it is blocked; the mask is given back before the exec.
        sigset_t ttou, before;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        sigprocmask(SIG_BLOCK, &ttou, &before);
        tcsetpgrp(STDIN_FILENO, getpid());
        sigprocmask(SIG_SETMASK, &before, nullptr);
    }
    if (options.ignore_sigttou)
        signal(SIGTTOU, SIG_IGN);
    execvp(argv[0], argv);
    _exit(127);
}

// In the session leader of PtyOptions::job_control: starts the tool as a job,
// tells the test its pid, brings it to the foreground when the test asks,
// and ends as the tool ends. An orphaned job is started by a child that
// leaves at once; the leader then only keeps the session until it is killed.
[[noreturn]] void lead_a_job(char* const* argv, int report_fd, int control_fd, const PtyOptions& options)
{
    bool orphaned = options.place == PtyOptions::Place::ORPHANED;
    pid_t job = -1;
    if (orphaned) {
        pid_t middle = fork();
        if (middle == 0) {
            pid_t grandchild = fork();
            if (grandchild == 0)
                start_job(argv, options);
            _exit(write(report_fd, &grandchild, sizeof grandchild) == sizeof grandchild ? 0 : 126);
        }
        int raw = 0;
        waitpid(middle, &raw, 0);
        close(report_fd);
        for (;;)
            pause();
    }
    job = fork();
    if (job == 0)
        start_job(argv, options);
    if (job < 0)
        _exit(126);
    setpgid(job, job);
    if (write(report_fd, &job, sizeof job) != sizeof job)
        _exit(126);
    close(report_fd);
    for (;;) {
        pollfd p{control_fd, POLLIN, 0};
        char c;
        if (poll(&p, 1, 10) > 0 && read(control_fd, &c, 1) == 1) {
            sigset_t ttou, before;
            sigemptyset(&ttou);
            sigaddset(&ttou, SIGTTOU);
            sigprocmask(SIG_BLOCK, &ttou, &before);
            tcsetpgrp(STDIN_FILENO, job);
            sigprocmask(SIG_SETMASK, &before, nullptr);
            kill(-job, SIGCONT);
        }
        int raw = 0;
        pid_t done = waitpid(job, &raw, WNOHANG);
        if (done == job)
            _exit(decode_status(raw));
        if (done < 0 && errno != EINTR)
            _exit(126);
    }
}

}  // namespace

PtyRun::PtyRun(const std::vector<std::string>& args, const PtyOptions& options)
{
    std::vector<std::string> command = tool_command(args);
    auto argv = argv_of(command);
    int report[2] = {-1, -1}, orders[2] = {-1, -1};
    if (options.job_control && (pipe2(report, O_CLOEXEC) != 0 || pipe2(orders, O_CLOEXEC) != 0))
        throw std::runtime_error("pipe");
    orphaned = options.job_control && options.place == PtyOptions::Place::ORPHANED;
    // The orphaned tool's parent goes; it comes to this process, outside the
    // terminal's session, to be reaped here.
    if (orphaned && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        throw std::runtime_error("subreaper");
    pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        throw std::runtime_error("forkpty");
    if (pid == 0) {
        if (options.stdout_fd >= 0)
            dup2(options.stdout_fd, STDOUT_FILENO);
        if (options.job_control)
            lead_a_job(argv.data(), report[1], orders[0], options);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    tool_pid = pid;
    if (options.job_control) {
        close(orders[0]);
        control = orders[1];
        close(report[1]);
        pid_t job = -1;
        ssize_t n = read(report[0], &job, sizeof job);
        close(report[0]);
        if (n != sizeof job)
            throw std::runtime_error("no job started");
        tool_pid = job;
    }
}

PtyRun::~PtyRun()
{
    if (pid > 0) {
        if (tool_pid > 0 && tool_pid != pid)
            kill(tool_pid, SIGKILL);
        if (orphaned && tool_pid > 0)
            waitpid(tool_pid, nullptr, 0);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (control >= 0)
        close(control);
    if (master >= 0)
        close(master);
}

void PtyRun::bring_to_foreground()
{
    if (write(control, "f", 1) != 1)
        throw std::runtime_error("no session leader to ask");
}

bool PtyRun::wait_for(const std::string& text, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    while (seen.find(text) == std::string::npos) {
        long long left = deadline - now_ms();
        if (left <= 0)
            return false;
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            return seen.find(text) != std::string::npos;
        seen.append(buf, static_cast<size_t>(n));
    }
    return true;
}

void PtyRun::type(const std::string& keys)
{
    if (write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
        throw std::runtime_error("pty write");
}

int PtyRun::finish(int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    int orphan_status = -1;
    if (orphaned) {
        // The leader keeps the terminal open until it is killed: the tool's
        // end is its own status, and the terminal is read to its end after.
        orphan_status = reap_by(tool_pid, deadline);
        tool_pid = -1;
        kill(pid, SIGKILL);
    }
    for (;;) {
        long long left = deadline - now_ms();
        if (left <= 0)
            break;
        pollfd p{master, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;  // EIO once the child has gone and the slave is closed
        seen.append(buf, static_cast<size_t>(n));
    }
    int raw = 0;
    for (;;) {
        pid_t done = waitpid(pid, &raw, WNOHANG);
        if (done == pid) {
            pid = -1;
            return orphaned ? orphan_status : decode_status(raw);
        }
        if (now_ms() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
            return -1;
        }
        usleep(10000);
    }
}

namespace {

// The pipe for PipedRun: its reading end, and its writing end in *in. Both
// are closed on exec: the tool gets the writing end as its descriptor 1 only.
int open_pipe(int* in)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    *in = ends[1];
    return ends[0];
}

// Reads what the pipe has within ms into raw; false at its end or on error.
bool read_pipe(int fd, std::string& raw, int ms)
{
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, ms);
    if (r < 0)
        return errno == EINTR;
    if (r == 0)
        return true;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0)
        raw.append(buf, static_cast<size_t>(n));
    return n > 0 || (n < 0 && errno == EINTR);
}

}  // namespace

// out_in is declared before out: it is set by the call that sets out.
PipedRun::PipedRun(const std::vector<std::string>& args)
    : out(open_pipe(&out_in)), pty(args, {.stdout_fd = out_in})
{
    close(out_in);
    out_in = -1;
}

PipedRun::~PipedRun()
{
    if (out_in >= 0)
        close(out_in);
    if (out >= 0)
        close(out);
}

std::string PipedRun::printed() const
{
    std::string text = raw;
    strip_text_mode(text);
    return text;
}

bool PipedRun::wait_for(const std::string& text, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    while (printed().find(text) == std::string::npos) {
        long long left = deadline - now_ms();
        if (left <= 0 || !read_pipe(out, raw, static_cast<int>(left)))
            return printed().find(text) != std::string::npos;
    }
    return true;
}

int PipedRun::finish(int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    for (long long left = timeout_ms; left > 0; left = deadline - now_ms())
        if (!read_pipe(out, raw, static_cast<int>(left)))
            break;
    return pty.finish(static_cast<int>(std::max(deadline - now_ms(), 1LL)));
}

}  // namespace tool
