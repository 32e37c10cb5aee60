// Start-up care for the three standard descriptors.
#pragma once

// A descriptor 0, 1 or 2 that is closed at start would be handed to the
// first file the program opens, and standard output would then write into
// that file. Each closed one is opened on /dev/null in the direction it is
// not used for, so that any use of it fails and is reported instead.
void guard_standard_descriptors();
