// Preloaded into a relay process by the end-to-end tests. When the process
// exits normally, after main has returned and its teardown has run, it writes
// "<sockets> <threads> <threads at load>" to the file named by
// RELAYHUB_EXIT_PROBE: the sockets and threads the process still holds, the
// threads counted once the exiting ones are gone or after two seconds.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

static int count(const char *dir, bool sockets_only) {
    DIR *d = opendir(dir);
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (sockets_only) {
            char link[16] = {};
            if (readlinkat(dirfd(d), e->d_name, link, sizeof link - 1) < 7 ||
                strncmp(link, "socket:", 7) != 0)
                continue;
        }
        ++n;
    }
    closedir(d);
    return n;
}

static int threads_at_load;

static void *nothing(void *) {
    return nullptr;
}

__attribute__((constructor)) static void at_load() {
    // A sanitizer runtime starts a helper thread with the first thread the
    // process creates; one thread started and joined here lets it into the count.
    pthread_t t;
    if (pthread_create(&t, nullptr, nothing, nullptr) == 0) pthread_join(t, nullptr);
    threads_at_load = count("/proc/self/task", false);
}

__attribute__((destructor)) static void at_exit() {
    const char *name = getenv("RELAYHUB_EXIT_PROBE");
    if (name == nullptr) return;
    const int sockets = count("/proc/self/fd", true);
    int threads = count("/proc/self/task", false);
    for (int i = 0; i < 200 && threads > threads_at_load; ++i) {
        usleep(10000);
        threads = count("/proc/self/task", false);
    }
    if (FILE *f = fopen(name, "w")) {
        fprintf(f, "%d %d %d\n", sockets, threads, threads_at_load);
        fclose(f);
    }
}
