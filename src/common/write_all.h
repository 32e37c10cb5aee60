// The one loop that writes a whole buffer to a descriptor.
#pragma once

#include <cstddef>

// Writes all size bytes, going on after a partial write and retrying after
// EINTR; false when the descriptor took no more (the error is in errno).
bool write_all(int descriptor, const void* bytes, std::size_t size);
