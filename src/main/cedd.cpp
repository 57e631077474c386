#include <string>

#include "device/runtime.h"
#include "driver/extraction.h"
#include "platform/platform.h"

int main(int argc, char** argv)
{
    platform::prepareProcess();
    const auto device = chooseRuntime();
    // Beside a GPU the host executor stands by as the reference of the start-up self-check.
    const auto reference = std::string(device->name()) == "host" ? nullptr : makeHostRuntime();
    return exitStatus(runExtraction(argc, argv, *device, platform::consoleKeyWait, reference.get()));
}
