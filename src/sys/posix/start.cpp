// What the process needs from the system before the run begins.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "sys/host.h"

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
