// Module handles (module.cpp): what the rest of tavro_dll needs of them.
#pragma once

// Closes every handle still open. At process detach only, when no other
// thread is in the library.
void close_modules();
