#pragma once
#include <string>
#include <vector>

#include "device/runtime.h"

// One in-process run of the driver in a working directory, with what it printed and wrote.
struct CapturedRun {
    int status;
    std::string out, err;
    int keyWaits;
    bool fileExists;
    std::string file;   // ReviDIZI.txt
};

CapturedRun runDriver(const std::string& workDir, const std::vector<std::string>& args, Runtime& rt,
                      Runtime* reference = nullptr);

std::string readText(const std::string& path);
