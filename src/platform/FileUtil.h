// Small file utilities of the site library.
// No state: each call works on the paths it is given, on the caller's thread.
#pragma once

// Copies the bytes of pszFrom to pszTo. The copy is written to a temporary
// file in the destination's directory and then moved into place, so readers of
// pszTo see either the old file or the whole copy, never a part of it. The copy
// gets the permission bits of the source.
// bOverwrite nonzero: an existing pszTo is replaced. bOverwrite 0: the call
// fails with EEXIST when pszTo exists (checked atomically when the copy is
// moved into place).
// Returns 0 on success, -1 with errno set on failure (nothing is left behind).
int copy_file(const char* pszFrom, const char* pszTo, int bOverwrite);
