// The shipped shared library from the outside: exactly the 71 names, the
// argument checks and refusals, and an unload while the engine runs.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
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

// A second copy of the library, loaded and unloaded while its engine runs:
// the unload stops the engine, and no thread is left in unmapped code.
TEST(SharedLibrary, UnloadWhileRunningStopsTheEngine) {
    namespace fs = std::filesystem;
    const fs::path copy = fs::temp_directory_path() / ("libquor-unload-" + std::to_string(getpid()) + ".so");
    fs::copy_file(QUOR_LIBRARY_PATH, copy, fs::copy_options::overwrite_existing);
    void* library = LoadUncounted(copy.c_str());
    ASSERT_NE(library, nullptr) << dlerror();
    using PowerUp = int (*)(int);
    auto powerUp = reinterpret_cast<PowerUp>(dlsym(library, "QuorPowerUp"));
    ASSERT_NE(powerUp, nullptr);
    powerUp(9);  // whatever the port says, the engine is now running
    EXPECT_EQ(LibraryThreads(), 2);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(dlclose(library), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(LibraryThreads(), 0);                               // ended, not just signalled
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a stray thread would fault by now
    fs::remove(copy);
}

}  // namespace
