/*
 * Switches the calling thread to the first UTF-8 locale it can open and back on destruction; when
 * none opens, the thread's locale stays untouched.
 */
#include "platform/Utf8Locale.h"

#include <initializer_list>

namespace talvik {

Utf8Locale::Utf8Locale() {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "ru_RU.UTF-8"}) {
        utf8_ = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
        if (utf8_ != static_cast<locale_t>(0)) break;
    }
    if (utf8_ != static_cast<locale_t>(0)) previous_ = ::uselocale(utf8_);
}

Utf8Locale::~Utf8Locale() {
    if (utf8_ == static_cast<locale_t>(0)) return;
    ::uselocale(previous_);
    ::freelocale(utf8_);
}

}  // namespace talvik
