#pragma once

// libre's process-wide state (its socket layer, its random numbers, its TLS library), for the
// life of the program. A program that has SIP lines or places calls makes one in main,
// before any opens, and lets it go after they all closed; a library never does, so a program
// that embeds the lines keeps the say over its own process. Without one, the lines and the
// caller refuse to start, saying why.
class LibreProcess
{
public:
    LibreProcess();
    ~LibreProcess();
    LibreProcess(const LibreProcess &) = delete;
    LibreProcess &operator=(const LibreProcess &) = delete;

    static bool active();
};
