// The usage text and the licence notice, each a table
// of lines ended by a null entry; every line is written followed by "\n".
#pragma once

extern const char* const usage_text[];
extern const char* const licence_text[];
