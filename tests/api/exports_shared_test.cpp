// The shipped shared library from the outside: exactly the 71 names, the
// argument checks and refusals, and unloads: while the engine runs, while a
// long request runs, with the signal handlers, and many times over.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "quordll.h"

namespace {

const std::set<std::string> kExportNames = {
#include "export_names.inc"
};

std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
    std::set<std::string> names;
    const std::string command = "nm -D --defined-only '" + library + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        char address[128], type[8], name[256];
        if (std::sscanf(line, "%127s %7s %255s", address, type, name) == 3) names.insert(name);
    }
    pclose(pipe);
    return names;
}

// The library's own threads, by the name it gives them.
int LibraryThreads() {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
        if (FILE* comm = std::fopen(path.c_str(), "r")) {
            char name[32] = {};
            if (std::fgets(name, sizeof name, comm) != nullptr && std::string(name) == "quor\n") count += 1;
            std::fclose(comm);
        }
    }
    closedir(tasks);
    return count;
}

// Under LeakSanitizer: what a library makes at load lives as long as it is
// loaded and is not freed by an unload, so it is not counted as a leak.
extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));

void* LoadUncounted(const char* path) {
    if (__lsan_disable != nullptr) __lsan_disable();
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (__lsan_enable != nullptr) __lsan_enable();
    return library;
}

TEST(SharedLibrary, ExportsExactlyTheSeventyOneNames) {
    EXPECT_EQ(kExportNames.size(), 71u);
    EXPECT_EQ(DefinedDynamicSymbols(QUOR_LIBRARY_PATH), kExportNames);
}

TEST(SharedLibrary, ChecksAndRefusalsStartNothing) {
    int slot = 0x5EED;
    StatusRecord status;
    EXPECT_EQ(QuorPowerUp(10), ERR_PORT_RANGE);
    EXPECT_EQ(QuorConnect(10, 50, 0), ERR_PORT_RANGE);
    EXPECT_EQ(QuorAsyncConnect(&slot, 1, 115201, 0), ERR_BAUD_RANGE);
    EXPECT_EQ(QuorAsyncGetStatus(&slot, nullptr), ERR_NULL_POINTER);
    EXPECT_EQ(QuorSetGain(128), ERR_GAIN_RANGE);
    EXPECT_EQ(QuorSetThreshold(static_cast<short>(0x8000)), ERR_THRESHOLD_RANGE);
    EXPECT_EQ(QuorSetTime(nullptr), ERR_NULL_POINTER);
    EXPECT_EQ(QuorAsyncClearData(&slot), ERR_NOT_CONNECTED);
    EXPECT_EQ(QuorGetStatus(&status), ERR_NOT_CONNECTED);
    EXPECT_EQ(QuorAsyncGetGain(nullptr), ERR_NOT_CONNECTED);
    EXPECT_EQ(slot, 0x5EED);
    EXPECT_EQ(QuorGetDeviceType(), 0);
    EXPECT_EQ(QuorWait(1), ERR_NO_SUCH_REQUEST);
    EXPECT_EQ(QuorCancel(-1), ERR_NO_SUCH_REQUEST);
    EXPECT_EQ(QuorSetPriority(7), ERR_PRIORITY);
    EXPECT_EQ(QuorSetPriority(3), 0);
    EXPECT_EQ(QuorTerminateCom(), 0);
    EXPECT_EQ(LibraryThreads(), 0);
}

// A private copy of a library: the test program has libquor.so loaded
// already, and a copy is loaded and unloaded on its own.
class LibraryCopy {
  public:
    LibraryCopy(const char* original, const char* tag)
        : path_(std::filesystem::temp_directory_path() /
                (std::string("lib") + tag + "-" + std::to_string(getpid()) + ".so")) {
        std::filesystem::copy_file(original, path_, std::filesystem::copy_options::overwrite_existing);
    }
    ~LibraryCopy() { std::filesystem::remove(path_); }
    const char* path() const { return path_.c_str(); }

  private:
    std::filesystem::path path_;
};

template <typename Function>
Function Symbol(void* library, const char* name) {
    return reinterpret_cast<Function>(dlsym(library, name));
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A second copy of the library, loaded and unloaded while its engine runs:
// the unload stops the engine, and no thread is left in unmapped code.
TEST(SharedLibrary, UnloadWhileRunningStopsTheEngine) {
    const LibraryCopy copy(QUOR_LIBRARY_PATH, "quor-unload");
    void* library = LoadUncounted(copy.path());
    ASSERT_NE(library, nullptr) << dlerror();
    auto powerUp = Symbol<int (*)(int)>(library, "QuorPowerUp");
    ASSERT_NE(powerUp, nullptr);
    powerUp(9);  // whatever the port says, the engine is now running
    EXPECT_EQ(LibraryThreads(), 2);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(dlclose(library), 0);
    EXPECT_LT(SecondsSince(started), 5);
    EXPECT_EQ(LibraryThreads(), 0);                               // ended, not just signalled
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a stray thread would fault by now
}

// The simulator library's exports used here.
struct SimulatorLibrary {
    explicit SimulatorLibrary(void* library)
        : attach(Symbol<int (*)(int, const char*)>(library, "QuorSimAttach")),
          detach(Symbol<int (*)(int)>(library, "QuorSimDetach")),
          connect(Symbol<int (*)(int, int, int)>(library, "QuorConnect")),
          getGain(Symbol<int (*)()>(library, "QuorGetGain")),
          asyncGetDateAndTime(Symbol<int (*)(int*, char*)>(library, "QuorAsyncGetDateAndTime")) {}
    bool Complete() const {
        return attach != nullptr && detach != nullptr && connect != nullptr && getGain != nullptr &&
               asyncGetDateAndTime != nullptr;
    }
    int (*attach)(int, const char*);
    int (*detach)(int);
    int (*connect)(int, int, int);
    int (*getGain)();
    int (*asyncGetDateAndTime)(int*, char*);
};

// The analyser is unplugged and a clock read goes through all its attempts
// (some twenty seconds, past the stop's time limit): the unload aborts it,
// returns at once, and the process lives on.
TEST(SharedLibrary, UnloadDuringALongRequest) {
    const LibraryCopy copy(QUOR_SIM_LIBRARY_PATH, "quorsim-long");
    void* library = dlopen(copy.path(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    const SimulatorLibrary sim(library);
    ASSERT_TRUE(sim.Complete());
    ASSERT_EQ(sim.attach(0, ""), 0);
    ASSERT_EQ(sim.connect(0, 115200, 0), 0);
    ASSERT_EQ(sim.detach(0), 0);
    static int slot = 0x5EED;
    static char text[32];
    ASSERT_GE(sim.asyncGetDateAndTime(&slot, text), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(dlclose(library), 0);
    EXPECT_LT(SecondsSince(started), 2);
    EXPECT_EQ(slot, ERR_CANCELLED);
    EXPECT_EQ(LibraryThreads(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a stray thread would fault by now
}

void OwnHandler(int) {}

// The library's fault handlers, installed when its worker first runs a
// command, give way at unload to those the program had before.
TEST(SharedLibrary, UnloadRestoresTheSignalHandlers) {
    struct sigaction own {};
    own.sa_handler = OwnHandler;
    sigemptyset(&own.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS}) ASSERT_EQ(sigaction(signal, &own, nullptr), 0);
    const LibraryCopy copy(QUOR_LIBRARY_PATH, "quor-signals");
    void* library = LoadUncounted(copy.path());
    ASSERT_NE(library, nullptr) << dlerror();
    auto powerUp = Symbol<int (*)(int)>(library, "QuorPowerUp");
    ASSERT_NE(powerUp, nullptr);
    powerUp(9);  // a command ran: the library's handlers are in place
    for (int signal : {SIGSEGV, SIGBUS}) {
        struct sigaction current {};
        ASSERT_EQ(sigaction(signal, nullptr, &current), 0);
        ASSERT_NE(current.sa_handler, OwnHandler) << signal;
    }
    ASSERT_EQ(dlclose(library), 0);
    for (int signal : {SIGSEGV, SIGBUS}) {
        struct sigaction current {};
        ASSERT_EQ(sigaction(signal, nullptr, &current), 0);
        EXPECT_EQ(current.sa_handler, OwnHandler) << signal;
        signal == SIGSEGV ? ::signal(SIGSEGV, SIG_DFL) : ::signal(SIGBUS, SIG_DFL);
    }
}

long ResidentKilobytes() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long kilobytes = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmRSS: %ld", &kilobytes) == 1) break;
    }
    std::fclose(status);
    return kilobytes;
}

// A session with an analyser left attached, then an unload, fifty times:
// the heap in use and the resident size stay where they were after the
// first few (LeakSanitizer, in its build, checks the rest at exit).
TEST(SharedLibrary, LoadAndUnloadCyclesStayFlat) {
    const LibraryCopy copy(QUOR_SIM_LIBRARY_PATH, "quorsim-cycles");
    constexpr int kWarmUp = 10, kCycles = 50;
    std::size_t heapAfterWarmUp = 0;
    long residentAfterWarmUp = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        void* library = dlopen(copy.path(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        const SimulatorLibrary sim(library);
        ASSERT_TRUE(sim.Complete());
        ASSERT_EQ(sim.attach(3, ""), 0);
        ASSERT_EQ(sim.connect(3, 115200, 0), 0);
        ASSERT_GT(sim.getGain(), 0);
        ASSERT_EQ(dlclose(library), 0);
        if (cycle + 1 == kWarmUp) {
            heapAfterWarmUp = mallinfo2().uordblks;
            residentAfterWarmUp = ResidentKilobytes();
        }
    }
    const auto heapGrowth = static_cast<long>(mallinfo2().uordblks) - static_cast<long>(heapAfterWarmUp);
    const long residentGrowth = ResidentKilobytes() - residentAfterWarmUp;
    std::printf("over %d cycles: heap %+ld bytes, resident %+ld kB\n", kCycles - kWarmUp, heapGrowth,
                residentGrowth);
#ifndef __SANITIZE_ADDRESS__
    // Under AddressSanitizer freed memory waits in its quarantine and the
    // heap figures are its own: LeakSanitizer checks the cycles at exit.
    EXPECT_LT(heapGrowth, 4096);
    EXPECT_LT(residentGrowth, 1024);
#endif
}

}  // namespace
