#include "layer_names.hpp"

#ifndef _WIN32
#include <locale.h>
#endif

namespace layers {

#ifdef _WIN32

NameLocale::~NameLocale() = default;
void NameLocale::enter() {}
void NameLocale::leave() {}

#else

NameLocale::~NameLocale()
{
    if (utf8_)
        freelocale(static_cast<locale_t>(utf8_));
}

void NameLocale::enter()
{
    if (!utf8_)
        utf8_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    // Without that locale (not installed), names outside ASCII come empty.
    previous_ = utf8_ ? uselocale(static_cast<locale_t>(utf8_)) : nullptr;
}

void NameLocale::leave()
{
    if (previous_)
        uselocale(static_cast<locale_t>(previous_));
    previous_ = nullptr;
}

#endif

} // namespace layers
