/*
 * A minimal host in plain C that ends its process while the driver runs, the
 * ways real hosts do: exit() inside the callback, exit() on another thread,
 * exit() on the main thread without SN_Uninitialize, or dlclose without it.
 *
 *   exit_host LIBRARY MODE [MS]
 *
 * MODE: callback  exit(0) inside the first callback
 *       thread    exit(0) on a thread of its own after MS milliseconds
 *       main      exit(0) on the main thread after MS milliseconds
 *       unload    dlclose after MS milliseconds, then return 0
 * The test checks the exit status and how long the end took; "ending" is
 * printed just before the process starts to end.
 */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "SensorNetwork_API.h"

static long g_delayMs = 0;

static void Ending(void) {
    printf("ending\n");
    fflush(stdout);
}

static void SleepMs(long ms) {
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&t, NULL);
}

static SN_CODE ExitInCallback(const int cmdId, const void *data, const int size, void *user, void *a, void *b,
                              void *c) {
    (void)cmdId, (void)data, (void)size, (void)user, (void)a, (void)b, (void)c;
    Ending();
    exit(0);
}

static SN_CODE Ignore(const int cmdId, const void *data, const int size, void *user, void *a, void *b,
                      void *c) {
    (void)cmdId, (void)data, (void)size, (void)user, (void)a, (void)b, (void)c;
    return SN_OK;
}

static void *ExitLater(void *arg) {
    (void)arg;
    SleepMs(g_delayMs);
    Ending();
    exit(0);
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: exit_host LIBRARY callback|thread|main|unload [MS]\n");
        return 2;
    }
    const char *mode = argv[2];
    g_delayMs = argc > 3 ? atol(argv[3]) : 0;
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    SN_CODE (*init)(void *) = (SN_CODE(*)(void *))dlsym(lib, "SN_Initialize");
    void (*setCbf)(UpdateSNDataCbf) = (void (*)(UpdateSNDataCbf))dlsym(lib, "SN_SetUpdateDataCbf");
    if (init == NULL || setCbf == NULL) {
        fprintf(stderr, "missing symbols\n");
        return 2;
    }
    init(NULL);
    setCbf(strcmp(mode, "callback") == 0 ? ExitInCallback : Ignore);
    printf("started\n");
    fflush(stdout);
    if (strcmp(mode, "callback") == 0) {
        for (;;) {
            SleepMs(1000);
        }
    }
    if (strcmp(mode, "thread") == 0) {
        pthread_t t;
        pthread_create(&t, NULL, ExitLater, NULL);
        for (;;) {
            SleepMs(1000);
        }
    }
    SleepMs(g_delayMs);
    Ending();
    if (strcmp(mode, "unload") == 0) {
        dlclose(lib);
        printf("unloaded\n");
        return 0;
    }
    exit(0);
}
