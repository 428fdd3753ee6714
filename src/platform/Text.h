#pragma once
#include <string>

namespace reflash {

// The core's texts are Windows-1252 bytes ("reçu", "trouvée"); terminals and Qt want UTF-8.
std::string Cp1252ToUtf8(const std::string& text);

// The way back, for text typed into a toolkit control; characters outside Windows-1252 become '?'.
std::string Utf8ToCp1252(const std::string& text);

// Whether the bytes are well-formed UTF-8 (overlong forms and surrogates are not looked for: the
// question is whether a JSON writer or a terminal takes them as they are).
bool IsUtf8(const std::string& text);

} // namespace reflash
