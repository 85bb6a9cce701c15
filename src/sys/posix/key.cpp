// The keyboard is the controlling terminal, never standard input, so that a
// redirected input cannot answer the volume prompt. While the prompt waits
// the terminal is in raw mode (a keystroke arrives without Enter, Ctrl-C and
// Ctrl-Z arrive as bytes); it is put back on every way out, signals included.
// A hangup during the wait ends it as a missing terminal would. The wait can
// be suspended (Ctrl-Z, or a stop signal) and resumed like any job.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <cstring>
#include <termios.h>
#include <unistd.h>

#include "sys/dos.h"

namespace {

constexpr int NOT_OPENED = -2;
constexpr int NO_TERMINAL = -1;
// How long one call waits for a key before answering 0.
constexpr int KEY_WAIT_MS = 250;
// The bytes of one escape sequence (an arrow or function key) arrive together;
// this is how long to wait for the next byte before taking it as complete.
constexpr int SEQUENCE_GAP_MS = 30;
constexpr int MAX_SEQUENCE = 16;
constexpr unsigned char BYTE_CTRL_C = 0x03;
constexpr unsigned char BYTE_CTRL_Z = 0x1A;

int tty_fd = NOT_OPENED;
termios saved_mode;
volatile sig_atomic_t raw_active = 0;
// Set by a hangup signal during the wait: the terminal is as good as gone.
volatile sig_atomic_t hung_up = 0;
// Counts the times the process was continued during the wait, so that the
// wait can tell whether it was really suspended, and show the prompt again.
volatile sig_atomic_t continues = 0;
bool signals_caught = false;

// The prompt of the current wait, and the value of continues when it was
// last shown. A stop that comes after the prompt was printed but before the
// host was given it counts: the count is taken at the end of a wait.
// prompt_new: the terminal has not been shown this prompt yet.
char* prompt_text = nullptr;
sig_atomic_t prompt_shown_at = 0;
bool prompt_new = false;

// Every signal that ends the process by default: the terminal must be given
// back before the process dies of it. SIGHUP is among them but ends only
// the wait.
constexpr int ENDING_SIGNALS[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV,
    SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};
// The signals that stop the process by default. They are taken so that the
// terminal is given back while the process is stopped.
constexpr int STOP_SIGNALS[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// Indexed by signal number: what the signal did before the wait, and
// whether the wait took it over.
struct sigaction saved_actions[NSIG];
bool taken[NSIG];

void restore_mode()
{
    if (raw_active) {
        tcsetattr(tty_fd, TCSANOW, &saved_mode);
        raw_active = 0;
    }
}

void set_action(int sig, void (*handler)(int))
{
    struct sigaction act {};
    act.sa_handler = handler;
    // Whatever else comes while the terminal is being given back waits until
    // it has been: one handler at a time. SIGCONT only counts, so it may
    // come in the middle of a stop.
    sigemptyset(&act.sa_mask);
    if (sig != SIGCONT) {
        for (int s : ENDING_SIGNALS)
            sigaddset(&act.sa_mask, s);
        for (int s : STOP_SIGNALS)
            sigaddset(&act.sa_mask, s);
    }
    act.sa_flags = SA_RESTART;
    sigaction(sig, &act, nullptr);
}

void on_ending_signal(int sig)
{
    // Everything here is async-signal-safe: tcsetattr, signal, raise.
    int saved_errno = errno;
    restore_mode();
    if (sig == SIGHUP) {
        // The terminal hung up. The wait ends through the driver, which says
        // why the run stops, as it does when there is no terminal at all.
        hung_up = 1;
        errno = saved_errno;
        return;
    }
    // Die of the same signal as we would have: it is blocked until this
    // handler returns, and then finds the default action.
    signal(sig, SIG_DFL);
    raise(sig);
}

void on_stop_signal(int sig)
{
    int saved_errno = errno;
    restore_mode();
    // Stop as the default action would. Where nobody does job control (an
    // orphaned process group) the kernel drops the signal and this returns
    // at once; the wait then takes the terminal again.
    signal(sig, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, sig);
    raise(sig);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    // Continued: the wait itself makes the terminal raw again and shows the
    // prompt again, outside this handler.
    set_action(sig, on_stop_signal);
    errno = saved_errno;
}

void on_continue(int)
{
    continues = continues + 1;
}

void take_signal(int sig, void (*handler)(int))
{
    sigaction(sig, nullptr, &saved_actions[sig]);
    // A signal the user chose to ignore (nohup, for one) stays ignored:
    // a hangup then ends the wait through the terminal instead.
    if (saved_actions[sig].sa_handler == SIG_IGN)
        return;
    set_action(sig, handler);
    taken[sig] = true;
}

void catch_signals()
{
    if (signals_caught)
        return;
    for (int sig : ENDING_SIGNALS)
        take_signal(sig, on_ending_signal);
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
        take_signal(sig, on_ending_signal);
#endif
    for (int sig : STOP_SIGNALS)
        take_signal(sig, on_stop_signal);
    take_signal(SIGCONT, on_continue);
    signals_caught = true;
}

void release_signals()
{
    if (!signals_caught)
        return;
    for (int sig = 1; sig < NSIG; sig++) {
        if (taken[sig])
            sigaction(sig, &saved_actions[sig], nullptr);
        taken[sig] = false;
    }
    signals_caught = false;
}

void open_terminal()
{
    if (tty_fd != NOT_OPENED)
        return;
    tty_fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty_fd < 0) {
        tty_fd = NO_TERMINAL;
        return;
    }
    std::atexit(keyboard_release);
}

void lose_terminal()
{
    keyboard_release();
    close(tty_fd);
    tty_fd = NO_TERMINAL;
}

// Only a process of the terminal's foreground process group may change the
// terminal's modes or drop its input; the kernel lets one in the background
// do so too while SIGTTOU is ignored or blocked, and the foreground's
// terminal would be taken from under it. A run in the background (started
// with &, or continued with bg) stops instead, as any job that reads its
// terminal does: SIGTTOU to its process group, with the default action,
// until it is brought to the foreground. False where it cannot be stopped:
// SIGTTOU ignored or blocked, or its process group orphaned (its parent has
// gone, and the kernel drops the signal); it then has no keyboard.
bool in_the_foreground()
{
    for (;;) {
        pid_t foreground = tcgetpgrp(tty_fd);
        if (foreground == getpgrp())
            return true;
        sigset_t mask;
        sigprocmask(SIG_BLOCK, nullptr, &mask);
        if (foreground == -1 || !taken[SIGTTOU] || sigismember(&mask, SIGTTOU))
            return false;
        sig_atomic_t before = continues;
        kill(0, SIGTTOU);
        if (continues == before)
            return false;
    }
}

int enter_raw_mode()
{
    catch_signals();
    // A stop or a hangup coming between taking the mode and making the
    // terminal raw would give back a mode the terminal is not in: they wait
    // until both are done. Signals that end the process need not.
    sigset_t returning, before;
    sigemptyset(&returning);
    for (int sig : STOP_SIGNALS)
        sigaddset(&returning, sig);
    sigaddset(&returning, SIGHUP);
    sigaddset(&returning, SIGCONT);
    for (;;) {
        if (!in_the_foreground()) {
            release_signals();
            return 0;
        }
        sigprocmask(SIG_BLOCK, &returning, &before);
        // With SIGTTOU held, nothing would stop a move to the background made
        // since the test above: it is looked for again.
        if (tcgetpgrp(tty_fd) == getpgrp())
            break;
        sigprocmask(SIG_SETMASK, &before, nullptr);
    }
    // Taken afresh at each prompt: the user may have changed the mode
    // between two volumes, and that is the mode to give back.
    int ok = tcgetattr(tty_fd, &saved_mode) == 0;
    if (ok) {
        termios raw = saved_mode;
        raw.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
        raw.c_iflag &= ~(IXON | ICRNL | INLCR | IGNCR | BRKINT | ISTRIP);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        raw_active = 1;
        // TCSAFLUSH drops keys typed before the prompt: the user must see the
        // prompt, mount the next volume, and only then answer.
        ok = tcsetattr(tty_fd, TCSAFLUSH, &raw) == 0;
        if (!ok)
            raw_active = 0;
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (!ok)
        release_signals();
    return ok;
}

void write_to_terminal(const char* text)
{
    size_t size = std::strlen(text);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(tty_fd, text + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // a terminal that takes no output can still give a key
        done += static_cast<size_t>(n);
    }
}

// Standard output is the keyboard's terminal when it is the controlling
// terminal of this session. (The device number of the /dev/tty descriptor
// names /dev/tty itself, not the terminal behind it, so it cannot tell.)
bool output_is_the_terminal()
{
    pid_t session = tcgetsid(tty_fd);
    return session != -1 && tcgetsid(STDOUT_FILENO) == session;
}

// Once the terminal is the run's and the prompt known: it is shown there
// when standard output goes elsewhere (the first time), and again after the
// run was stopped, whose prompt the shell's lines have pushed away.
void show_prompt()
{
    if (prompt_text == nullptr)
        return;
    bool first = prompt_new && !output_is_the_terminal();
    if (first || continues != prompt_shown_at)
        write_to_terminal(prompt_text);
    prompt_new = false;
    prompt_shown_at = continues;
}

// Waits up to ms for a byte; 1 and the byte, 0 when none came, -1 when the
// terminal is gone.
int next_byte(int ms, unsigned char* byte)
{
    pollfd p{tty_fd, POLLIN, 0};
    int r = poll(&p, 1, ms);
    if (r < 0)
        return errno == EINTR && !hung_up ? 0 : -1;
    if (r == 0)
        return 0;
    if ((p.revents & POLLIN) == 0)
        return -1;
    ssize_t n = read(tty_fd, byte, 1);
    if (n == 1)
        return 1;
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return 0;
    return -1;
}

// Ctrl-Z suspends the run as the terminal would have done with raw mode off:
// SIGTSTP to the whole job. 1 when the process was stopped and continued; 0
// where the stop was dropped (no job control), and Ctrl-Z is then a key.
int suspend_job()
{
    sig_atomic_t before = continues;
    kill(0, SIGTSTP);
    return continues != before;
}

void forget_prompt()
{
    std::free(prompt_text);
    prompt_text = nullptr;
}

// Takes the terminal for the wait: raw mode, keys typed before dropped. A
// run in the background takes it only when may_stop, since it is stopped
// first until it is in the foreground; otherwise it is left for later.
void take_terminal(bool may_stop)
{
    open_terminal();
    if (hung_up && tty_fd >= 0)
        lose_terminal();
    if (tty_fd < 0 || raw_active)
        return;
    if (!may_stop && tcgetpgrp(tty_fd) != getpgrp())
        return;
    if (enter_raw_mode())
        show_prompt();
    else
        lose_terminal();
}

}  // namespace

// Raw mode is entered here, before the prompt is printed, so that a key
// pressed the moment the prompt shows is never taken for type-ahead. A run
// in the background is left alone until read_key, when its prompt is out.
void keyboard_ready()
{
    take_terminal(false);
}

int keyboard_available()
{
    return tty_fd >= 0;
}

void keyboard_release()
{
    forget_prompt();
    prompt_shown_at = continues;
    if (tty_fd < 0)
        return;
    restore_mode();
    release_signals();
}

void keyboard_prompt(const char* text)
{
    forget_prompt();
    // Kept to be shown once the terminal is ready, and again after a
    // suspension; without memory for it, standard output still has it.
    prompt_text = strdup(text);
    prompt_new = true;
    if (raw_active)
        show_prompt();
}

uint16_t read_key()
{
    // Taken again after a suspension; taken at last by a run in the
    // background, which stops here, its prompt out, until it may.
    take_terminal(true);
    if (!keyboard_available())
        return 0;
    unsigned char first = 0;
    int got = next_byte(KEY_WAIT_MS, &first);
    if (got < 0) {
        lose_terminal();
        return 0;
    }
    if (got == 0)
        return 0;
    if (first == BYTE_CTRL_Z && suspend_job())
        return 0;
    uint16_t key;
    if (first == BYTE_CTRL_C) {
        key = KEY_CTRL_C;
    } else if (first == 0x1B || first >= 0x80) {
        // An escape sequence or a multi-byte character is one keystroke:
        // swallow the rest of it so it cannot answer a later prompt.
        unsigned char last = first;
        unsigned char more;
        for (int i = 0; i < MAX_SEQUENCE && next_byte(SEQUENCE_GAP_MS, &more) == 1; i++)
            last = more;
        key = static_cast<uint16_t>(0xE000 | last);
    } else {
        key = static_cast<uint16_t>(0x0100 | first);
    }
    keyboard_release();
    return key;
}
