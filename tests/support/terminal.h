#pragma once
// POSIX only: a pseudo-terminal for a test's child to run on, and what it showed there.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

// A pseudo-terminal whose other side the test holds.
struct Terminal {
    int master = -1, slave = -1;
    std::string name;
    Terminal()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        name = ptsname(master);
        slave = open(name.c_str(), O_RDWR | O_NOCTTY);
    }
    ~Terminal()
    {
        close(slave);
        close(master);
    }
    // What the program showed and was not read yet.
    std::string drain()
    {
        std::string seen;
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        char buf[512];
        for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) seen.append(buf, std::size_t(n));
        return seen;
    }
    // Reads what the program shows until text appears (or a while passes).
    std::string readUntil(const std::string& text)
    {
        std::string seen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            char buf[512];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) seen.append(buf, std::size_t(n));
            else std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return seen;
    }
};
