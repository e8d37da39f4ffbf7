#pragma once

#include <string>

#include "fl/i18n_export.h"

namespace fl::i18n {

// Converts UTF-8 text to UTF-16. Well-formed text converts exactly. Each
// maximal part of an ill-formed sequence (a truncated sequence, an overlong
// form, an encoded surrogate, a code point above U+10FFFF, a stray
// continuation byte or a byte that never starts a sequence) becomes one
// U+FFFD, as the Unicode standard recommends. Throws only std::bad_alloc.
FL_I18N_EXPORT std::u16string to_ustring(const std::string& text);

// Converts UTF-16 text to UTF-8. Well-formed text converts exactly; each
// unpaired surrogate becomes U+FFFD. Throws only std::bad_alloc.
FL_I18N_EXPORT std::string to_string(const std::u16string& text);

}  // namespace fl::i18n
