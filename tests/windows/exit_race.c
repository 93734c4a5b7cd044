/*
 * A process that ends while threads of its own are still on their way out,
 * with no code of this library: THREADS threads are let go at once, and the
 * main thread returns as soon as one of them has signalled that its work is
 * done, as a program does that ends right after a stop which waited for
 * that signal only. Under Wine 8 such a process now and then crashes in its
 * exit (a fault in a thread that is ending) or never ends (threads ending
 * wait for each other in the system's exit). With "join" the main thread
 * first waits for every thread to end, and the process always ends.
 *
 * Usage: exit_race [THREADS [join]]. tests/stress-repeat.sh -s wine-exit
 * runs it many times both ways and counts the runs that did not end well.
 */
#include <process.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

enum { kMaxThreads = 64 };

static HANDLE gGo, gDone;

static unsigned __stdcall Body(void* unused) {
    (void)unused;
    WaitForSingleObject(gGo, INFINITE);
    SetEvent(gDone);
    return 0;
}

int main(int argc, char** argv) {
    HANDLE threads[kMaxThreads];
    int count = argc > 1 ? atoi(argv[1]) : 8;
    const int join = argc > 2 && strcmp(argv[2], "join") == 0;
    if (count < 1 || count > kMaxThreads) {
        printf("usage: exit_race [THREADS (1..%d) [join]]\n", kMaxThreads);
        return 2;
    }
    gGo = CreateEventA(NULL, TRUE, FALSE, NULL);
    gDone = CreateEventA(NULL, FALSE, FALSE, NULL);
    for (int i = 0; i < count; ++i) {
        threads[i] = (HANDLE)_beginthreadex(NULL, 0, Body, NULL, 0, NULL);
        if (threads[i] == NULL) {
            printf("thread %d did not start\n", i);
            return 2;
        }
    }
    SetEvent(gGo);
    WaitForSingleObject(gDone, INFINITE);
    if (join) WaitForMultipleObjects((DWORD)count, threads, TRUE, INFINITE);
    printf("%d threads, %s: the main thread returns\n", count, join ? "all ended" : "one signalled");
    fflush(stdout);
    return 0;
}
