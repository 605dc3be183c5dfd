// The Linux layer: error texts, the immediate exit, the tracer test, the
// memlock limit and the process figures.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/os.h"

TEST(Os, ErrorTexts) {
    EXPECT_STREQ(os_error_text(ENOENT), "No such file or directory");
    EXPECT_STREQ(os_error_text(EADDRINUSE), "Address already in use");
    EXPECT_EQ(os_error_text(4000), nullptr);
    EXPECT_EQ(os_error_text(0xffffffffu), nullptr);
}

// Runs body in a child process with stdout and stderr on one pipe; returns
// the child's wait status and what it printed.
template <class F> static int in_child(F body, std::string &printed) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        body();
        _exit(99);
    }
    close(fds[1]);
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        printed.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(Os, ExitFlushesBothStreamsAndSkipsExitHandlers) {
    std::string printed;
    int status = in_child(
        [] {
            atexit([] { fputs("exit handler ran", stdout); });
            // Nothing reaches the pipe unless flushed. Buffers of our own: without
            // one, a stream already used keeps the buffer it had, which for
            // stderr is a single byte.
            static char out[1 << 16], err[1 << 16];
            setvbuf(stdout, out, _IOFBF, sizeof out);
            setvbuf(stderr, err, _IOFBF, sizeof err);
            fputs("out ", stdout);
            fputs("err", stderr);
            os_exit(3);
        },
        printed);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(printed, "out err");
}

TEST(Os, DebuggerMeansATracer) {
    EXPECT_FALSE(os_debugger_present());
    std::string printed;
    int status = in_child(
        [] {
            if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(77);
            _exit(os_debugger_present() ? 0 : 1);
        },
        printed);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "ptrace is not permitted here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Os, MemlockSoftLimitIsRaisedUpToTheHardOne) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &saved), 0);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < (1u << 20))
        GTEST_SKIP() << "hard memlock limit below 1 MiB";
    rlimit low = saved;
    low.rlim_cur = 64 << 10;
    ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &low), 0);

    os_raise_memlock(1 << 20);
    rlimit now{};
    getrlimit(RLIMIT_MEMLOCK, &now);
    EXPECT_EQ(now.rlim_cur, rlim_t(1 << 20));
    os_raise_memlock(4096); // never lowers
    getrlimit(RLIMIT_MEMLOCK, &now);
    EXPECT_EQ(now.rlim_cur, rlim_t(1 << 20));
    if (saved.rlim_max != RLIM_INFINITY) {
        os_raise_memlock(uint64_t(saved.rlim_max) + 1);
        getrlimit(RLIMIT_MEMLOCK, &now);
        EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    }
    setrlimit(RLIMIT_MEMLOCK, &saved);
}

// A scrape a few milliseconds after another must show the CPU time spent
// between them: the figure is finer than the clock ticks of /proc.
TEST(Os, ProcessCpuTimeShowsMilliseconds) {
    os_process_figures_t before, after;
    ASSERT_TRUE(os_process_figures(before));
    timespec start{}, now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    do {
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    } while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < 3000000);
    ASSERT_TRUE(os_process_figures(after));
    EXPECT_GE(after.cpu_seconds - before.cpu_seconds, 0.0029);
    EXPECT_LT(after.cpu_seconds - before.cpu_seconds, 1.0);
}
