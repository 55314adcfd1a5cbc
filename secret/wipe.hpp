// Overwriting memory that held a secret (a PIN-class command, the text that carried it)
// before it goes back to the allocator, so that no later reader of that memory (a core
// file, a use-after-free elsewhere, a swap page) finds it. explicit_bzero: a write the
// optimiser may not drop because nothing reads the bytes afterwards.
#pragma once

#include <cstddef>
#include <string>

#include "textform/bytes.hpp"

namespace kartozweb::secret {

void Wipe(void* data, std::size_t size);

// Every byte the buffer owns, its spare capacity included, becomes zero; the size stays.
void Wipe(Bytes& bytes);
void Wipe(std::string& text);

}  // namespace kartozweb::secret
