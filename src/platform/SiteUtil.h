// ASCII-only case handling for protocol and configuration texts (bytes
// outside A-Z / a-z, UTF-8 included, are left as they are).
#pragma once

// Change s in place and return it; null is returned unchanged.
char* ascii_ucase(char* s);
char* ascii_lcase(char* s);

// Nonzero when a and b are equal ignoring ASCII case (null equals only null).
int ascii_strcaseeq(const char* a, const char* b);
