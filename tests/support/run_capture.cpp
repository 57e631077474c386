/*
 * Runs the driver inside the test process: it enters the working directory, captures both standard
 * streams around the call and reads the written file back before returning to the old directory.
 */
#include "support/run_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(workDir);
    std::vector<std::string> storage = args;
    std::vector<char*> argv;
    for (std::string& a : storage) argv.push_back(a.data());
    // As with main's argv, a null pointer ends the array and is not counted in the argument count
    // below.
    argv.push_back(nullptr);

    CapturedRun run{};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run.status = runExtraction(int(storage.size()), argv.data(), rt, [&] { ++run.keyWaits; }, reference);
    run.out = testing::internal::GetCapturedStdout();
    run.err = testing::internal::GetCapturedStderr();
    std::error_code ignored;
    // The name is relative, so this check and the read must come before the old directory is
    // restored.
    run.fileExists = std::filesystem::exists("ReviDIZI.txt", ignored);
    // Only a real file is read back: a test may point the name at a device.
    if (std::filesystem::is_regular_file("ReviDIZI.txt")) run.file = readText("ReviDIZI.txt");
    std::filesystem::current_path(saved);
    return run;
}
