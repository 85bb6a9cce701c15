// The keyboard is the controlling terminal, never standard input, so that a
// redirected input cannot answer the volume prompt. While the prompt waits
// the terminal is in raw mode (a keystroke arrives without Enter, Ctrl-C
// arrives as a byte); it is put back on every way out, signals included. A
// hangup during the wait ends it as a missing terminal would.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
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

int tty_fd = NOT_OPENED;
termios saved_mode;
volatile sig_atomic_t raw_active = 0;
// Set by a hangup signal during the wait: the terminal is as good as gone.
volatile sig_atomic_t hung_up = 0;
bool signals_caught = false;

constexpr int CAUGHT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction saved_actions[sizeof CAUGHT_SIGNALS / sizeof CAUGHT_SIGNALS[0]];

void restore_mode()
{
    if (raw_active) {
        tcsetattr(tty_fd, TCSANOW, &saved_mode);
        raw_active = 0;
    }
}

void on_signal(int sig)
{
    // tcsetattr is async-signal-safe.
    restore_mode();
    if (sig == SIGHUP) {
        // The terminal hung up. The wait ends through the driver, which says
        // why the run stops, as it does when there is no terminal at all.
        hung_up = 1;
        return;
    }
    // Die of the same signal as we would have.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

void catch_signals()
{
    struct sigaction act {};
    act.sa_handler = on_signal;
    // One restore is enough: a second signal waits until the first has
    // put the terminal back and the process is on its way out.
    sigemptyset(&act.sa_mask);
    for (int sig : CAUGHT_SIGNALS)
        sigaddset(&act.sa_mask, sig);
    for (size_t i = 0; i < sizeof CAUGHT_SIGNALS / sizeof CAUGHT_SIGNALS[0]; i++) {
        sigaction(CAUGHT_SIGNALS[i], nullptr, &saved_actions[i]);
        // A signal the user chose to ignore (nohup, for one) stays ignored:
        // a hangup then ends the wait through the terminal instead.
        if (saved_actions[i].sa_handler != SIG_IGN)
            sigaction(CAUGHT_SIGNALS[i], &act, nullptr);
    }
    signals_caught = true;
}

void release_signals()
{
    if (!signals_caught)
        return;
    for (size_t i = 0; i < sizeof CAUGHT_SIGNALS / sizeof CAUGHT_SIGNALS[0]; i++)
        sigaction(CAUGHT_SIGNALS[i], &saved_actions[i], nullptr);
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

int enter_raw_mode()
{
    // Taken afresh at each prompt: the user may have changed the mode
    // between two volumes, and that is the mode to give back.
    if (tcgetattr(tty_fd, &saved_mode) != 0)
        return 0;
    termios raw = saved_mode;
    raw.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~(IXON | ICRNL | INLCR | IGNCR | BRKINT | ISTRIP);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    catch_signals();
    raw_active = 1;
    // TCSAFLUSH drops keys typed before the prompt: the user must see the
    // prompt, mount the next volume, and only then answer.
    if (tcsetattr(tty_fd, TCSAFLUSH, &raw) != 0) {
        raw_active = 0;
        release_signals();
        return 0;
    }
    return 1;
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

}  // namespace

int keyboard_available()
{
    open_terminal();
    if (hung_up && tty_fd >= 0)
        lose_terminal();
    // Raw mode is entered here, before the prompt is printed, so that a key
    // pressed the moment the prompt shows is never taken for type-ahead.
    if (tty_fd >= 0 && !raw_active && !enter_raw_mode())
        lose_terminal();
    return tty_fd >= 0;
}

void keyboard_release()
{
    if (tty_fd < 0)
        return;
    restore_mode();
    release_signals();
}

uint16_t read_key()
{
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
    uint16_t key;
    if (first == 0x03) {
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
