#include "engine/MainWindowPort.h"

MainWindowPort* FormMain = nullptr;
