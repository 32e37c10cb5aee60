// The program's option letters, in the option scanner's notation: letters
// followed by "::" take an argument that can only be attached; the leading
// '|' has file names handed back in order among the options.
#pragma once

inline constexpr const char* OPTION_STRING = "|s::r::iBfoc::x::blhd::u::FG";
