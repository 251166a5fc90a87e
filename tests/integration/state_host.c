/*
 * A minimal host in plain C that puts the driver in the states real hosts
 * create around a slow callback, fork and the host's own random numbers.
 *
 *   state_host LIBRARY MODE [HUB]
 *
 * The callback sleeps 5 s in the first hub registration (event 2000) it
 * receives and prints "callback entered" and "callback returned" around it.
 * MODE:
 *   unload    while that callback sleeps: SN_Uninitialize, then dlclose; the
 *             process goes on 2 s after the callback returned, then returns 0
 *   reinit    while it sleeps: SN_Uninitialize, then SN_Initialize and
 *             SN_SetUpdateDataCbf; waits 12 s for the new session, then stops
 *   status    while it sleeps: another thread calls vozUzozOra_GetStatus in a loop
 *   fork      after the start: fork(); the child calls exit(0)
 *   forkstop  while it sleeps: a thread calls SN_Uninitialize; meanwhile fork(),
 *             and the child calls exit(0)
 *   forkstart CONFIG MOMENT: forks at MOMENT, and the child starts the driver
 *             itself with the configuration file CONFIG (VOZUZOZORA_CONFIG),
 *             waits for its session to connect, prints its thread count and
 *             status ("child threads N", "child status TEXT", or "child not
 *             connected TEXT"), stops it and exits. It forks after a line on
 *             its standard input, at MOMENT: "connected" (once
 *             the parent's session is connected), "reconnecting" (once its
 *             broker is gone) or "stopping" (while the callback sleeps, a thread
 *             is inside SN_Uninitialize, whose session thread has ended). The
 *             parent then waits for the child and prints its status
 *             ("parent status TEXT")
 *   exitset   threads wait in SN_SetData on HUB (a device that never answers)
 *             and call the status in a loop; the main thread calls exit(0)
 *   rand      srand(1) and draws before the load, starts, connects, stops,
 *             starts and stops again, unloads and draws again
 * Times are printed as "NAME SECONDS" lines for the test to read.
 */
#define _GNU_SOURCE /* pthread_setattr_default_np */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "SensorNetwork_API.h"
#include "vozUzozOra_Status.h"

static SN_Initialize_Fn g_init;
static SN_Uninitialize_Fn g_uninit;
static SN_SetUpdateDataCbf_Fn g_setCbf;
static SN_SetData_Fn g_setData;
static vozUzozOra_GetStatus_Fn g_status;

/* Flags between the callback's thread and the host's, read and written atomically. */
static int g_entered = 0;
static int g_returned = 0;
static int g_stopPolling = 0;
#define LOAD(flag) __atomic_load_n(&(flag), __ATOMIC_SEQ_CST)
#define STORE(flag, value) __atomic_store_n(&(flag), (value), __ATOMIC_SEQ_CST)
static const char *g_hub = "";
static int g_slow = 1; /* the first registration's callback sleeps 5 s */

static double Now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void SleepMs(long ms) {
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&t, NULL);
}

static void Say(const char *line) {
    printf("%s\n", line);
    fflush(stdout);
}

static void Figure(const char *name, double seconds) {
    printf("%s %.3f\n", name, seconds);
    fflush(stdout);
}

static SN_CODE OnReport(const int cmdId, const void *data, const int size, void *user, void *a, void *b,
                        void *c) {
    (void)data, (void)size, (void)user, (void)a, (void)b, (void)c;
    if (cmdId == SN_SenHub_Register && !LOAD(g_entered)) {
        STORE(g_entered, 1);
        Say("callback entered");
        SleepMs(g_slow ? 5000 : 0);
        STORE(g_returned, 1);
        Say("callback returned");
    }
    return SN_OK;
}

static void WaitForCallback(void) {
    while (!LOAD(g_entered)) {
        SleepMs(10);
    }
}

static void *Uninit(void *arg) {
    (void)arg;
    g_uninit(NULL);
    return NULL;
}

static void *PollStatus(void *arg) {
    double *worst = arg;
    char buf[4096];
    while (!LOAD(g_stopPolling)) {
        const double start = Now();
        g_status(buf, sizeof buf);
        const double took = Now() - start;
        if (took > *worst) {
            *worst = took;
        }
        SleepMs(5);
    }
    return NULL;
}

static void *SetOnHub(void *arg) {
    (void)arg;
    static char type[] = "Info";
    char in[64] = "{\"n\":\"Name\",\"sv\":\"renamed\"}";
    int outSize = 256;
    char *out = calloc(1, (size_t)outSize); /* the driver may realloc it */
    InBaseData inItem = {type, (int)sizeof type, in, (int)strlen(in), NULL};
    OutBaseData outItem = {type, (int)sizeof type, out, &outSize, NULL};
    InDataClass inClass = {1, &inItem, NULL};
    OutDataClass outClass = {1, &outItem, NULL};
    InSenData inData;
    OutSenData outData;
    memset(&inData, 0, sizeof inData);
    memset(&outData, 0, sizeof outData);
    snprintf(inData.sUID, sizeof inData.sUID, "%s", g_hub);
    inData.inDataClass = inClass;
    outData.outDataClass = outClass;
    for (;;) {
        g_setData(SN_SenHub_Set, &inData, &outData);
    }
    return NULL; /* not reached: the process exits while this waits */
}

/* Forks; the child calls exit(0). Prints how long the child took to end, and its status. */
static void ForkAndExitInTheChild(void) {
    const double start = Now();
    const pid_t child = fork();
    if (child == 0) {
        exit(0);
    }
    int status = -1;
    waitpid(child, &status, 0);
    Figure("child exit", Now() - start);
    printf("child status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    fflush(stdout);
}

static int StatusSays(const char *text) {
    char buf[4096];
    g_status(buf, sizeof buf);
    return strstr(buf, text) != NULL;
}

static int WaitForStatus(const char *text, long ms) {
    for (long waited = 0; waited < ms; waited += 50) {
        if (StatusSays(text)) {
            return 1;
        }
        SleepMs(50);
    }
    return 0;
}

static SN_CODE OnChildReport(const int cmdId, const void *data, const int size, void *user, void *a, void *b,
                             void *c) {
    (void)cmdId, (void)data, (void)size, (void)user, (void)a, (void)b, (void)c;
    return SN_OK;
}

/* The threads of this process, from /proc; -1 when it cannot be read. */
static int ThreadCount(void) {
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    int n = -1;
    if (f == NULL) {
        return -1;
    }
    while (fgets(line, sizeof line, f) != NULL) {
        if (strncmp(line, "Threads:", 8) == 0) {
            n = atoi(line + 8);
        }
    }
    fclose(f);
    return n;
}

static void PrintStatus(const char *who) {
    char buf[4096];
    g_status(buf, sizeof buf);
    printf("%s %s\n", who, buf);
    fflush(stdout);
}

/*
 * The thread checker keeps the parent's threads as running in a forked child:
 * a thread of the child that gets a stack one of them left (and with it that
 * thread's ID) stops it. Under the checker the child's threads get new stacks:
 * larger than any that were left.
 */
static void NewStacksUnderTheThreadChecker(void) {
#if defined(__SANITIZE_THREAD__)
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_default_np(&attr) == 0) {
        if (pthread_attr_getstacksize(&attr, &size) == 0 && pthread_attr_setstacksize(&attr, 2 * size) == 0) {
            pthread_setattr_default_np(&attr);
        }
        pthread_attr_destroy(&attr);
    }
#endif
}

/* The child of forkstart: a session of its own, from its own configuration file. */
static void RunForkedChild(const char *config) {
    alarm(60); /* a child stuck in a driver call ends all the same */
    NewStacksUnderTheThreadChecker();
    setenv("VOZUZOZORA_CONFIG", config, 1);
    Say("child init");
    g_init(NULL);
    g_setCbf(OnChildReport);
    Say("child init returned");
    const int connected = WaitForStatus("\"state\":\"connected\"", 20000);
    printf("child threads %d\n", ThreadCount());
    fflush(stdout);
    PrintStatus(connected ? "child status" : "child not connected");
    g_uninit(NULL);
    Say("child stopped");
    exit(0);
}

static int ForkStart(void *lib, const char *config, const char *moment) {
    pthread_t stopper;
    int stopping = strcmp(moment, "stopping") == 0;
    char go[16];
    if (fgets(go, sizeof go, stdin) == NULL) { /* the test's line: it has looked at the broker */
        return 2;
    }
    if (stopping) {
        WaitForCallback();
        pthread_create(&stopper, NULL, Uninit, NULL);
        /* The session thread has ended; the stop still waits for the callback. */
        if (!WaitForStatus("\"state\":\"stopped\"", 2000)) {
            Say("no stop under way");
        }
    } else if (strcmp(moment, "connected") == 0 || strcmp(moment, "reconnecting") == 0) {
        char state[64];
        snprintf(state, sizeof state, "\"state\":\"%s\"", moment);
        if (!WaitForStatus(state, 20000)) {
            Say("moment not reached");
        }
    } else {
        fprintf(stderr, "unknown moment %s\n", moment);
        return 2;
    }
    fflush(stdout); /* the driver's lines once, not again from the child's copy of the buffer */
    const pid_t child = fork();
    if (child == 0) {
        RunForkedChild(config);
    }
    int status = -1;
    waitpid(child, &status, 0);
    printf("child exit %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    fflush(stdout);
    if (stopping) {
        pthread_join(stopper, NULL);
        while (!LOAD(g_returned)) {
            SleepMs(10);
        }
    } else {
        WaitForStatus("\"state\":\"connected\"", 20000);
        PrintStatus("parent status");
        g_uninit(NULL);
        dlclose(lib);
    }
    Say("done");
    return 0;
}

static int RandTest(const char *path) {
    int before[5], after[5], fresh[10];
    srand(1);
    for (int i = 0; i < 5; ++i) {
        before[i] = rand();
    }
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        return 2;
    }
    *(void **)&g_init = dlsym(lib, "SN_Initialize");
    *(void **)&g_uninit = dlsym(lib, "SN_Uninitialize");
    *(void **)&g_setCbf = dlsym(lib, "SN_SetUpdateDataCbf");
    *(void **)&g_status = dlsym(lib, "vozUzozOra_GetStatus");
    for (int round = 0; round < 2; ++round) {
        g_init(NULL);
        g_setCbf(OnReport);
        if (!WaitForStatus("\"state\":\"connected\"", 10000)) {
            Say("not connected");
        }
        g_uninit(NULL);
    }
    dlclose(lib);
    for (int i = 0; i < 5; ++i) {
        after[i] = rand();
    }
    srand(1);
    for (int i = 0; i < 10; ++i) {
        fresh[i] = rand();
    }
    const int kept = memcmp(before, fresh, sizeof before) == 0 && memcmp(after, fresh + 5, sizeof after) == 0;
    Say(kept ? "rand kept" : "rand changed");
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: state_host LIBRARY unload|reinit|status|fork|forkstop|exitset|rand [HUB]\n"
                        "       state_host LIBRARY forkstart CONFIG connected|reconnecting|stopping\n");
        return 2;
    }
    const char *mode = argv[2];
    g_hub = argc > 3 ? argv[3] : "";
    if (strcmp(mode, "rand") == 0) {
        return RandTest(argv[1]);
    }
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    *(void **)&g_init = dlsym(lib, "SN_Initialize");
    *(void **)&g_uninit = dlsym(lib, "SN_Uninitialize");
    *(void **)&g_setCbf = dlsym(lib, "SN_SetUpdateDataCbf");
    *(void **)&g_setData = dlsym(lib, "SN_SetData");
    *(void **)&g_status = dlsym(lib, "vozUzozOra_GetStatus");
    if (g_init == NULL || g_uninit == NULL || g_setCbf == NULL || g_setData == NULL || g_status == NULL) {
        fprintf(stderr, "missing symbols\n");
        return 2;
    }
    g_slow = strcmp(mode, "exitset") != 0;
    g_init(NULL);
    g_setCbf(OnReport);
    Say("started");

    if (strcmp(mode, "forkstart") == 0) {
        if (argc < 5) {
            fprintf(stderr, "forkstart needs CONFIG and MOMENT\n");
            return 2;
        }
        return ForkStart(lib, argv[3], argv[4]);
    }
    if (strcmp(mode, "fork") == 0) {
        WaitForStatus("\"state\":\"connected\"", 10000);
        ForkAndExitInTheChild();
        g_uninit(NULL);
        dlclose(lib);
        return 0;
    }
    if (strcmp(mode, "exitset") == 0) {
        pthread_t t;
        static double worst = 0;
        WaitForCallback(); /* the hub is registered */
        for (int i = 0; i < 2; ++i) {
            pthread_create(&t, NULL, SetOnHub, NULL);
        }
        pthread_create(&t, NULL, PollStatus, &worst);
        SleepMs(500);
        Say("ending");
        exit(0);
    }

    WaitForCallback();
    if (strcmp(mode, "unload") == 0) {
        double start = Now();
        g_uninit(NULL);
        Figure("uninit", Now() - start);
        start = Now();
        dlclose(lib);
        Figure("dlclose", Now() - start);
        while (!LOAD(g_returned)) {
            SleepMs(10);
        }
        SleepMs(2000);
        Say("done");
        return 0;
    }
    if (strcmp(mode, "reinit") == 0) {
        double start = Now();
        g_uninit(NULL);
        Figure("uninit", Now() - start);
        start = Now();
        g_init(NULL);
        Figure("init", Now() - start);
        g_setCbf(OnReport);
        const int connected = WaitForStatus("\"state\":\"connected\"", 12000);
        Say(connected ? "connected again" : "not connected");
        start = Now();
        g_uninit(NULL);
        Figure("uninit", Now() - start);
        dlclose(lib);
        Say("done");
        return 0;
    }
    if (strcmp(mode, "status") == 0) {
        double worst = 0;
        pthread_t t;
        pthread_create(&t, NULL, PollStatus, &worst);
        while (!LOAD(g_returned)) {
            SleepMs(10);
        }
        STORE(g_stopPolling, 1);
        pthread_join(t, NULL);
        Figure("status worst", worst);
        g_uninit(NULL);
        dlclose(lib);
        Say("done");
        return 0;
    }
    if (strcmp(mode, "forkstop") == 0) {
        pthread_t t;
        pthread_create(&t, NULL, Uninit, NULL);
        SleepMs(300); /* inside SN_Uninitialize, which waits for the callback */
        ForkAndExitInTheChild();
        pthread_join(t, NULL);
        while (!LOAD(g_returned)) {
            SleepMs(10);
        }
        Say("done");
        return 0;
    }
    fprintf(stderr, "unknown mode %s\n", mode);
    return 2;
}
