#include "platform/Host.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace reflash {

std::string HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "unknown";
    return name;
}

void RingTerminalBell() {
    if (isatty(STDOUT_FILENO) == 1) {
        std::fputs("\a", stdout);
        std::fflush(stdout);
        return;
    }
    const int terminal = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0)
        return;
    const ssize_t written = write(terminal, "\a", 1);
    (void)written; // a bell that cannot ring is no failure of the station
    close(terminal);
}

} // namespace reflash
