// Points quorctl's configuration folder at a folder of the running test
// case, so that saved calibrations stay inside it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/readers.h"

namespace quor::testing {

struct ConfigFolderForTest {
    std::string folder = TempPath("config");
    ConfigFolderForTest() { Set(folder.c_str()); }
    ~ConfigFolderForTest() {
        Set("");
        std::remove((folder + "/calibration-4711.txt").c_str());
        std::remove(folder.c_str());
    }
    static void Set(const char* value) {
#ifdef _WIN32
        _putenv_s("QUOR_CONFIG_DIR", value);
#else
        setenv("QUOR_CONFIG_DIR", value, 1);
#endif
    }
};

}  // namespace quor::testing
