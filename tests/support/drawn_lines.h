// The progress lines in what a run wrote to its terminal, for the tests that
// read the terminal's bytes.
#pragma once

#include <string>
#include <vector>

// What the program writes before each drawing and to take the line away:
// carriage return, then erase to the end of the row.
inline const std::string ERASE = "\r\x1b[K";

// Every progress line drawn: what follows each erase, unless that is nothing
// (an erase on its own) or an output line.
inline std::vector<std::string> drawn_lines(const std::string& terminal) {
    std::vector<std::string> lines;
    for (std::size_t at = terminal.find(ERASE); at != std::string::npos;) {
        const std::size_t from = at + ERASE.size();
        at = terminal.find(ERASE, from);
        const std::string piece = terminal.substr(from, at - from);
        if (!piece.empty() && piece.find('\n') == std::string::npos) {
            lines.push_back(piece);
        }
    }
    return lines;
}
