// The wait for modules coming and going (wait_for_change.cpp): what the rest of
// tavro_dll needs of it.
#pragma once

// Forgets what the waits looked up of the platform, so that the next load
// of the library looks again. At process detach only.
void forget_wait_api();
