#pragma once

// Text for PowerShell command lines that the container-runtime installer builds.

#include <string>
#include <string_view>

namespace tellune::local_stack {

// `text` with every single quote written twice, the rest unchanged: the body of a PowerShell
// single-quoted string literal, in which nothing else is special. PowerShell takes five
// characters as single quotes (U+0027 and U+2018 to U+201B), so all five are doubled: one left
// alone would end the literal early.
std::string quote_powershell_literal(std::string_view text);

}  // namespace tellune::local_stack
