/*
 * Prints the version resource of each file named, as Windows' file
 * properties read it: the fixed file and product versions, then the
 * strings, one line per file:
 *     NAME 1.0.0.0 1.0.0.0 FileVersion=... ProductVersion=... OriginalFilename=... FileDescription=...
 * Usage: version_info FILE...
 */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

static const char* Text(void* info, const char* name) {
    char path[64];
    char* value = NULL;
    UINT length = 0;
    snprintf(path, sizeof path, "\\StringFileInfo\\040904B0\\%s", name);
    if (!VerQueryValueA(info, path, (void**)&value, &length) || length == 0) return "(none)";
    return value;
}

int main(int argc, char** argv) {
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        DWORD size = GetFileVersionInfoSizeA(argv[i], NULL);
        void* info = size != 0 ? malloc(size) : NULL;
        VS_FIXEDFILEINFO* fixed = NULL;
        UINT length = 0;
        if (info == NULL || !GetFileVersionInfoA(argv[i], 0, size, info) ||
            !VerQueryValueA(info, "\\", (void**)&fixed, &length) || length < sizeof *fixed) {
            printf("%s: no version resource (error %lu)\n", argv[i], GetLastError());
            status = 1;
            free(info);
            continue;
        }
        printf("%s %lu.%lu.%lu.%lu %lu.%lu.%lu.%lu FileVersion=%s ProductVersion=%s OriginalFilename=%s "
               "FileDescription=%s\n",
               argv[i], fixed->dwFileVersionMS >> 16, fixed->dwFileVersionMS & 0xFFFF, fixed->dwFileVersionLS >> 16,
               fixed->dwFileVersionLS & 0xFFFF, fixed->dwProductVersionMS >> 16, fixed->dwProductVersionMS & 0xFFFF,
               fixed->dwProductVersionLS >> 16, fixed->dwProductVersionLS & 0xFFFF, Text(info, "FileVersion"),
               Text(info, "ProductVersion"), Text(info, "OriginalFilename"), Text(info, "FileDescription"));
        free(info);
    }
    return status;
}
