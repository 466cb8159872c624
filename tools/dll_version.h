// The version a DLL's version resource gives, as tavro-cli --version shows
// that of the tavro_dll.dll it loaded.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

// The file version of a loaded module, "1.1.0.0", from the fixed part of its
// version resource; "" when it has none. *path (may be null) gets the
// module's file name.
std::string dll_file_version(HMODULE module, std::string* path);

// Prints the line of tavro-cli --version about the tavro_dll.dll this
// process loaded: "tavro_dll.dll 1.1.0.0 (C:\...\tavro_dll.dll)".
void print_loaded_dll_version();
