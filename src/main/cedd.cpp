#include <string>

#include "device/runtime.h"
#include "driver/extraction.h"
#include "driver/key_wait.h"

int main(int argc, char** argv)
{
    const auto device = chooseRuntime();
    // Beside a GPU the host executor stands by as the reference of the start-up self-check.
    const auto reference = std::string(device->name()) == "host" ? nullptr : makeHostRuntime();
    return exitStatus(runExtraction(argc, argv, *device, consoleKeyWait, reference.get()));
}
