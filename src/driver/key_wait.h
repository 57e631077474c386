#pragma once
#include <functional>

using KeyWait = std::function<void()>;

// Waits for one key press when standard input is a terminal; scripts and CI are never held up.
void consoleKeyWait();
