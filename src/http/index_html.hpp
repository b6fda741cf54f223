#pragma once
#include <string_view>

// The viewer page, compiled in from web/index.html.
extern const std::string_view indexHTML;
