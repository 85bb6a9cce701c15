// What the process needs from the system before the run begins, and the
// holding of the signals that would end it in the middle of a repair.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

#include "sys/host.h"

namespace {

bool holding = false;
sigset_t mask_before_hold;

}  // namespace

int host_ready_std_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open takes the lowest free number, and the lower ones are open by now.
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd != fd) {
            if (null_fd >= 0)
                close(null_fd);
            return 0;
        }
    }
    return 1;
}

void host_hold_endings()
{
    if (holding)
        return;
    // Every signal that can be held, save the faults: those come from the
    // process's own code, and blocking them would only hide a crash.
    sigset_t all;
    sigfillset(&all);
    for (int fault : {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS})
        sigdelset(&all, fault);
    sigprocmask(SIG_BLOCK, &all, &mask_before_hold);
    holding = true;
}

void host_release_endings()
{
    if (!holding)
        return;
    holding = false;
    // A signal that came meanwhile acts here, with its own action: the
    // status is the one it would have given at once.
    sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
}
