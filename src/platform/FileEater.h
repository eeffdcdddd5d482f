// Line-by-line reader of a text file. Lines end at LF; a CR directly before
// the LF is removed with it. A last line without a line end is delivered too,
// and lines of any length are delivered whole. No lock: one owner at a time.
#pragma once

struct FileEater;

// Called once per line in file order. pszLine is writable and terminated, its
// line end removed; nLen is its length. Return 0 to go on, nonzero to stop.
typedef int (*FileEaterLineFn)(void* pCx, char* pszLine, int nLen);

// Opens the file for reading. Null when it cannot be opened (a directory
// counts as such), with the system error number in *pnErr (pnErr may be null).
FileEater* FileEater_New(const char* pszPath, int* pnErr);

// Feeds the lines to fn, starting where an earlier call stopped. Returns 0 at
// the end of the file, the line function's nonzero result when it stopped the
// reading, or -1 with errno set when reading failed.
int FileEater_EatByLine(FileEater* pfe, FileEaterLineFn fn, void* pCx);

// Closes the file and frees the reader; null is allowed.
void FileEater_Delete(FileEater* pfe);
