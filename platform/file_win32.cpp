#include "platform/file.h"

namespace quor {

// "N": the handle is not inherited by programs the application starts.
std::FILE* OpenFileForWriting(const char* path) { return std::fopen(path, "wbN"); }

}  // namespace quor
