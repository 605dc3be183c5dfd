/*
 * Implements the Linux side of the system layer: error texts, process exit and priority, and
 * figures read from /proc and sysconf. The tracer check and the huge-page size each scan one /proc
 * text file line by line for a single field.
 */
#include "platform/os.h"

#include <cstring>

const char *os_error_text(uint32_t code) {
    // strerror invents "Unknown error N" for codes it does not know; the
    // description table tells the two apart.
    if (code > 0x7fffffffu) return nullptr;
    return strerrordesc_np(static_cast<int>(code));
}

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

void os_exit(int code) {
    fflush(stdout);
    fflush(stderr);
    _exit(code);
}

// A negative nice value needs privilege, so a failure is expected and ignored.
void os_raise_priority() { (void)setpriority(PRIO_PROCESS, 0, -10); }

bool os_debugger_present() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("TracerPid:", 0) == 0) return std::stoi(line.substr(10)) != 0;
    return false;
}

uint32_t os_large_page_size() {
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line))
        if (line.rfind("Hugepagesize:", 0) == 0) return uint32_t(std::stoul(line.substr(13))) * 1024;
    return 0;
}

uint32_t os_page_size() { return uint32_t(sysconf(_SC_PAGESIZE)); }
