// Checks the digest at the end of an XPEHLO line.
// Pure: no state.
#pragma once

#include <string_view>

// arg is everything after "XPEHLO " up to the line end: nine fields separated
// by single spaces, the last the HMAC-MD5 (keyed with password) over the
// first eight and the spaces between them, in lower-case hex. True when the
// line has nine fields and the digest matches.
bool XpehloCheck_DigestOk(std::string_view arg, std::string_view password);
