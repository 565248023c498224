#pragma once

// Text for PowerShell command lines that the container-runtime installer builds.

#include <string>
#include <string_view>

namespace tellune::local_stack {

// `text` with every single quote written twice, the rest unchanged: the body of a PowerShell
// single-quoted string literal, in which nothing else is special.
std::string quote_powershell_literal(std::string_view text);

}  // namespace tellune::local_stack
