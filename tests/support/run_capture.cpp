#include "support/run_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "driver/extraction.h"

std::string readText(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

CapturedRun runDriver(const std::string& workDir, const std::vector<std::string>& args, Runtime& rt,
                      Runtime* reference)
{
    char saved[4096];
    if (!getcwd(saved, sizeof saved) || chdir(workDir.c_str()) != 0) throw std::runtime_error("chdir");
    std::vector<std::string> storage = args;
    std::vector<char*> argv;
    for (std::string& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    CapturedRun run{};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run.status = runExtraction(int(storage.size()), argv.data(), rt, [&] { ++run.keyWaits; }, reference);
    run.out = testing::internal::GetCapturedStdout();
    run.err = testing::internal::GetCapturedStderr();
    run.fileExists = access("ReviDIZI.txt", F_OK) == 0;
    // Only a real file is read back: a test may point the name at a device.
    if (std::filesystem::is_regular_file("ReviDIZI.txt")) run.file = readText("ReviDIZI.txt");
    if (chdir(saved) != 0) throw std::runtime_error("chdir back");
    return run;
}
