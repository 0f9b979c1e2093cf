#pragma once

#include <locale.h>

namespace talvik {

// A UTF-8 character set on this thread for the life of the object. libarchive converts entry
// names to and from the character set of the thread's locale and refuses (or warns about) every
// name it cannot convert, which under the C locale, how services and tests usually run, is every
// name that is not ASCII. Names are UTF-8 on disk and on the wire whatever the process's locale.
class Utf8Locale {
  public:
    Utf8Locale();
    Utf8Locale(const Utf8Locale&) = delete;
    Utf8Locale& operator=(const Utf8Locale&) = delete;
    ~Utf8Locale();

  private:
    locale_t utf8_ = static_cast<locale_t>(0);
    locale_t previous_ = static_cast<locale_t>(0);
};

}  // namespace talvik
