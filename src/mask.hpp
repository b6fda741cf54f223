#pragma once
#include <string>
#include <string_view>

// Hides the user information of a URL for display: the stretch from the first "//" up to and
// including the last "@" after it becomes "//***@". Text without such an "@" is returned unchanged.
std::string maskCredentials(std::string_view url);
