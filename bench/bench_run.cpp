// Runs a set of commands round by round, alternating between them, and
// prints their median wall time, CPU time and peak resident memory, and the
// ratios of the first command to each other one, taken pair by pair within
// each round (so that a slow moment of a shared machine hits both sides).
//
//   bench_run ROUNDS WARMUP NAME COMMAND [NAME COMMAND]...
//
// COMMAND is split at spaces. In it, {fresh:PATH} stands for a copy of PATH
// made anew (and flushed to disk) before each run of the command, and
// {once:PATH} for a copy made before its first run only, and {new:PATH} for
// a path that does not exist when each run starts (a file the command
// makes, such as an undo journal). A COMMAND that
// starts with @ has its output kept and checked: every run must end with the
// same exit status and last line, which are printed. Output of the others
// goes to /dev/null.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Command {
    std::string name;
    std::vector<std::string> words;
    bool checked = false;
    std::vector<double> wall_ms;
    std::vector<double> cpu_ms;
    long peak_kb = 0;
    int status = -1;
    std::string last_line;
    bool consistent = true;
    std::vector<std::string> copied;  // {once:} copies already made
};

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "bench_run: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void copy_file(const std::string& from, const std::string& to)
{
    int in = open(from.c_str(), O_RDONLY);
    if (in < 0)
        die(from);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0)
        die(to);
    struct stat st;
    if (fstat(in, &st) != 0)
        die(from);
    off_t left = st.st_size;
    while (left > 0) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
        if (n <= 0)
            die("copy " + from);
        left -= n;
    }
    // A copy still dirty in the page cache would be written back during
    // the timed run, and a repair's flush would wait for all of it.
    if (fdatasync(out) != 0)
        die(to);
    close(in);
    close(out);
}

// The command's words with the copies made and their paths put in.
std::vector<std::string> prepare(Command& c)
{
    std::vector<std::string> argv;
    for (const std::string& w : c.words) {
        bool fresh = w.rfind("{fresh:", 0) == 0;
        bool once = w.rfind("{once:", 0) == 0;
        if (w.rfind("{new:", 0) == 0) {
            std::string made = w.substr(5, w.size() - 6) + ".run-" + c.name;
            if (unlink(made.c_str()) != 0 && errno != ENOENT)
                die(made);
            argv.push_back(made);
            continue;
        }
        if (!fresh && !once) {
            argv.push_back(w);
            continue;
        }
        std::string source = w.substr(fresh ? 7 : 6, w.size() - (fresh ? 8 : 7));
        std::string copy = source + ".run-" + c.name;
        bool made = std::find(c.copied.begin(), c.copied.end(), copy) != c.copied.end();
        if (fresh || !made)
            copy_file(source, copy);
        if (!made)
            c.copied.push_back(copy);
        argv.push_back(copy);
    }
    return argv;
}

double ms_between(const timespec& a, const timespec& b)
{
    return (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
}

void run_once(Command& c, bool record)
{
    std::vector<std::string> words = prepare(c);
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::string out_path = c.checked ? words.back() + ".out" : "/dev/null";

    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null, 0);
        dup2(out, 1);
        dup2(null, 2);
        // No controlling terminal: a volume prompt could never be answered.
        setsid();
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) < 0)
        die("wait4");
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (!record)
        return;
    c.wall_ms.push_back(ms_between(start, end));
    c.cpu_ms.push_back((usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                       (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
    c.peak_kb = std::max(c.peak_kb, usage.ru_maxrss);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code == 127) {
        std::fprintf(stderr, "bench_run: could not run %s\n", argv[0]);
        std::exit(1);
    }
    std::string last;
    if (c.checked) {
        std::FILE* f = std::fopen(out_path.c_str(), "r");
        char line[512];
        while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr)
            last = line;
        if (f != nullptr)
            std::fclose(f);
        if (!last.empty() && last.back() == '\n')
            last.pop_back();
    }
    if (c.status < 0) {
        c.status = code;
        c.last_line = last;
    } else if (code != c.status || last != c.last_line) {
        c.consistent = false;
    }
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5 || (argc - 3) % 2 != 0) {
        std::fprintf(stderr, "usage: bench_run ROUNDS WARMUP NAME COMMAND [NAME COMMAND]...\n");
        return 2;
    }
    int rounds = std::atoi(argv[1]);
    int warmup = std::atoi(argv[2]);
    std::vector<Command> commands;
    for (int i = 3; i + 1 < argc; i += 2) {
        Command c;
        c.name = argv[i];
        std::string text = argv[i + 1];
        if (!text.empty() && text[0] == '@') {
            c.checked = true;
            text.erase(0, 1);
        }
        size_t at = 0;
        while (at < text.size()) {
            size_t space = text.find(' ', at);
            if (space == std::string::npos)
                space = text.size();
            if (space > at)
                c.words.push_back(text.substr(at, space - at));
            at = space + 1;
        }
        commands.push_back(c);
    }
    for (int r = 0; r < warmup; r++)
        for (Command& c : commands)
            run_once(c, false);
    for (int r = 0; r < rounds; r++)
        for (Command& c : commands)
            run_once(c, true);

    std::printf("  %-14s %10s %10s %10s %9s   %s\n", "command", "median ms", "min ms", "cpu ms",
                "peak KiB", "ratio to first (median of per-round ratios)");
    const Command& first = commands[0];
    for (const Command& c : commands) {
        std::vector<double> ratios;
        for (size_t r = 0; r < c.wall_ms.size(); r++)
            ratios.push_back(first.wall_ms[r] / c.wall_ms[r]);
        std::printf("  %-14s %10.2f %10.2f %10.2f %9ld   %s/%s = %.3f  (%s/%s = %.2f)\n",
                    c.name.c_str(), median(c.wall_ms),
                    *std::min_element(c.wall_ms.begin(), c.wall_ms.end()), median(c.cpu_ms),
                    c.peak_kb, first.name.c_str(), c.name.c_str(), median(ratios), c.name.c_str(),
                    first.name.c_str(), 1 / median(ratios));
    }
    int bad = 0;
    for (const Command& c : commands) {
        if (!c.checked)
            continue;
        std::printf("  %s: exit %d, \"%s\"%s\n", c.name.c_str(), c.status, c.last_line.c_str(),
                    c.consistent ? "" : "  (NOT THE SAME IN EVERY RUN)");
        bad |= !c.consistent;
    }
    // Copies made for the runs are not kept.
    for (const Command& c : commands) {
        for (const std::string& copy : c.copied) {
            unlink(copy.c_str());
            if (c.checked)
                unlink((copy + ".out").c_str());
        }
    }
    return bad;
}
