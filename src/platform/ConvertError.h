#pragma once

#include <stdexcept>

namespace talvik {

// A text that does not convert to a number or a date. Its message is the user-facing text.
class EConvertError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace talvik
