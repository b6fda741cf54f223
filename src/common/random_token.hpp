#pragma once
#include <string>

// `bytes` random bytes from the system's generator, as lower-case hexadecimal; nothing (an empty
// string) only when the generator fails, which callers treat as "cannot make one".
std::string randomToken(std::size_t bytes);
