/*
 * Defines the shared main window pointer, null until something assigns it.
 */
#include "engine/MainWindowPort.h"

namespace talvik {

MainWindowPort* FormMain = nullptr;

}  // namespace talvik
